#pragma once
// KMZ archives: the KML document inside (doc.kml, else the first .kml member).
#include <filesystem>

#include "core/imports/imported_track.h"

namespace lt::imports {

ImportedTrack read_kmz(const std::filesystem::path& path);

}  // namespace lt::imports
