#pragma once
// Capture time, position and camera of photos and videos, each read with
// the backend that suits the kind:
//   JPEG, TIFF       in process (exiv2), no child process;
//   HEIF             in process: libheif's EXIF block parsed by exiv2;
//                    exiftool when that gives nothing, and for the camera;
//   RAW, video       one request on the "read" exiftool daemon;
//   anything else    in process, then exiftool for the time.
// Unreadable files give no value, never an error; where exiftool is needed
// and missing, the reading gives no value too. A tag that cannot be read
// spoils only itself: GPS rationals with a zero denominator or a GPS value
// that is no number give no position (and a warning in the log), while the
// capture time and camera of the file are read as usual.
//
// Capture times come without zone: UTC when the file stored an offset tag
// (tz_known), else the camera's own clock; see values.h.
#include <filesystem>
#include <optional>
#include <string>

#include "core/exif/values.h"
#include "base/error.h"

namespace lt::exif {

std::optional<CaptureTime> read_datetime(const std::filesystem::path& path);
// The capture time and whether it is already UTC; any failure: none, false.
TimeReading read_datetime_with_tz(const std::filesystem::path& path);
// The stored position, or none (also for 0/0, an empty GPS block).
std::optional<GpsPosition> read_gps(const std::filesystem::path& path);
// "Canon EOS R5" and the like; never raises.
std::optional<std::string> read_camera(const std::filesystem::path& path);

// One exiftool request for a photo (RAW files, the HEIF fallback): time
// (UTC when an offset tag was found, +00:00 included), offset, position,
// camera. Raises ExifToolMissingError; an unreadable file gives an empty
// record.
MetaRecord _exiftool_read_meta(const std::filesystem::path& path);
// The same for a video: QuickTime dates as stored, else the container's
// DateTimeOriginal (Matroska, AVI, M2TS), UTC when the date carries a zone;
// GPSCoordinates when the plain GPS tags are missing or unusable.
MetaRecord _exiftool_read_video_meta(const std::filesystem::path& path);

// --- in-process readings, public for tests and the benchmark ---

struct InProcessExif {
    TimeReading time;
    std::optional<GpsPosition> gps;  // as stored (meaningless 0/0 included)
    std::optional<std::string> camera;
};
// JPEG, TIFF and whatever else exiv2 opens. nullopt when no EXIF structure
// can be loaded.
std::optional<InProcessExif> _read_exif_in_process(const std::filesystem::path& path);
// HEIF through libheif; nullopt when the file has no readable EXIF block.
// Never raises.
std::optional<InProcessExif> _read_heif_in_process(const std::filesystem::path& path);

}  // namespace lt::exif
