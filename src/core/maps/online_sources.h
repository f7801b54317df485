#pragma once
// Map, terrain and imagery sources on the network that need no account:
// the built-in table and the user's own addresses (an XYZ template, a
// TileJSON address or a remote .pmtiles file). The map page never talks to
// them: their tiles come through the local tile server, which takes them
// from the disk cache or fetches them here.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/maps/tile_archive.h"
#include "core/maps/tile_cache.h"
#include "core/maps/tile_source.h"

namespace lt::maps {

enum class AddressKind { xyz, tilejson, pmtiles };

struct OnlineSource {
    std::string id;    // built-in id, or "user-map" / "user-terrain"
    std::string name;  // shown in messages
    std::optional<TileKind> kind;  // none: learnt from the tiles
    std::string address;
    int minzoom = 0;
    int maxzoom = 14;
    int tile_size = 256;
    std::string attribution;
    std::string licence;
};

// Ids of the built-in sources.
inline constexpr const char* OPENFREEMAP_SOURCE = "openfreemap";
inline constexpr const char* TERRARIUM_SOURCE = "aws-terrarium";
inline constexpr const char* IMAGERY_SOURCE = "eox-s2cloudless";

const std::vector<OnlineSource>& builtin_sources();
// Throws lt::Error for an unknown id.
const OnlineSource& builtin_source(const std::string& id);

// True for an http:// or https:// address.
bool is_web_address(const std::string& text);
// What the address is: ends in .pmtiles → remote PMTiles; holds {z}, {x}
// and {y} → XYZ; else TileJSON. Throws MapFileError (naming `name`) for an
// address that is not http(s) and for a template missing {z}, {x} or {y}.
AddressKind address_kind(const std::string& name, const std::string& address);

struct RemoteOptions {
    TileCache* cache = nullptr;    // none: every tile from the network
    std::string user_agent = "Lumotrek";
    // How long opening the source may take (TileJSON, PMTiles header, the
    // sample tile).
    std::chrono::milliseconds open_limit{5000};
    std::chrono::milliseconds tile_limit{20000};
    int attempts = 3;
    std::chrono::milliseconds first_pause{400};
    // This many tiles in a row that fail for the connection (not a 404)
    // mark the source as down: later tiles fail at once.
    int down_after = 4;
    // A remote PMTiles file is opened with one request for its first this
    // many bytes (header and, in every writer we know, the root directory).
    uint64_t pmtiles_first_bytes = 16384;
};

// A source opened: the tiles of one address through the cache, as a tile
// archive the local tile server can register like a file. Its fault() is
// the German message once the source is down.
class RemoteTiles : public TileArchive {
public:
    virtual const OnlineSource& online() const = 0;
    // "" while the source answers.
    virtual std::string fault() const = 0;
    // Tiles fetched from the network and served from the cache so far.
    virtual int fetched() const = 0;
    virtual int cache_hits() const = 0;
};

// Opens the source: reads its TileJSON or PMTiles header, or one sample
// tile of an XYZ source whose kind is not known, within open_limit. Throws
// MapFileError with a German message naming the source when it cannot be
// reached or answers something unusable.
std::shared_ptr<RemoteTiles> open_remote_tiles(const OnlineSource& source, TileRole role, const RemoteOptions& options);

// The page's description of the opened source (its URL left empty).
TileSource describe_remote(RemoteTiles& tiles, TileRole role);

// The cache's folder name for a source: its id and a short hash of its
// address, so a changed address never reads another's tiles.
std::string cache_key(const OnlineSource& source);

}  // namespace lt::maps
