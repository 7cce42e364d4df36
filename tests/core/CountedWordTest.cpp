/*
 * Checks that counted joins a count to a noun and uses the singular form only for a count of
 * exactly one; zero, negative, teen and beyond-32-bit counts all take the plural.
 */
#include "data/CountedWord.h"

#include <gtest/gtest.h>

TEST(CountedWord, SingularAfterOneOnly)
{
    const struct
    {
        qint64 count;
        const char* singular;
        const char* plural;
        const char* expected;
    } cases[] = {
        {1, "ред", "реда", "1 ред"},
        {0, "ред", "реда", "0 реда"},
        {2, "ред", "реда", "2 реда"},
        {11, "ред", "реда", "11 реда"},
        {1, "байт", "байта", "1 байт"},
        {4294967296, "байт", "байта", "4294967296 байта"},
        {1, "секунда", "секунди", "1 секунда"},
        {15, "секунда", "секунди", "15 секунди"},
        {-1, "блоб", "блоба", "-1 блоба"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(counted(c.count, QString::fromUtf8(c.singular), QString::fromUtf8(c.plural)),
                  QString::fromUtf8(c.expected));
    }
}
