#pragma once
// TCX export: a Training Center activity with one lap; every trackpoint
// needs a time, so missing times are filled.
#include <optional>
#include <string>
#include <vector>

#include "core/trackio/export_point.h"

namespace lt::trackio {

std::string to_tcx_string(const std::vector<ExportPoint>& points, const std::optional<std::string>& name = std::nullopt);

}  // namespace lt::trackio
