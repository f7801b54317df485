#pragma once
// GeoJSON export: one FeatureCollection with one LineString feature, times
// in the "coordTimes" property.
#include <optional>
#include <string>
#include <vector>

#include "core/trackio/export_point.h"

namespace lt::trackio {

std::string to_geojson_string(const std::vector<ExportPoint>& points,
                              const std::optional<std::string>& name = std::nullopt);

}  // namespace lt::trackio
