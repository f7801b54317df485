/*
 * Checks the pure value rules behind metadata reading, with no files involved. Raw tag values go
 * into the parsers and come back as optionals, where an empty result means the value was refused.
 * The time tests render results as text or compare them directly; the rest cover GPS coordinates
 * and the camera label.
 */
#include <gtest/gtest.h>

#include "core/exif/values.h"

using namespace lt::exif;

namespace {

// Gives a refused value the word "none", so one text column of a table can hold both outcomes.
std::string fmt(std::optional<CaptureTime> t) { return t ? format_capture_time(*t) : "none"; }

}  // namespace

TEST(CaptureTimeRules, ExactAndPrefixParsing) {
    struct Case {
        const char* value;
        const char* exact;   // JPEG/TIFF rule
        const char* prefix;  // exiftool/HEIF rule
    };
    // Both rules check the calendar: 2023:02:29 fails, 2024:02:29 passes. The prefix rule ignores
    // what follows the seconds, so +02:00 is dropped there, not applied.
    const Case cases[] = {
        {"2024:08:15 11:42:00", "2024-08-15T11:42:00", "2024-08-15T11:42:00"},
        {"2024:08:15 11:42:00\0", "2024-08-15T11:42:00", "2024-08-15T11:42:00"},
        {"2024:08:15 11:42:00.123", "none", "2024-08-15T11:42:00"},
        {"2024:08:15 11:42:00+02:00", "none", "2024-08-15T11:42:00"},
        {"2024:13:15 11:42:00", "none", "none"},
        {"2023:02:29 11:42:00", "none", "none"},
        {"2024:02:29 23:59:59", "2024-02-29T23:59:59", "2024-02-29T23:59:59"},
        {"2024:08:15 24:00:00", "none", "none"},
        {"    :  :     :  :  ", "none", "none"},
        {"0000:00:00 00:00:00", "none", "none"},
        {"2024-08-15 11:42:00", "none", "none"},
        {"2024:8:15 11:42:00", "none", "none"},
        {"", "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fmt(_parse_exif_datetime(c.value)), c.exact);
        EXPECT_EQ(fmt(_parse_datetime_prefix(c.value)), c.prefix);
    }
    // A NUL terminator as cameras store it.
    EXPECT_EQ(fmt(_parse_exif_datetime(std::string_view("2024:08:15 11:42:00\0", 20))), "2024-08-15T11:42:00");
}

TEST(CaptureTimeRules, Offsets) {
    struct Case {
        const char* value;
        std::optional<int> minutes;
    };
    // The sign covers the minutes too: -03:30 is -(3 * 60 + 30) = -210. Outer blanks are
    // tolerated, but sign, two-digit hours and colon are required.
    const Case cases[] = {{"+02:00", 120},   {"-05:00", -300}, {"+05:30", 330},       {"-03:30", -210},
                          {" +00:00 ", 0},   {"Z", {}},        {"+0200", {}},         {"", {}},
                          {"02:00", {}},     {"+2:00", {}},    {"+02:00:00", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(_parse_tz_offset(c.value), c.minutes);
    }
}

TEST(CaptureTimeRules, ToUtcAndIsoText) {
    auto t = *_parse_exif_datetime("2024:08:15 01:10:00");
    // The offset is subtracted, which can change the day: 01:10 minus 120 minutes is 23:10 on the
    // 14th.
    EXPECT_EQ(format_capture_time(_to_utc(t, 120)), "2024-08-14T23:10:00");
    EXPECT_EQ(format_capture_time(_to_utc(t, -300)), "2024-08-15T06:10:00");
    EXPECT_EQ(format_capture_time(_to_utc(t, std::nullopt)), "2024-08-15T01:10:00");
    EXPECT_EQ(parse_capture_time("2024-08-15T11:42:00"), _parse_exif_datetime("2024:08:15 11:42:00"));
    // Fraction and offset are cut off: the result stays 11:42, not 09:42.
    EXPECT_EQ(parse_capture_time("2024-08-15T11:42:00.5+02:00"), _parse_exif_datetime("2024:08:15 11:42:00"));
    EXPECT_EQ(parse_capture_time("15.08.2024"), std::nullopt);
}

TEST(GpsRules, DmsAndMeaning) {
    // 47 + 30/60 + 36/3600 = 47.51.
    EXPECT_DOUBLE_EQ(*_dms_to_degrees({URational{47, 1}, {30, 1}, {360000, 10000}}), 47.51);
    EXPECT_EQ(_dms_to_degrees({URational{47, 1}, {30, 0}, {0, 1}}), std::nullopt);

    EXPECT_FALSE(_gps_is_meaningful(0.0, 0.0));
    // Half a millionth of a degree still counts as zero; one coordinate clearly off zero is
    // enough.
    EXPECT_FALSE(_gps_is_meaningful(0.0000005, 0.0));
    EXPECT_TRUE(_gps_is_meaningful(0.0, 0.00001));
    EXPECT_TRUE(_gps_is_meaningful(-33.5, 0.0));
    EXPECT_FALSE(_gps_is_meaningful(std::nullopt, 11.0));
    EXPECT_FALSE(_gps_is_meaningful(47.0, std::nullopt));
}

TEST(CameraLabel, MakeAndModel) {
    struct Case {
        std::optional<std::string> make, model, label;
    };
    // The make is left out when the model already names the brand, even if only its first word
    // matches (NIKON). Values of blanks or NULs count as missing.
    const Case cases[] = {
        {"Canon", "Canon EOS R5", "Canon EOS R5"},
        {"OLYMPUS CORPORATION", "E-M1", "OLYMPUS CORPORATION E-M1"},
        {"Apple", "iPhone 15", "Apple iPhone 15"},
        {"NIKON CORPORATION", "NIKON Z 6", "NIKON Z 6"},
        {std::nullopt, "E-M1", "E-M1"},
        {"Sony", std::nullopt, "Sony"},
        {"  ", std::string("\0\0", 2), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::string("Canon\0", 6), std::string("EOS\0R5 \xff", 8), "Canon EOS R5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make.value_or("-") + "|" + c.model.value_or("-"));
        EXPECT_EQ(_camera_label(c.make, c.model), c.label);
    }
}
