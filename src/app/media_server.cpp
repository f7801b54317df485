#include "app/media_server.h"

#include <cctype>
#include <deque>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "base/error.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/http/loopback_server.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// The media lock: guards both registries and the start of the server.
std::mutex media_lock;
// Oldest registration first.
std::deque<std::pair<std::string, fs::path>> registry;

struct TileEntry {
    std::string token;
    fs::path path;
    maps::TileRole role;
    // Size and modification time when opened: a changed file is opened anew.
    std::pair<uintmax_t, fs::file_time_type> stamp;
    std::shared_ptr<const maps::TileService> service;
};
std::deque<TileEntry> tile_registry;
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

// "/download/{token}/{name}": the registered file as an attachment, so a
// browser saves it instead of showing it. The name in the address is only
// what the browser shows; the token alone chooses the file.
void download_route(const http::ServerRequest& req, http::ResponseWriter& out) {
    std::optional<fs::path> file;
    if (req.segments.size() == 3) file = lookup_media(req.segments[1]);
    if (!file) {
        out.send_text(404, "Not Found");
        return;
    }
    http::send_file(req, out, *file, "application/octet-stream",
                    {{"Content-Disposition", attachment_disposition(file->filename().string())}});
}

// "/tiles/{token}/{z}/{x}/{y}". A request for a tile the file does not have
// (outside its zoom range or bounds included) gets the empty stand-in, so
// the map never waits for it; a malformed address is not a tile at all.
void tiles_route(const http::ServerRequest& req, http::ResponseWriter& out) {
    std::shared_ptr<const maps::TileService> service;
    std::optional<maps::TileAddress> at;
    if (req.segments.size() == 5) {
        service = lookup_tiles(req.segments[1]);
        at = maps::parse_tile_address(req.segments[2], req.segments[3], req.segments[4]);
    }
    if (!service || !at) {
        out.send_text(404, "Not Found");
        return;
    }
    maps::TileAnswer tile = service->answer(*at);
    // A source of the network that went down says so: the render's
    // prefetch stops with the message instead of drawing an empty map.
    if (!tile.found)
        if (const auto* remote = dynamic_cast<const maps::RemoteTiles*>(&service->archive())) {
            if (std::string fault = remote->fault(); !fault.empty()) {
                out.send_text(503, fault);
                return;
            }
        }
    // The map page is a file:// document: its tile requests are cross-origin.
    if (!out.send_head(200, {{"Content-Type", tile.content_type},
                             {"Content-Length", std::to_string(tile.body.size())},
                             {"Access-Control-Allow-Origin", "*"},
                             {"Cache-Control", "private, max-age=3600"}}))
        return;
    out.send_body(tile.body);
}

// "/glyphs/{fontstack}/{range}.pbf": our maps' pages make every glyph
// from the machine's fonts, yet the library wants an address for them in
// the style. Should it ask all the same, an empty range (no glyphs) is the
// answer, never a font from elsewhere.
void glyphs_route(const http::ServerRequest& req, http::ResponseWriter& out) {
    if (req.segments.size() != 3 || !ends_with(req.segments[2], ".pbf")) {
        out.send_text(404, "Not Found");
        return;
    }
    out.send_head(200, {{"Content-Type", "application/x-protobuf"},
                        {"Content-Length", "0"},
                        {"Access-Control-Allow-Origin", "*"}});
}

// Every route of the local server; all of them answer only what was
// registered with them.
void install_routes(http::LoopbackServer& s) {
    s.add_route("media", media_route);
    s.add_route("download", download_route);
    s.add_route("tiles", tiles_route);
    s.add_route("glyphs", glyphs_route);
}

std::pair<uintmax_t, fs::file_time_type> file_stamp(const fs::path& p) {
    std::error_code ec;
    return {fs::file_size(p, ec), fs::last_write_time(p, ec)};
}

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

maps::TileSource serve_tiles(const std::string& path, maps::TileRole role) {
    const char* what = role == maps::TileRole::terrain ? "Geländedatei" : "Kartendatei";
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) throw maps::MapFileError(Msg("map.file_missing", {{"what", maps::archive_label(what, path)}}));
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) throw maps::MapFileError(Msg("map.file_not_opened", {{"what", maps::archive_label(what, path)}}));
    const uint16_t port = ensure_media_server();
    auto url_of = [&](const std::string& token) {
        return "http://127.0.0.1:" + std::to_string(port) + "/tiles/" + token + "/{z}/{x}/{y}";
    };
    const auto stamp = file_stamp(resolved);
    {
        std::lock_guard<std::mutex> g(media_lock);
        for (auto it = tile_registry.begin(); it != tile_registry.end(); ++it) {
            if (it->path != resolved || it->role != role || it->stamp != stamp) continue;
            TileEntry e = std::move(*it);
            tile_registry.erase(it);
            tile_registry.push_back(std::move(e));
            maps::TileSource src = tile_registry.back().service->source();
            src.url = url_of(tile_registry.back().token);
            return src;
        }
    }
    // Opening reads and checks the file: outside the lock.
    std::shared_ptr<maps::TileArchive> archive = maps::open_tile_archive(resolved, what);
    maps::TileSource src = maps::describe_tiles(*archive, role);
    auto service = std::make_shared<const maps::TileService>(archive, src);
    const std::string token = new_media_token();
    src.url = url_of(token);
    std::lock_guard<std::mutex> g(media_lock);
    tile_registry.push_back(TileEntry{token, resolved, role, stamp, std::move(service)});
    while (tile_registry.size() > TILE_REGISTRY_MAX) tile_registry.pop_front();
    return src;
}

maps::TileSource serve_remote_tiles(const std::string& key,
                                    const std::function<std::shared_ptr<maps::RemoteTiles>()>& open,
                                    maps::TileRole role) {
    const uint16_t port = ensure_media_server();
    auto url_of = [&](const std::string& token) {
        return "http://127.0.0.1:" + std::to_string(port) + "/tiles/" + token + "/{z}/{x}/{y}";
    };
    const fs::path id = "remote:" + key;
    {
        std::lock_guard<std::mutex> g(media_lock);
        for (auto it = tile_registry.begin(); it != tile_registry.end(); ++it) {
            if (it->path != id || it->role != role) continue;
            const auto* remote = dynamic_cast<const maps::RemoteTiles*>(&it->service->archive());
            if (remote && !remote->fault().empty()) {
                tile_registry.erase(it);
                break;
            }
            maps::TileSource src = it->service->source();
            src.url = url_of(it->token);
            return src;
        }
    }
    std::shared_ptr<maps::RemoteTiles> tiles = open();
    maps::TileSource src = maps::describe_remote(*tiles, role);
    src.remote = true;
    auto service = std::make_shared<const maps::TileService>(tiles, src);
    const std::string token = new_media_token();
    src.url = url_of(token);
    std::lock_guard<std::mutex> g(media_lock);
    tile_registry.push_back(TileEntry{token, id, role, {}, std::move(service)});
    while (tile_registry.size() > TILE_REGISTRY_MAX) tile_registry.pop_front();
    return src;
}

std::shared_ptr<const maps::TileService> lookup_tiles(const std::string& token) {
    std::lock_guard<std::mutex> g(media_lock);
    for (const auto& e : tile_registry)
        if (e.token == token) return e.service;
    return nullptr;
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

std::string attachment_disposition(const std::string& name) {
    // The plain form for old clients: ASCII letters, digits and a few
    // marks, anything else as "_"; the UTF-8 form (RFC 5987) for the rest.
    std::string plain, encoded;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        const bool safe = std::isalnum(c) || c == '.' || c == '-' || c == '_';
        plain += safe || c == ' ' ? static_cast<char>(c) : '_';
        if (safe) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    if (plain.empty()) plain = "download";
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

std::string serve_download_url(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) throw Error(Msg("frame.file_not_found", {{"path", path}}));
    const fs::path resolved = fs::canonical(path);
    const uint16_t port = ensure_media_server();
    const std::string token = register_media(resolved);
    std::string name;
    for (unsigned char c : resolved.filename().string()) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') name += static_cast<char>(c);
        else name += '_';
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/download/" + token + "/" + name;
}

std::string serve_media_url(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) throw Error(Msg("frame.file_not_found", {{"path", path}}));
    fs::path resolved = fs::canonical(path);
    uint16_t port = ensure_media_server();
    std::string token = register_media(resolved);
    return "http://127.0.0.1:" + std::to_string(port) + "/media/" + token;
}

}  // namespace lt::app
