#pragma once
// Export of a track in any of the six formats, by format key.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/trackio/csv_writer.h"
#include "core/trackio/export_point.h"
#include "core/trackio/geojson_writer.h"
#include "core/trackio/gpx_writer.h"
#include "core/trackio/kml_writer.h"
#include "core/trackio/tcx_writer.h"

namespace lt::trackio {

// Format key and media type, in the order of SUPPORTED_EXPORT.
const std::vector<std::pair<std::string, std::string>>& EXPORT_MIME();
// "gpx", "csv", "geojson", "kml", "kmz", "tcx".
const std::vector<std::string>& SUPPORTED_EXPORT();
bool is_supported_export(const std::string& fmt);

// The text of a format (key in any letter case): csv, geojson, kml, tcx;
// every other key gives GPX.
std::string to_string(const std::vector<ExportPoint>& points, const std::string& fmt = "gpx",
                      const std::optional<std::string>& name = std::nullopt);

// (bytes, media type); an unknown key becomes "gpx", "kmz" gives the ZIP
// bytes, every other format its UTF-8 text.
std::pair<std::string, std::string> export_payload(const std::vector<ExportPoint>& points, const std::string& fmt = "gpx",
                                                   const std::optional<std::string>& name = std::nullopt);

}  // namespace lt::trackio
