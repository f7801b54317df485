#pragma once
// GeoJSON: LineString, MultiLineString and Point geometries of a
// FeatureCollection, a Feature or a bare geometry, with times from the
// "coordTimes" property.
#include <filesystem>
#include <string_view>

#include "core/imports/imported_track.h"

namespace lt::imports {

ImportedTrack read_geojson(const std::filesystem::path& path);
ImportedTrack parse_geojson_text(std::string_view text);

// True when the first 2048 characters look like a GeoJSON track (the test
// for .json files); false when the file cannot be read.
bool _looks_like_geojson(const std::filesystem::path& path);

}  // namespace lt::imports
