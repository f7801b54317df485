#pragma once
// CSV export: index, lat, lon, ele, time; CR LF line ends.
#include <string>
#include <vector>

#include "core/trackio/export_point.h"

namespace lt::trackio {

std::string to_csv_string(const std::vector<ExportPoint>& points);

}  // namespace lt::trackio
