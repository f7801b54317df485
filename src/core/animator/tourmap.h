#pragma once
// The still tour map: one PNG of the whole track on the same page the route
// video uses, with a fixed camera from the page's bounds fit, the whole line
// drawn, every photo, sign and enabled overlay shown, and no moving dot.
#include <string>

#include "core/animator/config.h"
#include "core/media/job.h"
#include "platform/browser/browser.h"

namespace lt::animator {

// A still shows the whole tour: no trim, neither in the totals nor on the
// page. The configuration the still renders (and the live view shows).
AnimatorConfig whole_tour(AnimatorConfig cfg);

// Renders cfg (still_frame) into cfg.job.output_path as a PNG of exactly
// width × height pixels and returns that path. The callbacks are optional
// (a still has no previews); a failing progress callback is ignored. Raises
// RenderCancelled when is_cancelled() answers yes before the file is written
// (nothing is written then); MapServiceError when Mapbox cannot be reached
// or refuses the token. The browser is closed on every path. Logs to
// cfg.job.log_name (empty: "animator.render"); the page loads the map library
// from cfg.job.map_library (none: the copy beside the source resources).
std::string render_frame(const AnimatorConfig& cfg, const media::RenderCallbacks& callbacks = {});

// The current page as PNG at exactly cfg.output.width × cfg.output.height (supersampled
// grabs reduced by area averaging); transparent where the page is when the
// configuration's background is transparent.
std::string _grab_still_png(platform::Page& page, const AnimatorConfig& cfg);

}  // namespace lt::animator
