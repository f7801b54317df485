#include "core/media/render_scale.h"

#include <algorithm>

namespace lt::media {

double _render_dsf(int width, int height) {
    // A long thin video (8192×16) would otherwise get a viewport a few CSS
    // pixels high, too little for the map's fit padding: the map gives up.
    const double short_side_limit = std::min(width, height) / static_cast<double>(MIN_VIEWPORT_SIDE);
    return std::max(1.0, std::min(std::max(width, height) / 1920.0, short_side_limit));
}

double _render_ss(int width, int height) { return std::max(width, height) >= 3840 ? 1.25 : 1.0; }

double _overlay_scale(int render_height, double dsf) {
    return std::max(0.5, (render_height / std::max(dsf, 1.0)) / 1080.0);
}

}  // namespace lt::media
