/*
 * Requests the tiles a render will need from the tile server before drawing starts. plan_prefetch
 * turns sources and views into a list without duplicates per source, and prefetch_tiles lets
 * several threads work through it. The tile bytes are dropped here; the requests serve only to
 * make the server obtain them. The workers share two counters, a stop flag and the first fault,
 * while the calling thread reports progress and checks for cancellation.
 */
#include "core/maps/tile_prefetch.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "core/maps/tile_archive.h"
#include "platform/http/tile_fetch.h"

namespace lt::maps {

namespace {

// Replaces the first occurrence of each placeholder; the 3 is the length of "{z}", "{x}" and
// "{y}". For tile 3/4/2, "/{z}/{x}/{y}.pbf" becomes "/3/4/2.pbf".
std::string tile_url(const std::string& tpl, const TileKey& k) {
    std::string out = tpl;
    auto put = [&](const char* key, const std::string& value) {
        if (auto at = out.find(key); at != std::string::npos) out.replace(at, 3, value);
    };
    put("{z}", std::to_string(std::get<0>(k)));
    put("{x}", std::to_string(std::get<1>(k)));
    put("{y}", std::to_string(std::get<2>(k)));
    return out;
}

bool is_vector(const TileSource& s) { return s.kind == TileKind::openmaptiles || s.kind == TileKind::protomaps; }
bool is_terrain(const TileSource& s) { return s.kind == TileKind::terrarium || s.kind == TileKind::terrain_rgb; }

}  // namespace

// The result points into `sources`, which must outlive it and stay unchanged. Tiles shared by
// several views appear once per source, because they pass through a set.
std::vector<std::pair<const TileSource*, TileKey>> plan_prefetch(const std::vector<TileSource>& sources,
                                                                 const std::vector<MapView>& views) {
    std::vector<std::pair<const TileSource*, TileKey>> out;
    for (const auto& s : sources) {
        if (s.empty()) continue;
        std::set<TileKey> tiles;
        // Vector tiles are drawn at 512 pixels whatever their size says.
        const int size = is_vector(s) ? 512 : std::max(s.tile_size, 1);
        for (const auto& v : views) {
            add_view_tiles(tiles, v, size, is_vector(s), s.minzoom, s.maxzoom);
            // Doubling the tile size lowers the wanted zoom by one, so terrain also gets the tiles
            // one and two levels lower: at view zoom 10 with 256-pixel tiles the centre needs
            // level 11, then 10 and 9, within the source's range.
            if (is_terrain(s))
                for (int lower : {2, 4}) add_view_tiles(tiles, v, size * lower, false, s.minzoom, s.maxzoom);
        }
        for (const auto& t : tiles) {
            if (s.bounds && !tile_touches(std::get<0>(t), std::get<1>(t), std::get<2>(t), *s.bounds)) continue;
            out.emplace_back(&s, t);
        }
    }
    return out;
}

PrefetchReport prefetch_tiles(const std::vector<TileSource>& sources, const std::vector<MapView>& views,
                              const std::function<void(int, int)>& progress,
                              const std::function<void()>& check_cancel, int parallel) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto plan = plan_prefetch(sources, views);
    const int total = static_cast<int>(plan.size());
    std::atomic<int> next{0}, done{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<Msg> fault;
    auto worker = [&] {
        http::TileFetchOptions o;
        // The tile server keeps its own limit per tile of the network.
        o.limit = std::chrono::milliseconds(60000);
        o.attempts = 1;
        // A source that went down is answered with 503 and its message.
        o.any_status = true;
        // The atomic counter hands each index to one worker. A status below 500, such as 404 for a
        // missing tile, is no fault and counts as done.
        for (int i = next++; i < total && !stop; i = next++) {
            try {
                const http::FetchedTile t = http::fetch_tile(tile_url(plan[i].first->url, plan[i].second), o);
                if (t.status >= 500) {
                    std::lock_guard g(mu);
                    // The tile server's answer is the German text of the
                    // source's failure; the catalogue gives it back its id.
                    if (!fault) fault = match_message(t.body).value_or(Msg("map.tile_server_fault", {{"text", t.body}}));
                    stop = true;
                }
            } catch (const std::exception& e) {
                std::lock_guard g(mu);
                // Only the first fault is kept, as later ones are often just its consequences.
                if (!fault) fault = Msg("map.local_tile_server_silent", {{"reason", reason_value(e)}});
                stop = true;
            }
            ++done;
        }
    };
    std::vector<std::thread> threads;
    // No more threads than tiles: 8 allowed and 3 tiles start 3. An empty plan starts one, which
    // ends at once.
    for (int i = 0; i < std::min(parallel, std::max(total, 1)); ++i) threads.emplace_back(worker);
    try {
        while (done < total && !stop) {
            progress(done, total);
            check_cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (...) {
        // Reached when progress or check_cancel throws. The threads must be joined before the
        // exception leaves, since they use this function's locals and destroying a running
        // std::thread ends the process. The join waits for requests under way.
        stop = true;
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();
    // All workers have ended, so the fault can be read without the mutex.
    if (fault) throw Error(*fault);
    // The loop above may end before it has reported the last tiles, so the final count is sent
    // here. For an empty plan this is the only call, with 0 of 0.
    progress(done, total);
    PrefetchReport r;
    r.tiles = total;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

}  // namespace lt::maps
