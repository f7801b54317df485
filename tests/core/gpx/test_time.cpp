/*
 * Runs ISO time texts through the parser to a count of microseconds and back through the UTC
 * formatter, so one comparison covers both directions. Refused texts and the raw difference
 * between two results are checked on the parser alone. The conversion test changes the TZ variable
 * for the whole process and unsets it at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/gpx/gpx.h"

using namespace lt::gpx;

namespace {

// Passes a refusal on as nullopt, so a text that fails to parse shows up as a mismatch instead of
// dereferencing an empty optional.
std::optional<std::string> convert(const char* text) {
    auto us = parse_iso_time_us(text);
    if (!us) return std::nullopt;
    return format_iso_time_utc(*us);
}

}  // namespace

TEST(TrackTime, ConvertsToUtcText) {
    // The machine's own zone must play no part.
    setenv("TZ", "America/New_York", 1);
    // The C library takes over a changed TZ only here; without the call, local time functions
    // could go on using the earlier zone.
    tzset();
    // Digits past the sixth are cut, not rounded: .1234569 gives .123456, where rounding would
    // give .123457.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01T12:00:00", "2024-05-01T12:00:00+00:00"},
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00"},
        {" 2024-05-01T12:00:00z\n", "2024-05-01T12:00:00+00:00"},
        {"2024-05-01 12:00:00", "2024-05-01T12:00:00+00:00"},
        {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500000+00:00"},
        {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00+00:00"},
        {"2024-05-01T12:00:00.1234569Z", "2024-05-01T12:00:00.123456+00:00"},
        {"2024-05-01T12:00:00,25+01:00", "2024-05-01T11:00:00.250000+00:00"},
        {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
        {"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00+00:00"},
        {"2024-05-01T12:00:00-0530", "2024-05-01T17:30:00+00:00"},
        {"2024-05-01T12:00:00+05", "2024-05-01T07:00:00+00:00"},
        {"2024-05-01T12:00Z", "2024-05-01T12:00:00+00:00"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000+00:00"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(convert(c.in), std::optional<std::string>(c.out)) << c.in;
    unsetenv("TZ");
    tzset();
}

TEST(TrackTime, UnreadableTextsAreMissing) {
    // 1900 divides by 100 but not by 400, so it has no 29 February. The last text would fall
    // before year 1 once its offset is taken off.
    for (const char* bad : {"", "kaputt", "2024-05-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                            "1900-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                            "2024-05-01T12:00:60Z", "2024-05-01T12:00:00+2", "2024-05-01T12:00:00.Z",
                            "2024-05-01T12:00:00 UTC", "24-05-01T12:00:00Z", "0001-01-01T00:00:00+01:00"})
        EXPECT_EQ(parse_iso_time_us(bad), std::nullopt) << bad;
}

TEST(TrackTime, DifferencesAreExactToTheMicrosecond) {
    const auto a = parse_iso_time_us("2024-05-01T23:59:59.999999+00:00");
    const auto b = parse_iso_time_us("2024-05-02T02:00:00.000001+02:00");
    ASSERT_TRUE(a && b);
    // In UTC the two texts are one microsecond before and one after midnight, hence 2.
    EXPECT_EQ(*b - *a, 2);
}
