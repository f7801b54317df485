// Fetching tiles from a stand-in tile server on loopback: every way a
// server fails ends within the tile's time limit with its kind of failure,
// a server that recovers is tried again, and no more than six requests are
// ever under way to one host however many threads ask.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/http/tile_fetch.h"
#include "support/fake_tiles.h"

using lt::testing::FakeTileServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The pause before the first retry is kept at 50 ms so that several attempts fit into the short
// default limit of 1.5 seconds.
lt::http::TileFetchOptions quick(std::chrono::milliseconds limit = 1500ms) {
    lt::http::TileFetchOptions o;
    o.limit = limit;
    o.first_pause = 50ms;
    o.user_agent = "Lumotrek/9.9.9";
    return o;
}

}  // namespace

// Only the server error is worth asking again, and it stops after three requests. A stall uses up
// the whole limit on its single request, and an oversized tile is given up at once.
TEST(TileFetch, ServerFaultsEndWithinTheLimit) {
    struct Case {
        const char* name;
        FakeTileServer::Mode mode;
        bool closed;
        lt::http::Failure want;
        int requests;  // how often the server was asked (-1: not counted)
    } cases[] = {
        {"server error, tried three times", FakeTileServer::Mode::server_error, false, lt::http::Failure::other, 3},
        {"stalls past the limit", FakeTileServer::Mode::stall, false, lt::http::Failure::timeout, 1},
        {"tile over 16 MiB", FakeTileServer::Mode::huge, false, lt::http::Failure::too_large, 1},
        {"closed port", FakeTileServer::Mode::normal, true, lt::http::Failure::connect, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTileServer server;
        server.set_mode(c.mode);
        // The address is taken while the server is still running, because the closed-port case
        // stops it on the next line and needs the port it had.
        const std::string url = server.base() + "/t/1/0/0.png";
        if (c.closed) server.stop();
        const auto t0 = Clock::now();
        try {
            lt::http::fetch_tile(url, quick());
            ADD_FAILURE() << "no failure";
        } catch (const lt::http::TransportError& e) {
            EXPECT_EQ(e.kind(), c.want) << e.what();
        }
        // Allows the 1.5 second limit plus one second of slack for a busy machine. The limit
        // covers the tile as a whole, not each attempt.
        EXPECT_LT(seconds_since(t0), 2.5);
        if (c.requests >= 0) EXPECT_EQ(server.requests(), c.requests);
        server.stop();
    }
}

TEST(TileFetch, MissingTileIsAnAnswerNotAFailure) {
    FakeTileServer server;
    server.put("/t/1/0/0.png", "PNGDATA", "image/png");
    const auto tile = lt::http::fetch_tile(server.base() + "/t/1/0/0.png", quick());
    EXPECT_EQ(tile.status, 200);
    EXPECT_EQ(tile.body, "PNGDATA");
    EXPECT_EQ(tile.content_type, "image/png");
    EXPECT_EQ(server.last_user_agent(), "Lumotrek/9.9.9");
    // A 404 is asked once: the server has no such tile.
    server.clear_counts();
    // The counts were cleared just before, so the single request counted below belongs to this
    // fetch alone.
    EXPECT_EQ(lt::http::fetch_tile(server.base() + "/t/9/9/9.png", quick()).status, 404);
    EXPECT_EQ(server.requests(), 1);
}

TEST(TileFetch, ServerThatRecoversIsTriedAgain) {
    FakeTileServer server;
    server.put("/t/1/0/0.png", "PNGDATA", "image/png");
    server.set_mode(FakeTileServer::Mode::server_error);
    std::thread heal([&] {
        // The server heals after 80 ms, while the first retry waits 150 ms. The first request
        // should thus meet the error and the second a working server.
        std::this_thread::sleep_for(80ms);
        server.set_mode(FakeTileServer::Mode::normal);
    });
    auto o = quick(3000ms);
    o.first_pause = 150ms;
    const auto tile = lt::http::fetch_tile(server.base() + "/t/1/0/0.png", o);
    // The thread holds a reference to server, so it must have ended before the test leaves this
    // scope.
    heal.join();
    EXPECT_EQ(tile.status, 200);
    EXPECT_GE(server.requests(), 2);
}

TEST(TileFetch, AtMostSixRequestsToOneHostAtOnce) {
    FakeTileServer server;
    for (int i = 0; i < 30; ++i) server.put("/t/5/" + std::to_string(i) + "/0.png", "x", "image/png");
    // Holding each answer for 60 ms makes the requests overlap. Thirty tiles, six at a time, take
    // about five rounds or 300 ms, far below the 10 second limit given to each fetch.
    server.set_delay(60ms);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 30; ++i)
        threads.emplace_back([&, i] {
            if (lt::http::fetch_tile(server.base() + "/t/5/" + std::to_string(i) + "/0.png", quick(10000ms)).status == 200)
                ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 30);
    EXPECT_LE(server.most_at_once(), lt::http::TILE_HOST_CONNECTIONS);
    // The upper bound alone would also hold if the fetches ran strictly one after another, so some
    // overlap is required too.
    EXPECT_GE(server.most_at_once(), 2) << "requests did not overlap at all";
}
