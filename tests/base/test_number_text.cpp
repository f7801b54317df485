/*
 * Pins the text a double is printed as, its rounding to decimal places and the strings accepted as
 * numbers, then checks SHA-1 and UTF-8 repair against fixed results. The tests share no state, so
 * their order does not matter.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/digest.h"
#include "base/text.h"

using namespace lt;

TEST(NumberText, ReprLikeAGeneralPurposePrinter) {
    struct Case {
        double v;
        const char* text;
    };
    // Plain notation reaches down to 0.0001 and the exponent form is back at 1e16. The sum 0.1 +
    // 0.2 needs all 17 digits to read back as the same double.
    for (const Case& c : std::vector<Case>{{10.0, "10.0"},
                                           {13.12346, "13.12346"},
                                           {50.0015, "50.0015"},
                                           {0.0001, "0.0001"},
                                           {3e-05, "3e-05"},
                                           {-1.5e-07, "-1.5e-07"},
                                           {0.0, "0.0"},
                                           {-0.0, "-0.0"},
                                           {1e16, "1e+16"},
                                           {123456789012345.0, "123456789012345.0"},
                                           {0.1 + 0.2, "0.30000000000000004"},
                                           {-47.5, "-47.5"},
                                           {1e100, "1e+100"}}) {
        EXPECT_EQ(repr_double(c.v), c.text) << c.text;
    }
}

TEST(NumberText, DecimalRoundingOfTheBinaryValue) {
    EXPECT_EQ(round_decimal(2.675, 2), 2.67);  // 2.67499999...
    EXPECT_EQ(round_decimal(500.125, 2), 500.12);  // an exact tie goes to even
    EXPECT_EQ(round_decimal(0.5, 0), 0.0);
    EXPECT_EQ(round_decimal(1.5, 0), 2.0);
    // Compared as text because -0.0 == 0.0 holds for doubles, which would hide a lost sign.
    EXPECT_EQ(repr_double(round_decimal(-0.000001, 5)), "-0.0");
}

TEST(NumberText, ParseDouble) {
    EXPECT_EQ(parse_double(" 12.5 "), 12.5);
    EXPECT_EQ(parse_double("+3"), 3.0);
    EXPECT_EQ(parse_double("-1e-3"), -0.001);
    // Underflow is accepted as zero, while overflow (1e999 below) is refused.
    EXPECT_EQ(parse_double("1e-400"), 0.0);
    for (const char* bad : {"", " ", "abc", "1,5", "nan", "inf", "1e999", "+-1", "12abc", "0x10"})
        EXPECT_EQ(parse_double(bad), std::nullopt) << bad;
}

TEST(Digest, Sha1KnownValue) {
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Text, InvalidUtf8IsReplaced) {
    // E2 82 begins a three-byte sequence that never ends, and each of its bytes gets its own
    // replacement.
    EXPECT_EQ(utf8_replace_invalid("a\xFF" "b\xC3\xBC\xE2\x82"), "a\xEF\xBF\xBD" "b\xC3\xBC\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_replace_invalid("plain"), "plain");
}
