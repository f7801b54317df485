#pragma once
// Fetching map tiles from a tile server: what the map page must never do
// itself. Each thread keeps its own connection open between tiles
// (keep-alive), at most TILE_HOST_CONNECTIONS requests go to one host at
// once however many threads ask, a failed request is tried again after a
// growing pause, and one tile never takes longer than its limit in all.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/http/http_client.h"

namespace lt::http {

inline constexpr int TILE_HOST_CONNECTIONS = 6;
inline constexpr std::size_t MAX_FETCHED_TILE_BYTES = 16u << 20;

struct TileFetchOptions {
    // Whole time for the tile, all attempts and pauses included.
    std::chrono::milliseconds limit{20000};
    int attempts = 3;
    std::chrono::milliseconds first_pause{400};
    std::string user_agent = "Lumotrek";
    // Extra request headers ("Range: bytes=0-99").
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t max_bytes = MAX_FETCHED_TILE_BYTES;
    // Every HTTP status is answered with its body, none tried again: for a
    // server whose error answers say why (our own tile server).
    bool any_status = false;
};

struct FetchedTile {
    long status = 0;     // 200/206 with a body; 204/404: the server has no such tile
    std::string body;
    std::string content_type;
    std::string content_range;  // "bytes 0-99/1234" of a range answer
};

// GET of one tile. Answers a status of 200, 204, 206 or 404 (404 and 204
// are not tried again: the server simply has no such tile). Throws
// TransportError after the last attempt: no connection, the time limit,
// too large, or any other HTTP status (kind `other`, message "HTTP 500").
FetchedTile fetch_tile(const std::string& url, const TileFetchOptions& options = {});

// "host:port" of a URL, lower-cased; "" when it has none.
std::string url_host(const std::string& url);

// Requests to `host` under way right now (tests of the per-host limit).
int requests_in_flight(const std::string& host);

}  // namespace lt::http
