#pragma once
// The elevation job's request rules, apart from the bridge table so they can
// be checked on their own.
#include <string>

#include "core/heightanim/heightanim.h"
#include "base/json.h"

namespace lt::app {

// HeightConfig from the request keys of the field names, with the
// configuration's defaults for missing keys (whole numbers truncated,
// booleans by truth value). Codec: the request's, lower-cased, default
// h264; prores when transparent. Colours that are not #rgb/#rrggbb fall back
// to the defaults. Paths are left for the caller.
heightanim::HeightConfig height_config_from_request(const Json& request);

// "Alpha (.mov, ProRes 4444)" when transparent, else e.g. "H264 .mp4".
std::string height_mode_label(const heightanim::HeightConfig& cfg, const std::string& extension);

}  // namespace lt::app
