#pragma once
// --map FILE and --terrain FILE of the render and tourmap commands: the
// user's own map and terrain tiles, drawn by the offline style.
#include <optional>
#include <string>

#include "cli/job_options.h"
#include "base/json.h"

namespace lt::cli {

struct OfflineMapOptions {
    std::optional<std::string> map, terrain;
};
// Takes --map FILE / --map=FILE and --terrain FILE / --terrain=FILE out of
// `args` (up to a "--"). Throws UsageError for a missing value.
OfflineMapOptions take_offline_map_options(Args& args);

// Puts the files (made absolute) into the request as `map_file` and
// `terrain_file` and selects the offline style. Throws UsageError when the
// request names another style (only the offline style draws local files).
void add_offline_map_files(Json& request, const OfflineMapOptions& files);

}  // namespace lt::cli
