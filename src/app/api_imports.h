#pragma once
// The bridge's door to the import converters: every method that opens a
// track file passes it through _ensure_gpx first, so the code below works on
// GPX files only.
#include <filesystem>
#include <vector>

#include "core/gpx/gpx.h"

namespace lt::app {

// The GPX file to read for a track path: GPX files (and unknown
// extensions) unchanged, other formats converted into the import cache of
// the support folder. Throws the import's failure.
std::filesystem::path _ensure_gpx(const std::filesystem::path& path);
// The same with the conversion's warnings (also for a cached GPX file
// opened by its own path).
std::filesystem::path _ensure_gpx(const std::filesystem::path& path, std::vector<gpx::TrackWarning>& warnings);

}  // namespace lt::app
