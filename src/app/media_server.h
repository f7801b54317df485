#pragma once
// The local media server of the bridge: files the interface wants to play
// inline are registered under random tokens and served from
// http://127.0.0.1:{port}/media/{token} (or /download/{token}/{name} as a
// download for a browser); the user's map and terrain files are
// registered the same way and their tiles served from
// http://127.0.0.1:{port}/tiles/{token}/{z}/{x}/{y}, as are the map sources
// of the network, fetched through the tile cache. Only registered files
// are ever served, and only on the loopback interface. The server starts on
// first use and runs until the process ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/maps/online_sources.h"
#include "core/maps/tile_source.h"

namespace lt::app {

// Registrations kept; older ones are dropped first.
inline constexpr std::size_t MEDIA_REGISTRY_MAX = 50;

// 16 bytes from the system's strong random source in URL-safe Base64
// without padding (22 characters).
std::string new_media_token();

// Registers `file` (already resolved) under a new token, dropping the oldest
// entries beyond MEDIA_REGISTRY_MAX; answers the token.
std::string register_media(const std::filesystem::path& file);
// The file registered under `token`, if any.
std::optional<std::filesystem::path> lookup_media(const std::string& token);

// Starts the server when it is not running yet (under the media lock, so
// only one is ever created) and answers its port. Throws on failure.
uint16_t ensure_media_server();

// "video/quicktime" for .mov, "video/webm" for .webm, "image/png" and
// "image/jpeg" for stills, else "video/mp4".
std::string media_content_type(const std::filesystem::path& file);

// Registers the file at `path` and answers its URL. Throws lt::Error with
// "Datei nicht gefunden: {path}" when it does not exist.
std::string serve_media_url(const std::string& path);

// Registers the regular file at `path` and answers a URL that hands it to a
// browser as a download (/download/{token}/{name}). Throws lt::Error with
// "Datei nicht gefunden: {path}" when there is no such file.
std::string serve_download_url(const std::string& path);
// The Content-Disposition value of such a download: attachment with the
// name as plain ASCII and in RFC 5987 UTF-8 form.
std::string attachment_disposition(const std::string& name);

// Tile files kept registered; older ones are dropped (and closed) first.
inline constexpr std::size_t TILE_REGISTRY_MAX = 50;

// Opens the tile file at `path` for `role` and registers it (a file already
// registered unchanged keeps its token), starting the server if needed.
// Answers the source for the map page, its URL the tile template. Throws
// maps::MapFileError for a file that cannot be used.
maps::TileSource serve_tiles(const std::string& path, maps::TileRole role);
// Registers an opened source of the network under `key` (its address and
// role): the same key keeps its token while its source answers; a source
// that went down is opened anew by `open`. Answers the source for the page.
maps::TileSource serve_remote_tiles(const std::string& key,
                                    const std::function<std::shared_ptr<maps::RemoteTiles>()>& open,
                                    maps::TileRole role);
// The tile file registered under `token`, if any.
std::shared_ptr<const maps::TileService> lookup_tiles(const std::string& token);

}  // namespace lt::app
