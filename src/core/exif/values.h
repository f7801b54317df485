#pragma once
// The values the metadata readers produce and the text rules that make
// them: capture times, time-zone offsets, GPS positions, camera labels.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lt::exif {

// A calendar date and time of day in whole seconds with no zone attached:
// UTC when the reading found and applied an offset (`tz_known`), else the
// camera's own clock. Bridge records carry it as "2024-08-15T11:42:00".
using CaptureTime = std::chrono::local_seconds;
// An instant (UTC), as used for GPS time stamps and absolute capture times.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A capture time and whether it is already UTC, with the offset tag that
// made it so (minutes east of UTC).
struct TimeReading {
    std::optional<CaptureTime> time;
    bool tz_known = false;
    std::optional<int> tz_minutes;
};

// Latitude and longitude in decimal degrees (north and east positive),
// altitude in metres (negative below sea level).
struct GpsPosition {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> alt;
};

// What one exiftool request tells about a photo or video.
struct MetaRecord {
    std::optional<CaptureTime> datetime;  // UTC when tz_minutes is set
    std::optional<int> tz_minutes;        // minutes east of UTC
    std::optional<double> lat, lon, alt;
    std::optional<std::string> camera;
};

// An EXIF rational (numerator, denominator).
using URational = std::pair<uint32_t, uint32_t>;

// "2024-08-15T11:42:00" (ISO 8601 without offset).
std::string format_capture_time(CaptureTime t);
// The inverse of format_capture_time; also takes a trailing offset or "Z"
// (ignored, the clock time is kept) and fractions (dropped). nullopt when
// the text is no such date-time.
std::optional<CaptureTime> parse_capture_time(std::string_view text);

// --- parsing rules, public for the readers and tests ---

// The whole value must be "%Y:%m:%d %H:%M:%S" (trailing NULs and nothing
// else may follow). Used for JPEG and TIFF tags read in process.
std::optional<CaptureTime> _parse_exif_datetime(std::string_view value);
// Only the first 19 characters must be that form; sub-seconds or a zone
// after them are ignored. Used for exiftool and HEIF values.
std::optional<CaptureTime> _parse_datetime_prefix(std::string_view value);
// The zone written after the 19 characters of a date-time, fractions of a
// second skipped: "Z" -> 0, "+02:00" -> 120; nullopt when there is none.
std::optional<int> _zone_of_datetime(std::string_view value);
// "+05:30" -> 330, "-03:30" -> -210; anything else (a bare Z, "+0200", "")
// gives nullopt. Surrounding blanks are ignored.
std::optional<int> _parse_tz_offset(std::string_view value);
// Local time minus the offset; unchanged without an offset.
CaptureTime _to_utc(CaptureTime local, std::optional<int> tz_minutes);
// Degrees + minutes / 60 + seconds / 3600; nullopt on a zero denominator.
std::optional<double> _dms_to_degrees(const std::array<URational, 3>& dms);

// False when a coordinate is missing or both are within 0.000001 of zero
// (an empty GPS block that many cameras write, not a geotag).
bool _gps_is_meaningful(std::optional<double> lat, std::optional<double> lon);
// "Canon EOS R5" from Make "Canon" and Model "Canon EOS R5"; the make goes in
// front only when its first word is not part of the model already.
std::optional<std::string> _camera_label(std::optional<std::string> make, std::optional<std::string> model);

}  // namespace lt::exif
