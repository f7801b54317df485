#pragma once
// What an import leaves in the cache: a plain GPX 1.1 file of the points
// and, when the track has sensor values, the sidecar beside it.
#include <filesystem>
#include <optional>
#include <string>

#include "core/imports/imported_track.h"

namespace lt::imports {

// The GPX text of the points: one track named `name`, one segment, no
// extensions (sensor values go to the sidecar).
std::string import_gpx_text(const std::vector<PointRow>& points, const std::string& name = "Track");

// Writes import_gpx_text to `out` (replacing it atomically: under a
// temporary ".tmp" name, renamed when complete).
void write_gpx(const std::vector<PointRow>& points, const std::filesystem::path& out, const std::string& name = "Track");

// The sidecar text: one line of JSON with ASCII escapes.
std::string sidecar_text(const SensorColumns& sensors);

// Writes the sidecar beside `gpx_path` (atomically) and returns its path;
// nullopt, and nothing written, when no point has a sensor value.
std::optional<std::filesystem::path> write_sidecar(const SensorColumns& sensors, const std::filesystem::path& gpx_path);

}  // namespace lt::imports
