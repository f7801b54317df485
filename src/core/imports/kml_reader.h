#pragma once
// KML documents: timed tracks (gx:Track with when/coord) when there are
// any, otherwise every coordinates element as points without time.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/imports/imported_track.h"

namespace lt::imports {

ImportedTrack read_kml(const std::filesystem::path& path);
// `what` names the format in error messages ("KML", "KMZ").
ImportedTrack parse_kml_text(std::string text, const std::string& what = "KML");

}  // namespace lt::imports
