#pragma once
// A stand-in tile server on 127.0.0.1: serves the bytes put under exact
// paths (with byte ranges, for remote PMTiles), counts the requests and
// the most it had under way at once, and can be switched to fail in the
// ways a real one does (404, 500, a stall, a tile too large).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/map_fixtures.h"

namespace httplib {
class Server;
}

namespace lt::testing {

class FakeTileServer {
public:
    enum class Mode { normal, not_found, server_error, stall, huge };

    FakeTileServer();
    ~FakeTileServer();
    FakeTileServer(const FakeTileServer&) = delete;
    FakeTileServer& operator=(const FakeTileServer&) = delete;

    // "http://127.0.0.1:PORT".
    std::string base() const;
    // Serves `bytes` at `path` ("/terrarium/12/2170/1437.png").
    void put(const std::string& path, std::string bytes, std::string type = "application/octet-stream");
    // Serves each tile at prefix + "/{z}/{x}/{y}" + ext, or "/{z}/{y}/{x}"
    // with `y_first`.
    void put_tiles(const std::string& prefix, const std::vector<FixtureTile>& tiles, const std::string& ext,
                   const std::string& type, bool y_first = false);
    void set_mode(Mode m);
    // Every answer waits this long first.
    void set_delay(std::chrono::milliseconds d);
    // Stops answering for good (the port closes).
    void stop();

    int requests() const;
    int most_at_once() const;
    std::vector<std::string> paths() const;
    std::string last_user_agent() const;
    void clear_counts();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, std::pair<std::string, std::string>> files_;
    std::vector<std::string> paths_;
    std::string user_agent_;
    Mode mode_ = Mode::normal;
    std::chrono::milliseconds delay_{0};
    std::atomic<int> at_once_{0}, most_{0};
    std::atomic<bool> stopped_{false};
};

// The free sources as the fake serves them, around `box` (zoom levels
// minz..maxz): OpenFreeMap's TileJSON at /openfreemap/planet naming
// OpenMapTiles vector tiles (water in the west half, wood in the east;
// made by map_fixtures.mjs under `work`), a cone of `cone_m` metres at the
// box's centre as Terrarium PNGs at /terrarium, and plain green JPEG
// imagery at /imagery. Tiles outside the box answer 404.
void serve_free_sources(FakeTileServer& server, const Bbox& box, int minz, int maxz,
                        const std::filesystem::path& work, double cone_m = 1500);

}  // namespace lt::testing
