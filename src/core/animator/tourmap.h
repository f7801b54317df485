#pragma once
// The still tour map: one PNG of the whole track on the same page the route
// video uses, with a fixed camera from the page's bounds fit, the whole line
// drawn, every photo, sign and enabled overlay shown, and no moving dot.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/animator/config.h"
#include "core/media/job.h"
#include "platform/browser/browser.h"

namespace spdlog {
class logger;
}

namespace lt::animator {

using StillProgress = media::ProgressCallback;
using StillCancelled = media::CancelTest;

// Where a still run logs and finds the map library.
struct StillContext {
    std::shared_ptr<spdlog::logger> log;  // null: "animator.render"
    // Folder whose ../node_modules holds the local map library
    // (mapbox_gl_assets); empty means the CDN copy.
    std::filesystem::path resources_root;
};

// Renders cfg (still_frame) into cfg.output_path as a PNG of exactly
// width × height pixels and returns that path. Both callbacks are optional;
// a failing progress callback is ignored. Raises RenderCancelled when
// is_cancelled() answers yes before the file is written (nothing is written
// then); MapServiceError when Mapbox cannot be reached or refuses the token.
// The browser is closed on every path.
std::string render_frame(const AnimatorConfig& cfg, const StillProgress& on_progress = {},
                         const StillCancelled& is_cancelled = {}, const StillContext& ctx = {});

// The current page as PNG at exactly cfg.width × cfg.height (supersampled
// grabs reduced by area averaging); transparent where the page is when the
// configuration's background is transparent.
std::string _grab_still_png(platform::Page& page, const AnimatorConfig& cfg);

}  // namespace lt::animator
