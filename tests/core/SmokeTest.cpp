#include <gtest/gtest.h>
#include "data/AppError.h"
TEST(AppErrorSmoke, CarriesUtf8Text) { EXPECT_EQ(AppError(QStringLiteral("липсва")).text(), QStringLiteral("липсва")); }
