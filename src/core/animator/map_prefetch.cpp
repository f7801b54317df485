/*
 * Works out which remote map and terrain sources a job draws and passes them, with the camera
 * views, to the tile prefetcher. network_sources() decides this for both the yes/no question and
 * the fetch, so the two cannot disagree. Progress goes out as text, and a cancel check is handed
 * along.
 */
#include "core/animator/map_prefetch.h"

#include <spdlog/spdlog.h>

#include "base/messages.h"
#include "core/maps/tile_prefetch.h"
#include "core/media/render_scale.h"

namespace lt::animator {

maps::MapView output_view(const AnimatorConfig& cfg, double lon, double lat, double zoom, double pitch,
                          double bearing) {
    // The casts drop fractions: 1000 pixels at a device scale of 1.5 become 666.
    const double dsf = media::_render_dsf(cfg.output.width, cfg.output.height);
    return {lon, lat, zoom, pitch, bearing, static_cast<int>(cfg.output.width / dsf),
            static_cast<int>(cfg.output.height / dsf)};
}

namespace {

std::vector<maps::TileSource> network_sources(const AnimatorConfig& cfg) {
    std::vector<maps::TileSource> remote;
    // With a transparent background no source counts, so callers skip the views and the fetch.
    if (cfg.output.transparent_background) return remote;
    for (const auto* s : {&cfg.job.offline_map, &cfg.job.offline_terrain})
        if (s->remote && !s->empty()) remote.push_back(*s);
    return remote;
}

}  // namespace

bool draws_network_tiles(const AnimatorConfig& cfg) { return !network_sources(cfg).empty(); }

void prefetch_map_tiles(const AnimatorConfig& cfg, const std::vector<maps::MapView>& views,
                        media::RenderScaffold& run, const std::function<void(const std::string&)>& say) {
    const std::vector<maps::TileSource> remote = network_sources(cfg);
    if (remote.empty() || views.empty()) return;
    const maps::PrefetchReport r = maps::prefetch_tiles(
        remote, views,
        [&](int done, int total) {
            say(Msg("render.map_loading", {{"done", std::to_string(done)}, {"total", std::to_string(total)}}).de());
        },
        [&] { run.check_cancel(); });
    // A run timed at zero seconds logs a rate of 0 instead of dividing by zero.
    run.log()->info("Karte geladen: {} Kacheln in {:.1f}s ({:.0f} Kacheln/s)", r.tiles, r.seconds,
                    r.seconds > 0 ? r.tiles / r.seconds : 0.0);
}

}  // namespace lt::animator
