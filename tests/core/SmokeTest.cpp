/*
 * Checks that AppError hands back non-ASCII text unchanged.
 */
#include "data/AppError.h"
#include <gtest/gtest.h>
TEST(AppErrorSmoke, CarriesUtf8Text)
{
    EXPECT_EQ(AppError(QStringLiteral("липсва")).text(), QStringLiteral("липсва"));
}
