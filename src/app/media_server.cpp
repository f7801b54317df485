#include "app/media_server.h"

#include <deque>
#include <mutex>
#include <utility>

#include "core/logger/logger.h"
#include "core/util/error.h"
#include "core/util/random.h"
#include "core/util/text.h"
#include "platform/http/loopback_server.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// The media lock: guards the registry and the start of the server.
std::mutex media_lock;
// Oldest registration first.
std::deque<std::pair<std::string, fs::path>> registry;
// Created once and never destroyed: request threads may still run while the
// process ends.
http::LoopbackServer* server = nullptr;

// "/media/{token}": exactly two path segments. Anything longer or shorter
// never reaches a file.
void media_route(const http::ServerRequest& req, http::ResponseWriter& out) {
    std::optional<fs::path> file;
    if (req.segments.size() == 2) file = lookup_media(req.segments[1]);
    if (!file) {
        out.send_text(404, "Not Found");
        return;
    }
    http::send_file(req, out, *file, media_content_type(*file));
}

// Every route of the local server; all of them answer only what was
// registered with them.
void install_routes(http::LoopbackServer& s) { s.add_route("media", media_route); }

}  // namespace

std::string new_media_token() {
    std::string token = base64_encode(random_bytes(16));
    while (!token.empty() && token.back() == '=') token.pop_back();
    for (char& c : token) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return token;
}

std::string register_media(const fs::path& file) {
    std::string token = new_media_token();
    std::lock_guard<std::mutex> g(media_lock);
    registry.emplace_back(token, file);
    while (registry.size() > MEDIA_REGISTRY_MAX) registry.pop_front();
    return token;
}

std::optional<fs::path> lookup_media(const std::string& token) {
    std::lock_guard<std::mutex> g(media_lock);
    for (const auto& [t, p] : registry)
        if (t == token) return p;
    return std::nullopt;
}

uint16_t ensure_media_server() {
    std::lock_guard<std::mutex> g(media_lock);
    if (server) return server->port();
    auto s = std::make_unique<http::LoopbackServer>();
    install_routes(*s);
    uint16_t port = s->start();
    server = s.release();
    logger::get_logger("app")->info("Media-HTTP-Server läuft auf 127.0.0.1:{}", port);
    return port;
}

std::string media_content_type(const fs::path& file) {
    std::string p = to_lower(file.string());
    if (ends_with(p, ".mov")) return "video/quicktime";
    if (ends_with(p, ".webm")) return "video/webm";
    // Tour maps are shown through the same server.
    if (ends_with(p, ".png")) return "image/png";
    if (ends_with(p, ".jpg") || ends_with(p, ".jpeg")) return "image/jpeg";
    return "video/mp4";
}

std::string serve_media_url(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) throw Error("Datei nicht gefunden: " + path);
    fs::path resolved = fs::canonical(path);
    uint16_t port = ensure_media_server();
    std::string token = register_media(resolved);
    return "http://127.0.0.1:" + std::to_string(port) + "/media/" + token;
}

}  // namespace lt::app
