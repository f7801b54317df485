#pragma once
// The studio in an ordinary web browser (`lumotrek ui --browser`): the
// interface page and the bridge served on the loopback interface. The page
// gets a bridge object of the same name and shape as in the desktop window,
// whose methods POST their arguments to the server; the server answers them
// from the same method table, each connection on a thread of its own, so
// slow clients hold up nobody; a request head must arrive within
// `head_deadline`, so they cannot gather either.
//
// Everything lives below a random per-run secret path
// (http://127.0.0.1:PORT/SECRET/), and every request must name this server
// in Host (and, when sent, Origin), so other sites in the same browser and
// DNS-rebinding pages can neither read the page nor call the bridge.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api.h"

namespace lt::app {

// The page's global that carries `api`, as in the desktop window.
inline constexpr const char* BRIDGE_OBJECT = "lumotrek";
// Largest request body taken (the biggest are dropped files as Base64).
inline constexpr std::size_t UI_MAX_BODY_BYTES = 512u * 1024u * 1024u;

struct UiServerOptions {
    uint16_t port = 0;  // 0: the system picks a free one
    std::filesystem::path ui_dir;
    // The map library's dist folder, served below lib/mapbox-gl/ for the
    // live view pages.
    std::filesystem::path map_library_dir;
    // A browser sends its request head at once; a client that trickles it
    // in is dropped after this.
    std::chrono::milliseconds head_deadline{10000};
};

class UiServer {
public:
    UiServer(Api& api, UiServerOptions options);
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    // Binds 127.0.0.1 and starts serving on a thread of its own; answers the
    // port. Throws lt::Error when the port cannot be bound.
    uint16_t start();
    // http://127.0.0.1:PORT/SECRET/
    std::string url() const;
    // Stops serving; calls in flight finish first.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// --- request rules, exposed for tests ---

// Host names this server: 127.0.0.1 or localhost with exactly `port`.
bool ui_host_allowed(const std::string& host, uint16_t port);
// Origin is absent, or this server's own origin (http, loopback, `port`).
bool ui_origin_allowed(const std::string& origin, uint16_t port);
// The file below `root` a request path names (its segments after the
// secret), or nullopt for anything that leaves `root`, a hidden segment,
// or a path that is not a regular file.
std::optional<std::filesystem::path> ui_file(const std::filesystem::path& root, const std::string& relative);
// Content type by extension (text types with charset=utf-8).
std::string ui_content_type(const std::filesystem::path& file);
// The bridge object's script for a page whose calls go to `api_base`
// (ending in "/", the method name appended).
std::string http_bridge_script(const std::string& api_base, const std::vector<std::string>& methods);
// `html` with `script` as the first thing in its head (or at its start).
std::string inject_head_script(const std::string& html, const std::string& script);

}  // namespace lt::app
