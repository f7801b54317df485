#pragma once
// Photo pins and signs in the map page (resources/pages/route_markers.js;
// entry points in core/pages/page_protocol.h). Both appear when the moving
// marker reaches their track anchor (the nearest rendered point's index ÷
// (points − 1); a sign's own numeric `timeAnchor` wins). The look and timing
// of signs come from the sign-drawing script (ui/js/sign_draw.js, shared
// with the interface), put into the page only when there are signs; it
// defines __ltSignMeta, __ltDrawSign and __ltSignFrame.
#include <filesystem>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "base/json.h"

namespace lt::animator {

// Where the sign-drawing script is read from (once per process); default:
// <source resources>/ui/js/sign_draw.js. Set at start-up.
void set_sign_script_path(const std::filesystem::path& path);
// The script's text. Throws lt::Error when it cannot be read.
const std::string& sign_draw_script();

// The pins the page shows: visible photos with a position, numbered 1, 2, …
// by track anchor (stable; missing anchors count as 0), in list order.
Json page_photo_pins(const Json& photos, const std::vector<LonLat>& coords);
// The signs the page shows (non-blank text or image, not hidden), every
// field filled with its default; `thumb` a ≤ 600 px JPEG data URL of
// imageSrc or null.
Json page_signs(const AnimatorConfig& cfg, const std::vector<LonLat>& coords);

// The markers block of the page's data, read by route_markers.js:
// photoPins, photoPinsOn, photoPinSize, signs, signsOn, signDuration (the
// signs' time scale, duration_s but at least 1) and signIconSize. The page
// needs the sign script (sign_draw_script()) before it when `signs` is not
// empty.
Json markers_page_data(const AnimatorConfig& cfg, const std::vector<LonLat>& coords);

}  // namespace lt::animator
