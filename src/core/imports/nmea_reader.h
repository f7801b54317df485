#pragma once
// NMEA 0183 logs: RMC sentences (with GGA altitudes attached by equal time
// text), or GGA sentences alone when the log has no RMC.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/imports/imported_track.h"

namespace lt::imports {

ImportedTrack read_nmea(const std::filesystem::path& path);
ImportedTrack parse_nmea_text(std::string_view text);

// Degrees from an NMEA "ddmm.mmmm" value and its hemisphere letter;
// nullopt when the value is not a number.
std::optional<double> _nmea_coord(std::string_view value, std::string_view hemisphere);

// True when the first 4096 characters hold a sentence start such as
// "$GPRMC," (the test for .txt files); false when the file cannot be read.
bool _looks_like_nmea(const std::filesystem::path& path);

}  // namespace lt::imports
