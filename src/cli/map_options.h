#pragma once
// --map FILE|URL and --terrain FILE|URL of the render and tourmap commands:
// the user's own map and terrain tiles, drawn by our own style.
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

// Without a Mapbox token a Mapbox style cannot draw: the free streets map
// when its source answers within 5 s, else the offline map. Answers the
// one notice saying which and why ("" when the request's style needs no
// token).
std::string choose_style_without_token(Json& request);

}  // namespace lt::cli
