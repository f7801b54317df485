/*
 * Serves stored bytes by exact path from an httplib server on a loopback port, running in a thread
 * of its own. Each GET is counted, copies the current mode, delay and file under the mutex, and
 * then waits and answers without holding it, so tests can change the settings while requests are
 * under way. The peak of simultaneous requests is kept in atomics outside that lock. The last
 * function fills such a server with generated vector, elevation and imagery tiles for one box.
 */
#include "support/fake_tiles.h"

#include <httplib.h>
#include <vips/vips8>

#include "base/json.h"
#include "support/testing.h"

namespace lt::testing {

namespace {

// Counts a request as under way for as long as the object lives, so every return path of the
// handler lowers the count again. The constructor also raises the peak if the new count exceeds
// it.
struct InFlight {
    std::atomic<int>& now;
    std::atomic<int>& most;
    InFlight(std::atomic<int>& n, std::atomic<int>& m) : now(n), most(m) {
        const int v = ++now;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
        // thread has stored one at least as high. With v = 3 and a peak just raised to 4, nothing
        // is written.
        while (v > seen && !most.compare_exchange_weak(seen, v)) {
        }
    }
    ~InFlight() { --now; }
};

}  // namespace

FakeTileServer::FakeTileServer() : server_(std::make_unique<httplib::Server>()) {
    // httplib keeps a worker busy per connection, so at most 24 requests can be under way and
    // most_at_once() cannot exceed that. The server takes ownership of the pool.
    server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // Stopping waits for idle kept-alive connections this long.
    server_->set_keep_alive_timeout(1);
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        // Created before the delay and the mode switch, so waiting and stalled requests count too.
        InFlight guard(at_once_, most_);
        Mode mode;
        std::chrono::milliseconds delay;
        std::pair<std::string, std::string> file;
        bool found = false;
        {
            // Requests are recorded whatever the mode, including those answered with an error. A
            // later change of mode or delay does not affect a request that has passed this block.
            std::lock_guard g(mu_);
            paths_.push_back(req.path);
            user_agent_ = req.get_header_value("User-Agent");
            mode = mode_;
            delay = delay_;
            if (auto it = files_.find(req.path); it != files_.end()) {
                file = it->second;
                found = true;
            }
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        switch (mode) {
            case Mode::not_found: res.status = 404; return;
            case Mode::server_error: res.status = 500; return;
            case Mode::stall:
                // Holds the request for up to 600 * 50 ms = 30 s, but leaves within about one step
                // once stop() sets the flag.
                for (int i = 0; i < 600 && !stopped_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                res.status = 500;
                return;
            // 17 << 20 is 17,825,792 bytes, or 17 MiB.
            case Mode::huge: res.set_content(std::string(17u << 20, 'x'), "image/png"); return;
            case Mode::normal: break;
        }
        if (!found) {
            res.status = 404;
            return;
        }
        // Byte ranges (Range: bytes=a-b) are cut by the server library, as
        // a static file host answers them.
        res.set_content(file.first, file.second.c_str());
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake tile server cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeTileServer::~FakeTileServer() { stop(); }

void FakeTileServer::stop() {
    // Set before the server is stopped, since the join below has to wait for stalled handlers to
    // finish. A second call, as from the destructor after an explicit stop(), finds nothing left
    // to join.
    stopped_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeTileServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTileServer::put(const std::string& path, std::string bytes, std::string type) {
    std::lock_guard g(mu_);
    files_[path] = {std::move(bytes), std::move(type)};
}

void FakeTileServer::put_tiles(const std::string& prefix, const std::vector<FixtureTile>& tiles,
                               const std::string& ext, const std::string& type, bool y_first) {
    for (const auto& t : tiles) {
        // For z 12, x 2170, y 1437 the path ends in "/12/2170/1437", or in "/12/1437/2170" with
        // `y_first`.
        const std::string a = std::to_string(y_first ? t.y : t.x), b = std::to_string(y_first ? t.x : t.y);
        put(prefix + "/" + std::to_string(t.z) + "/" + a + "/" + b + ext, t.bytes, type);
    }
}

void FakeTileServer::set_mode(Mode m) {
    std::lock_guard g(mu_);
    mode_ = m;
}

void FakeTileServer::set_delay(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    delay_ = d;
}

int FakeTileServer::requests() const {
    std::lock_guard g(mu_);
    return static_cast<int>(paths_.size());
}

int FakeTileServer::most_at_once() const { return most_; }

std::vector<std::string> FakeTileServer::paths() const {
    std::lock_guard g(mu_);
    return paths_;
}

std::string FakeTileServer::last_user_agent() const {
    std::lock_guard g(mu_);
    return user_agent_;
}

void FakeTileServer::clear_counts() {
    std::lock_guard g(mu_);
    paths_.clear();
    // Only the peak is reset; requests still under way stay in the running count.
    most_ = 0;
}

void serve_free_sources(FakeTileServer& server, const Bbox& box, int minz, int maxz, const std::filesystem::path& work,
                        double cone_m) {
    const std::string box_text = std::to_string(box[0]) + "," + std::to_string(box[1]) + "," +
                                 std::to_string(box[2]) + "," + std::to_string(box[3]);
    // The script writes the tiles into the folder that read_tile_dir reads next, so it has to run
    // first.
    run_map_fixture_script({"vector", (work / "omt").string(), "openmaptiles", box_text, std::to_string(minz),
                            std::to_string(maxz)});
    server.put_tiles("/openfreemap/tiles", read_tile_dir(work / "omt"), ".pbf", "application/x-protobuf");
    const Json tilejson = {
        {"tilejson", "3.0.0"},
        {"tiles", {server.base() + "/openfreemap/tiles/{z}/{x}/{y}.pbf"}},
        {"minzoom", 0},
        {"maxzoom", maxz},
        {"vector_layers", Json::array({{{"id", "water"}}, {{"id", "landcover"}}, {{"id", "transportation"}}})},
        {"attribution", "fake"}};
    server.put("/openfreemap/planet", tilejson.dump(), "application/json");
    const std::array<double, 2> peak{(box[0] + box[2]) / 2, (box[1] + box[3]) / 2};
    server.put_tiles("/terrarium", cone_dem_tiles(box, minz, maxz, peak, 2500, cone_m), ".png", "image/png");
    std::vector<FixtureTile> imagery = solid_png_tiles(box, minz, maxz, {40, 120, 50});
    for (auto& t : imagery) {
        // libvips does not copy the input buffer and may decode it only while writing, so
        // `t.bytes` must stay untouched until write_to_buffer has finished.
        vips::VImage img = vips::VImage::new_from_buffer(t.bytes.data(), t.bytes.size(), "");
        void* buf = nullptr;
        size_t len = 0;
        img.write_to_buffer(".jpg", &buf, &len);
        t.bytes.assign(static_cast<const char*>(buf), len);
        // libvips allocates the output with GLib, so it is released with g_free once its bytes are
        // copied.
        g_free(buf);
    }
    // The imagery paths put the row before the column, unlike the two tile sets above.
    server.put_tiles("/imagery", imagery, ".jpg", "image/jpeg", true);
}

}  // namespace lt::testing
