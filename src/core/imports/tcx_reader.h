#pragma once
// Garmin Training Center (TCX) files: every Trackpoint with a position,
// with heart rate, cadence and power as sensor channels.
#include <filesystem>
#include <string_view>

#include "core/imports/imported_track.h"

namespace lt::imports {

ImportedTrack read_tcx(const std::filesystem::path& path);
// From the file's bytes, in the encoding its XML declaration names.
ImportedTrack parse_tcx_bytes(std::string_view bytes);

}  // namespace lt::imports
