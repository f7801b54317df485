#pragma once
// KML 2.2 export: one placemark with the track as a line (KML carries no
// times); KMZ is the same document zipped as doc.kml.
#include <optional>
#include <string>
#include <vector>

#include "core/trackio/export_point.h"

namespace lt::trackio {

std::string to_kml_string(const std::vector<ExportPoint>& points, const std::optional<std::string>& name = std::nullopt);
// ZIP archive bytes with the single deflated entry "doc.kml".
std::string to_kmz_bytes(const std::vector<ExportPoint>& points, const std::optional<std::string>& name = std::nullopt);

}  // namespace lt::trackio
