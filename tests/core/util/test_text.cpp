/*
 * Compares the text and hash helpers with fixed results: decimal numbers without an exponent,
 * percent-encoding, the repair of broken UTF-8 and SHA-1 in hex. Number formatting is also tried
 * on random values by parsing the text back. The helpers are called one at a time and share no
 * state, so the tests can run in any order.
 */
#include "core/util/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "core/util/error.h"
#include "core/util/hash.h"

// The text must be the shortest one that reads back as the same double, with no exponent at either
// end of the range. Minus zero loses its sign.
TEST(DecimalText, ShortestRoundTripWithoutExponent) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {1e-05, "0.00001"}, {-1e-06, "-0.000001"}, {0.1, "0.1"},   {8.54, "8.54"},
        {47.37, "47.37"},   {-0.0, "0"},           {0.0, "0"},     {190.0, "190"},
        {1e21, "1000000000000000000000"},          {123.456789012345, "123.456789012345"},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::decimal_text(c.value), c.want) << c.value;

    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-180.0, 180.0);
    for (int i = 0; i < 2000; ++i) {
        // The power runs from -8 to 3, since rng() % 12 gives 0 to 11. That covers tiny values,
        // where an exponent would be the usual form, up to about 180000.
        double v = coord(rng) * std::pow(10.0, static_cast<int>(rng() % 12) - 8);
        std::string text = lt::decimal_text(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    // NaN and infinity have no decimal form, so they raise an error and do not end up as text in
    // some output.
    EXPECT_THROW(lt::decimal_text(NAN), lt::Error);
    EXPECT_THROW(lt::decimal_text(-INFINITY), lt::Error);
}

// Encoding works on bytes: the ß is C3 9F in UTF-8 and becomes two groups, %C3%9F. The slash is
// encoded as well, so a component cannot add a path level.
TEST(PercentEncodeComponent, OnlyUnreservedBytesStay) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Hauptstraße 12/3", "Hauptstra%C3%9Fe%2012%2F3"},
        {"a-b_c.d~Z9", "a-b_c.d~Z9"},
        {"?#&=+%;,", "%3F%23%26%3D%2B%25%3B%2C"},
        {"../x", "..%2Fx"},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::percent_encode_component(c.in), c.want) << c.in;
    // The path form keeps "/" as before.
    EXPECT_EQ(lt::percent_encode("a b/c"), "a%20b/c");
}

TEST(Utf8ReplaceInvalid, ReplacesOnlyBrokenBytes) {
    EXPECT_EQ(lt::utf8_replace_invalid("Zürich → Genf"), "Zürich → Genf");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(lt::utf8_replace_invalid("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lt::utf8_replace_invalid("x\xC3"), "x\xEF\xBF\xBD");  // cut sequence
    EXPECT_EQ(lt::utf8_replace_invalid("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    // The first three bytes encode a surrogate, which UTF-8 forbids, and F5 cannot start a
    // sequence.
    EXPECT_TRUE(lt::is_valid_utf8(lt::utf8_replace_invalid("\xED\xA0\x80 ok \xF5")));
}

TEST(Sha1Hex, KnownDigests) {
    EXPECT_EQ(lt::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(lt::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
