#pragma once
// The route-animation job behind the bridge: animator_start_render,
// animator_status, animator_cancel. The request rules are exposed for tests.
#include <filesystem>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "base/json.h"

namespace lt::app {


// Encoder fields of the settings document's `render` section, normalised:
// empty texts and a crf of 0 or outside 0..63 give the record's defaults, a
// jpeg_quality of 0 too (otherwise clamped to 1..100); a transparent video
// is ProRes.
using RenderEncoding = animator::EncodingSettings;
RenderEncoding render_encoding(const Json& settings, bool transparent);

// Tours of a request: entries with a path, colour and name filled in.
std::vector<animator::TourSpec> request_tours(const Json& req);

// ".png" for a still frame, ".mov" for ProRes or transparent, else ".mp4".
std::string render_extension(bool still_frame, bool transparent, const std::string& codec);

// The configuration of a start request whose checks passed.
animator::AnimatorConfig render_config(const Json& req, const std::filesystem::path& gpx_path,
                                       const std::filesystem::path& output_path,
                                       const std::vector<animator::TourSpec>& tours, const RenderEncoding& enc,
                                       bool transparent, const std::string& token);

// The header lines logged when a render starts (the token shortened).
std::vector<std::string> render_log_header(const animator::AnimatorConfig& cfg);
// "user (pk.…{last six})" for tokens longer than 8 characters, else
// "MISSING/EMPTY".
std::string token_state(const std::string& token);

}  // namespace lt::app
