#pragma once
// The tour-map job's request rules, apart from the bridge table so they can
// be checked on their own.
#include <ctime>
#include <filesystem>

#include "core/animator/config.h"
#include "base/json.h"

namespace lt::app {

// The still's file: the request's `output_name`, or else "<track stem>_"
// plus the local start time as YYYYmmdd-HHMMSS and ".png"; ".png" is
// appended (never substituted) when the name does not end in it. In the
// request's `output_path` when set (".png" appended the same way), else in
// `tourmaps_dir`.
std::filesystem::path tourmap_output_path(const Json& request, const std::filesystem::path& gpx_path,
                                          const std::filesystem::path& tourmaps_dir, std::time_t started);

// The configuration of a still from the request: the tour map's own
// defaults and only the request keys a tour map offers (its settings table:
// satellite, 1920×1080, pitch 35, bearing −10, line width 4.5, pins shown,
// no elevation box), still_frame on, no live overlay and never a
// transparent background. Paths and token are left for the caller.
animator::AnimatorConfig tourmap_config_from_request(const Json& request);

}  // namespace lt::app
