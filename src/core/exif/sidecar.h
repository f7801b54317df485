#pragma once
// XMP sidecars for RAW files: the position, and capture times corrected on
// request, go into NAME.xmp beside the file (IMG_0001.CR2 gets
// IMG_0001.CR2.xmp, the form darktable and digiKam read), so the RAW
// original is never rewritten. An existing sidecar is merged into: its other
// tags (ratings, keywords, edit histories) stay. Writes go through the
// "write" exiftool daemon, which replaces a sidecar in one step; a sidecar
// that is no XMP file, or a folder that cannot take one, is refused before
// anything is written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/exif/values.h"

namespace lt::exif {

// NAME.xmp beside `file`.
std::filesystem::path sidecar_path(const std::filesystem::path& file);

// Raises ExifWriteError (German message) unless the sidecar of `file` can be
// written: its folder must take new files, and an existing sidecar must be
// a writable regular file holding XMP.
void check_sidecar_writable(const std::filesystem::path& file);

// The position (decimal degrees, north and east positive; altitude in
// metres, negative below sea level) and the GPS time stamp (UTC, whole
// seconds) into the sidecar of `file`; every GPS tag the sidecar had is
// replaced. Raises ExifWriteError or ExifToolMissingError.
void write_gps_sidecar(const std::filesystem::path& file, double lat, double lon, std::optional<double> alt = std::nullopt,
                       std::optional<Instant> timestamp_utc = std::nullopt);

// The capture time of `file` set to the instant `dt` in the sidecar
// (XMP-exif:DateTimeOriginal, the computer's local time with its offset).
// Raises as write_gps_sidecar.
void set_sidecar_datetime(const std::filesystem::path& file, Instant dt);

// The capture time in the sidecar shifted by `seconds` (rounded, ties to
// even): the sidecar's own when it has one, else the file's, copied into
// the sidecar shifted. A shift that rounds to 0 does nothing. Raises as
// write_gps_sidecar.
void shift_sidecar_datetime(const std::filesystem::path& file, double seconds);

// --- building blocks, public for tests ---

// The exiftool arguments of a sidecar GPS write, without the path: the old
// GPS tags removed, then signed coordinates (XMP keeps the hemisphere in the
// value), the altitude with its reference and the UTC time stamp.
std::vector<std::string> _build_sidecar_gps_args(double lat, double lon, std::optional<double> alt,
                                                 std::optional<Instant> timestamp_utc);
// True when `text` is a well-formed XML document whose root element is an
// XMP packet (x:xmpmeta, or a bare rdf:RDF).
bool _looks_like_xmp(const std::string& text);

}  // namespace lt::exif
