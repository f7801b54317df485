#pragma once
// Writing GPS positions and capture times into photos and videos.
//   JPEG             in process: the EXIF segment is changed without moving
//                    any byte of the old EXIF data (maker notes keep every
//                    offset; see tiff_edit.h) and the photo replaced in one
//                    step (a complete new file renamed over the original,
//                    same permission bits); a failure leaves the original
//                    byte for byte as it was. EXIF data that cannot be kept
//                    that way go to exiftool, which knows how to keep them;
//   TIFF, HEIF, RAW  through the "write" exiftool daemon (in place);
//   video            through the "write" daemon: QuickTime Keys and UserData
//                    coordinates plus the plain GPS tags, never a time stamp;
//   anything else    in process, exiftool when that fails.
// exiftool writes that fail for a "minor" defect of the file are repeated
// with "-m" (and logged).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/exif/values.h"
#include "base/error.h"

namespace lt::exif {

// A write that did not happen; the message is for the user (German).
LT_DECLARE_ERROR(ExifWriteError);

// Writes latitude and longitude (decimal degrees, north and east positive),
// the altitude (metres, negative below sea level) and, for photos, the GPS
// time stamp (UTC, whole seconds). Every GPS tag the photo had is replaced.
// Raises ExifWriteError ("exiftool fehlgeschlagen: ..." for a refused
// exiftool write) or ExifToolMissingError.
void write_gps(const std::filesystem::path& path, double lat, double lon, std::optional<double> alt = std::nullopt,
               std::optional<Instant> timestamp_utc = std::nullopt);

// Sets the capture time to the instant `dt`, written as the computer's local
// time with matching offset tags (so it reads back as `dt`, tz_known).
// JPEG in process; TIFF, HEIF, RAW through exiftool; videos and anything
// else: false. False on failure (a missing exiftool included).
bool set_datetime(const std::filesystem::path& path, std::optional<Instant> dt);

// Adds `seconds` (rounded to whole seconds, ties to even; negative moves
// earlier) to the capture times, leaving offset tags alone. Not idempotent.
// A shift that rounds to 0 returns true without touching the file. Videos
// and anything else: false.
bool shift_datetime(const std::filesystem::path& path, double seconds);

// --- building blocks, public for tests and the benchmark ---

// Degrees (n/1), minutes (n/1), seconds (n/10000) of |value|, seconds
// rounded ties to even, without carry (60 seconds can appear).
std::array<URational, 3> _to_dms_rationals(double value);
// The exiftool arguments for a GPS write, without "-overwrite_original" and
// the path: signed latitude and longitude with explicit Ref tags (EXIF
// takes the hemisphere from the Ref tag, XMP from the sign), the altitude's
// magnitude with its Ref tag.
std::vector<std::string> _build_gps_write_args(double lat, double lon, std::optional<double> alt,
                                               std::optional<Instant> timestamp_utc);
// ISO 6709 coordinates of videos: "+47.1235+011.5000+1842.000/".
std::string _iso6709(double lat, double lon, std::optional<double> alt);
// The shortest decimal text that reads back as the same double, in the
// form Python prints floats ("12.0", "47.123456", "5e-05").
std::string _float_text(double v);
// exiftool's duration form of a shift: "1:02:05" for 3725 s.
std::string _shift_duration(long long seconds);
// The computer's local time of `t` as "%Y:%m:%d %H:%M:%S" and its UTC
// offset as "+HH:MM" ("+00:00" when the offset has seconds).
std::pair<std::string, std::string> _local_exif_time(Instant t);

// The JPEG GPS write alone (no routing, no logging of the call): in
// process, or through exiftool for EXIF data that cannot be kept in place.
// Returns the number of GPS tags written.
int _write_gps_jpeg(const std::filesystem::path& path, double lat, double lon, std::optional<double> alt,
                    std::optional<Instant> timestamp_utc);

}  // namespace lt::exif
