#pragma once
// GPX 1.1 export, with heart rate, cadence and temperature in Garmin's
// TrackPointExtension and power beside it.
#include <optional>
#include <string>
#include <vector>

#include "core/trackio/export_point.h"

namespace lt::trackio {

std::string to_gpx_string(const std::vector<ExportPoint>& points, const std::optional<std::string>& name = std::nullopt);

}  // namespace lt::trackio
