// Loopback media server speed: one client reading a whole video file, many
// clients at once, and the short range requests a video element makes while
// the user seeks. A 4K video at 100 Mbit/s needs 12.5 MB/s; the target for
// one stream is 100 MB/s so playback never waits on the server.
//
//   bench_media [--mib N]
//
// Prints "name value unit" lines; exits 1 when a target is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/loopback_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

lt::http::Response fetch(const std::string& url, const std::string& range = "") {
    lt::http::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds(120);
    req.max_body_bytes = size_t(1) << 31;
    if (!range.empty()) req.headers.emplace_back("Range", range);
    return lt::http::get(req);
}

// Reads a whole answer into a fixed buffer and counts the bytes, so the
// figure is the server's and not the client's memory handling.
uint64_t drain(uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    std::string req = "GET " + target + " HTTP/1.1\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), 0);
    static char buf[1 << 20];
    uint64_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    int mib = 256;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--mib" && i + 1 < argc) mib = std::atoi(argv[++i]);

    fs::path tmp = fs::temp_directory_path() / ("lt_bench_media_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const fs::path big = tmp / "big.mp4";
    const fs::path small = tmp / "small.mp4";
    {
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        std::ofstream b(big, std::ios::binary);
        for (int i = 0; i < mib; ++i) b.write(block.data(), static_cast<std::streamsize>(block.size()));
        std::ofstream s(small, std::ios::binary);
        for (int i = 0; i < 4; ++i) s.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    lt::http::LoopbackServer server;
    server.add_route("media", [&](const lt::http::ServerRequest& req, lt::http::ResponseWriter& out) {
        lt::http::send_file(req, out, req.segments.back() == "big" ? big : small, "video/mp4");
    });
    const uint16_t port = server.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/media/";
    int status = 0;

    // One stream, whole file.
    drain(port, "/media/big");  // warm the page cache
    auto t0 = Clock::now();
    uint64_t got = drain(port, "/media/big");
    double s = seconds_since(t0);
    double mbps = static_cast<double>(got) / 1e6 / s;
    std::printf("single_stream %.0f MB/s (%d MiB in %.2f s)\n", mbps, mib, s);
    if (got < uint64_t(mib) << 20 || mbps < 100) status = 1;

    // 200 clients at once, 4 MiB each.
    std::atomic<int> ok{0};
    t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            if (fetch(base + "small").body.size() == 4u << 20) ++ok;
        });
    for (auto& c : clients) c.join();
    s = seconds_since(t0);
    std::printf("parallel_200 %.2f s (%.0f MB/s total, %d of 200 complete)\n", s, 200 * 4.194304 / s, ok.load());
    if (ok != 200) status = 1;

    // Seeks: short range requests at spread-out offsets.
    const int seeks = 500;
    t0 = Clock::now();
    for (int i = 0; i < seeks; ++i) {
        uint64_t start = (uint64_t(i) * 7919 * 4096) % (uint64_t(mib) << 20);
        auto p = fetch(base + "big", "bytes=" + std::to_string(start) + "-" + std::to_string(start + 65535));
        if (p.status != 206 || p.body.size() != 65536) status = 1;
    }
    s = seconds_since(t0);
    std::printf("range_requests %.0f req/s (64 KiB each)\n", seeks / s);

    server.stop();
    fs::remove_all(tmp);
    return status;
}
