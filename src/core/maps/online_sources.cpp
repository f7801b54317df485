/*
 * Makes tiles from the web usable like a local archive, whether the address is a tile template, a
 * TileJSON document or a PMTiles file read by byte ranges. Opening first tries a note kept in the
 * cache and only then asks the network, writing a new note once everything has succeeded. A tile
 * request looks in the cache, then at the failures remembered so far, and last asks the server,
 * storing the answer. Describing an opened source for the map style combines what its entry
 * declares with what opening found out.
 */
#include "core/maps/online_sources.h"

#include <atomic>
#include <mutex>
#include <set>

#include "core/maps/tile_cover.h"

#include "base/hash.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/text.h"
#include "core/maps/pmtiles.h"
#include "platform/http/tile_fetch.h"

namespace lt::maps {

namespace {

// The addresses and credits as the services publish them; the credits are
// what each licence asks to be shown beside the map.
const std::vector<OnlineSource> BUILTIN = {
    {OPENFREEMAP_SOURCE, "OpenFreeMap", TileKind::openmaptiles, "https://tiles.openfreemap.org/planet", 0, 14, 512,
     "© OpenFreeMap © OpenMapTiles © OpenStreetMap contributors",
     "Daten: OpenStreetMap (ODbL 1.0); Schema: OpenMapTiles (CC BY 4.0); Dienst: OpenFreeMap"},
    {TERRARIUM_SOURCE, "AWS Terrain Tiles", TileKind::terrarium,
     "https://s3.amazonaws.com/elevation-tiles-prod/terrarium/{z}/{x}/{y}.png", 0, 15, 256,
     "Terrain Tiles © Mapzen: SRTM, GMTED2010, ETOPO1, NED, EU-DEM, LINZ, ArcticDEM",
     "Mapzen Terrain Tiles (AWS Open Data): Quellen laut ihren Lizenzen, Nennung der Quellen verlangt"},
    {IMAGERY_SOURCE, "EOX Sentinel-2 cloudless", TileKind::raster,
     "https://tiles.maps.eox.at/wmts/1.0.0/s2cloudless-2020_3857/default/g/{z}/{y}/{x}.jpg", 0, 14, 256,
     "Sentinel-2 cloudless – https://s2maps.eu by EOX IT Services GmbH (Contains modified Copernicus Sentinel data "
     "2020)",
     "CC BY-NC-SA 4.0 (nur nicht-kommerzielle Nutzung)"},
};

// Replaces each occurrence of the three placeholders, whatever their order: "{z}/{y}/{x}.jpg" with
// z = 3, x = 4, y = 2 gives "3/2/4.jpg". The search resumes behind the inserted value.
std::string fill_template(const std::string& tpl, int z, uint32_t x, uint32_t y) {
    std::string out = tpl;
    auto put = [&](const std::string& key, const std::string& value) {
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    };
    put("{z}", std::to_string(z));
    put("{x}", std::to_string(x));
    put("{y}", std::to_string(y));
    return out;
}

std::string role_word(TileRole role) { return role == TileRole::terrain ? "Geländequelle" : "Kartenquelle"; }

// "Die Kartenquelle „OpenFreeMap“ (tiles.openfreemap.org)": the start of
// every message about the source.
MsgValue label(const OnlineSource& s, TileRole role) {
    const std::string host = " (" + http::url_host(s.address) + ")";
    const bool terrain = role == TileRole::terrain;
    return MsgValue::forms("Die " + role_word(role) + " „" + s.name + "“" + host,
                           std::string(terrain ? "The terrain source" : "The map source") + " “" + s.name + "”" + host);
}

// What went wrong, for the user.
Msg why(const MsgValue& source, const std::exception& e) {
    // Transport failures get a message for their kind; `other` leaves the switch for the general
    // HTTP message. Exceptions of another type, such as a failed unpacking, end at the last line.
    if (const auto* t = dynamic_cast<const http::TransportError*>(&e)) {
        switch (t->kind()) {
            case http::Failure::timeout: return Msg("map.source_timeout", {{"source", source}});
            case http::Failure::connect: return Msg("map.source_unreachable", {{"source", source}});
            case http::Failure::tls: return Msg("map.source_tls", {{"source", source}});
            case http::Failure::too_large: return Msg("map.source_too_large", {{"source", source}, {"detail", reason_value(e)}});
            case http::Failure::other: break;
        }
        return Msg("map.source_http_error", {{"source", source}, {"detail", reason_value(e)}});
    }
    return Msg("map.source_unusable", {{"source", source}, {"detail", reason_value(e)}});
}

class Remote final : public RemoteTiles {
public:
    Remote(OnlineSource source, TileRole role, RemoteOptions o)
        : source_(std::move(source)), role_(role), o_(std::move(o)), where_(label(source_, role_)),
          key_(cache_key(source_)) {
        path_ = source_.address;
        // Starting values from the source's entry; a TileJSON, a PMTiles header or a restored note
        // may replace them below.
        info_.name = source_.name;
        info_.attribution = source_.attribution;
        info_.minzoom = source_.minzoom;
        info_.maxzoom = source_.maxzoom;
        // Stands outside the try block: an unusable address throws its own message before the
        // cache or the network is touched.
        const AddressKind kind = address_kind(source_.name, source_.address);
        // Opened before: the description kept beside the tiles opens it
        // again without a request, so a cached render runs offline.
        if (o_.cache)
            if (auto note = o_.cache->get_note(key_); note && restore(*note, kind)) return;
        try {
            if (kind == AddressKind::tilejson) open_tilejson();
            if (kind == AddressKind::pmtiles) open_pmtiles_remote();
            if (kind == AddressKind::xyz) template_ = source_.address;
            if (kind == AddressKind::tilejson && !source_.kind && !info_.vector_layers.empty()) {
                // A TileJSON with vector layers says what it is; a regional
                // one need not have a tile at 0/0/0.
                info_.format = TileFormat::mvt;
            } else if (kind != AddressKind::pmtiles && !source_.kind) {
                // Nothing tells what the tiles are but a tile itself.
                auto sample = fetch(info_.minzoom, 0, 0, o_.open_limit);
                // Without a declared kind the source must have the first tile of its lowest zoom,
                // for instance 0/0/0, or opening fails.
                if (!sample)
                    throw MapFileError(Msg("map.source_no_sample", {{"source", where_}, {"tile", std::to_string(info_.minzoom) + "/0/0"}}));
                sample_ = *sample;
                // A format already taken from the TileJSON is kept; the bytes are examined only
                // when none was given.
                if (info_.format == TileFormat::unknown) info_.format = sniff_tile_format(sample_);
                if (info_.format == TileFormat::mvt && info_.vector_layers.empty())
                    info_.vector_layers = mvt_layer_names(sample_);
            } else if (kind != AddressKind::pmtiles) {
                // A declared kind settles the format without looking at a tile: vector schemas are
                // MVT, raster goes by the address, elevation is PNG. The request below only tests
                // that the server answers; a missing tile is no error there.
                info_.format = *source_.kind == TileKind::openmaptiles || *source_.kind == TileKind::protomaps
                                   ? TileFormat::mvt
                                   : (*source_.kind == TileKind::raster ? sniff_from_address() : TileFormat::png);
                // A source that does not answer fails now, not in the frames.
                if (kind == AddressKind::xyz) fetch(info_.minzoom, 0, 0, o_.open_limit);
            }
        } catch (const MapFileError&) {
            // These already carry a message about the source, so they pass unchanged; everything
            // else is put into words by why().
            throw;
        } catch (const std::exception& e) {
            throw MapFileError(why(where_, e));
        }
        // The credit from the source's entry takes precedence over one the service sent, and is
        // set before the note is written so that the note holds it too.
        if (!source_.attribution.empty()) info_.attribution = source_.attribution;
        // Comes last, so that only a source that opened completely leaves a note. It also replaces
        // a note that could not be restored.
        if (o_.cache) o_.cache->put_note(key_, note().dump());
    }

    const OnlineSource& online() const override { return source_; }
    std::string fault() const override {
        std::lock_guard g(mu_);
        return fault_;
    }
    int fetched() const override { return fetched_; }
    int cache_hits() const override { return hits_; }

    std::optional<std::string> tile(int z, uint32_t x, uint32_t y) override {
        if (!valid_tile_address(z, x, y) || z < info_.minzoom || z > info_.maxzoom) return std::nullopt;
        if (o_.cache)
            if (auto hit = o_.cache->get(key_, z, x, y)) {
                // Also counts tiles cached as absent, since they save a request just the same.
                ++hits_;
                // Kept empty: the server has no such tile.
                if (hit->empty()) return std::nullopt;
                return hit;
            }
        const TileKey at{z, x, y};
        {
            // Checked after the cache, so stored tiles are still served once the source counts as
            // down. Nothing clears fault_ again: from then on this object makes no more tile
            // requests.
            std::lock_guard g(mu_);
            if (!fault_.empty() || failed_.count(at)) return std::nullopt;
        }
        std::optional<std::string> bytes;
        try {
            // Runs without mu_, so a slow server does not block other callers; the lock is taken
            // again only to record a failure.
            bytes = fetch(z, x, y, o_.tile_limit);
            // Any answer ends the series, even one saying that the tile does not exist.
            failures_in_row_ = 0;
        } catch (const std::exception& e) {
            const std::string text = why(where_, e).de();
            logger::get_logger("maps")->warn("Kachel {}/{}/{} fehlt: {}", z, x, y, text);
            std::lock_guard g(mu_);
            // Asked again (the page after the prefetch), it stays empty
            // without another wait.
            failed_.insert(at);
            // With down_after at 3, two failures, a success and two more failures leave the source
            // in use; three in a row set the fault. The first text is kept.
            if (++failures_in_row_ >= o_.down_after && fault_.empty()) fault_ = text;
            return std::nullopt;
        }
        ++fetched_;
        // A tile the server has not is kept as an empty file, so the next
        // render need not ask again.
        if (o_.cache) o_.cache->put(key_, z, x, y, bytes ? *bytes : std::string());
        if (!bytes) return std::nullopt;
        return bytes;
    }

private:
    // Used for declared raster sources, where no tile has been examined. An address ending in
    // "{x}.JPG" gives JPEG because case is ignored; without a known ending PNG is assumed.
    TileFormat sniff_from_address() const {
        const std::string a = to_lower(source_.address);
        if (a.find(".jpg") != std::string::npos || a.find(".jpeg") != std::string::npos) return TileFormat::jpeg;
        if (a.find(".webp") != std::string::npos) return TileFormat::webp;
        return TileFormat::png;
    }

    http::TileFetchOptions fetch_options(std::chrono::milliseconds limit) const {
        // Opening is recognised below only by the value of its limit, so a tile_limit equal to
        // open_limit would bring the cap of two attempts to ordinary tiles as well.
        http::TileFetchOptions f;
        f.limit = limit;
        // Opening has its own short limit: one more try, not a series.
        f.attempts = limit == o_.open_limit ? std::min(o_.attempts, 2) : o_.attempts;
        f.first_pause = o_.first_pause;
        f.user_agent = o_.user_agent;
        return f;
    }

    // The tile's bytes (unpacked), none for a tile the server has not.
    std::optional<std::string> fetch(int z, uint32_t x, uint32_t y, std::chrono::milliseconds limit) {
        // The PMTiles reader makes its own range requests with the options fixed in open_pm, so
        // `limit` has no effect on this path.
        if (pm_) return pm_->tile(z, x, y);
        http::FetchedTile t = http::fetch_tile(fill_template(template_, z, x, y), fetch_options(limit));
        // These are answers, not failures: tile() stores the none as an empty entry, whereas an
        // exception is only remembered in failed_.
        if (t.status == 404 || t.status == 204 || t.body.empty()) return std::nullopt;
        return inflate_if_compressed(t.body, http::MAX_FETCHED_TILE_BYTES);
    }

    void open_tilejson() {
        http::FetchedTile t = http::fetch_tile(source_.address, fetch_options(o_.open_limit));
        if (t.status != 200)
            throw MapFileError(Msg("map.source_no_tilejson", {{"source", where_}, {"status", std::to_string(t.status)}}));
        // Parsing without exceptions yields a discarded value for broken text; that is no object
        // either, so both cases get the same message.
        Json doc = Json::parse(t.body, nullptr, false);
        if (!doc.is_object()) throw MapFileError(Msg("map.source_tilejson_not_json", {{"source", where_}}));
        if (!doc.contains("tiles") || !doc["tiles"].is_array() || doc["tiles"].empty() || !doc["tiles"][0].is_string())
            throw MapFileError(Msg("map.source_tilejson_no_tiles", {{"source", where_}}));
        template_ = doc["tiles"][0].get<std::string>();
        // Only the first tile address is used. It must be absolute and hold all three
        // placeholders, otherwise different tiles would share one address.
        if (!is_web_address(template_) || template_.find("{z}") == std::string::npos ||
            template_.find("{x}") == std::string::npos || template_.find("{y}") == std::string::npos)
            throw MapFileError(Msg("map.source_tilejson_bad_tiles", {{"source", where_}}));
        apply_metadata(info_, doc);
        if (doc.contains("minzoom") && doc["minzoom"].is_number_integer()) info_.minzoom = doc["minzoom"];
        if (doc.contains("maxzoom") && doc["maxzoom"].is_number_integer()) info_.maxzoom = doc["maxzoom"];
        // The lower end goes first because it bounds the upper one: std::clamp needs its low limit
        // to be no greater than its high one.
        info_.minzoom = std::clamp(info_.minzoom, 0, MAX_TILE_ZOOM);
        info_.maxzoom = std::clamp(info_.maxzoom, info_.minzoom, MAX_TILE_ZOOM);
        if (doc.contains("bounds") && doc["bounds"].is_array() && doc["bounds"].size() == 4) {
            LonLatBounds b{};
            bool ok = true;
            for (int i = 0; i < 4; ++i) {
                if (!doc["bounds"][i].is_number()) ok = false;
                else b[i] = doc["bounds"][i];
            }
            // Bounds that are not numeric or not in order are ignored instead of failing the
            // source.
            if (ok && b[0] < b[2] && b[1] < b[3]) info_.bounds = b;
        }
    }

    void open_pmtiles_remote() {
        // The header and, in every writer we know, the root directory sit in
        // the first 16 KiB: one request opens the archive.
        const uint64_t FIRST = std::max<uint64_t>(o_.pmtiles_first_bytes, PMTILES_HEADER_BYTES);
        auto opts = fetch_options(o_.open_limit);
        // Both ends of a byte range are inclusive, hence the minus one: 16384 bytes are
        // "bytes=0-16383".
        opts.headers = {{"Range", "bytes=0-" + std::to_string(FIRST - 1)}};
        http::FetchedTile t = http::fetch_tile(source_.address, opts);
        if (t.status != 200 && t.status != 206)
            throw MapFileError(Msg("map.source_no_pmtiles", {{"source", where_}, {"status", std::to_string(t.status)}}));
        // Status 200 means the server ignored the range and sent the whole file, so the body's
        // length is the size. With 206 the total follows the slash: "bytes 0-16383/5000000" gives
        // 5000000, and "*" means the server does not know it.
        uint64_t size = t.body.size();
        if (t.status == 206) {
            const auto slash = t.content_range.rfind('/');
            if (slash == std::string::npos || t.content_range.substr(slash + 1) == "*")
                throw MapFileError(Msg("map.source_pmtiles_no_size", {{"source", where_}}));
            try {
                size = std::stoull(t.content_range.substr(slash + 1));
            } catch (...) {
                throw MapFileError(Msg("map.source_pmtiles_no_size", {{"source", where_}}));
            }
        }
        // Checked before the reader sees the bytes, so a web page sent with status 200 is reported
        // as not being PMTiles.
        if (t.body.size() < 7 || t.body.compare(0, 7, "PMTiles") != 0)
            throw MapFileError(Msg("map.source_not_pmtiles", {{"source", where_}}));
        open_pm(std::move(t.body), size);
    }

    // Shared by fresh opening and restore(), which passes the stored first bytes so that reads
    // within them need no request.
    void open_pm(std::string first_bytes, uint64_t size) {
        pm_size_ = size;
        // The reader below and note() both need these bytes, so they share one unchanging copy.
        auto prefix = std::make_shared<const std::string>(std::move(first_bytes));
        pm_prefix_ = prefix;
        const std::string address = source_.address;
        const http::TileFetchOptions tile_opts = fetch_options(o_.tile_limit);
        auto read = [prefix, address, tile_opts](uint64_t offset, uint64_t length) -> std::string {
            // With a prefix of 16384 bytes, 500 bytes at offset 127 come from memory; 500 at
            // offset 16000 would end at 16500 and are requested as a whole.
            if (offset + length <= prefix->size()) return prefix->substr(offset, length);
            auto o = tile_opts;
            o.headers = {{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)}};
            http::FetchedTile part = http::fetch_tile(address, o);
            // Only a 206 of the exact length will do: a 200 would carry the file from its start,
            // and those bytes would be taken for the ones at `offset`.
            if (part.status != 206 || part.body.size() != length)
                throw Error(Msg("map.range_request_failed", {{"status", std::to_string(part.status)}}));
            return part.body;
        };
        pm_ = open_pmtiles_ranges(address, where_, size, read);
        // The next line replaces info_ entirely, so the credit is saved first and put back if the
        // archive has none.
        const std::string attribution = info_.attribution;
        info_ = pm_->info();
        if (info_.attribution.empty()) info_.attribution = attribution;
        sample_ = pm_->sample_tile();
    }

    // Holds what restore() needs to rebuild the source without a request. Tile and archive bytes
    // are Base64 because JSON strings cannot carry arbitrary binary data.
    Json note() const {
        Json bounds = nullptr;
        if (info_.bounds) bounds = {(*info_.bounds)[0], (*info_.bounds)[1], (*info_.bounds)[2], (*info_.bounds)[3]};
        Json n = {{"address", source_.address},
                  {"template", template_},
                  {"format", tile_format_name(info_.format)},
                  {"minzoom", info_.minzoom},
                  {"maxzoom", info_.maxzoom},
                  {"bounds", bounds},
                  {"vector_layers", info_.vector_layers},
                  {"encoding", info_.encoding},
                  {"attribution", info_.attribution},
                  {"sample", base64_encode(sample_)}};
        if (pm_) {
            n["pmtiles_size"] = pm_size_;
            n["pmtiles_prefix"] = base64_encode(*pm_prefix_);
        }
        return n;
    }

    bool restore(const std::string& text, AddressKind kind) {
        try {
            const Json n = Json::parse(text);
            // The cache key contains only part of the address's hash, so the full address is
            // compared before the note is believed.
            if (n.value("address", "") != source_.address) return false;
            if (kind == AddressKind::pmtiles) {
                // Everything else about a PMTiles source is read again from its stored first
                // bytes.
                open_pm(base64_decode(n.at("pmtiles_prefix").get<std::string>()), n.at("pmtiles_size").get<uint64_t>());
                return true;
            }
            template_ = n.at("template").get<std::string>();
            info_.format = tile_format_from_name(n.value("format", ""));
            // A field read with at() is required: if it is missing, the exception makes the note
            // count as damaged. Those read with value() have a default.
            info_.minzoom = n.at("minzoom");
            info_.maxzoom = n.at("maxzoom");
            if (n["bounds"].is_array() && n["bounds"].size() == 4)
                info_.bounds = LonLatBounds{n["bounds"][0], n["bounds"][1], n["bounds"][2], n["bounds"][3]};
            info_.vector_layers = n.value("vector_layers", std::vector<std::string>{});
            info_.encoding = n.value("encoding", "");
            info_.attribution = n.value("attribution", "");
            sample_ = base64_decode(n.value("sample", ""));
            // Without a template no tile address could be built, so such a note does not count.
            return !template_.empty();
        } catch (const std::exception&) {
            return false;  // a damaged note: opened afresh
        }
    }

    // Members are initialised in the order declared here: source_ and role_ must stay ahead of
    // where_ and key_, which are computed from them.
    OnlineSource source_;
    TileRole role_;
    uint64_t pm_size_ = 0;
    std::shared_ptr<const std::string> pm_prefix_;
    RemoteOptions o_;
    MsgValue where_;
    std::string key_;
    std::string template_;
    std::unique_ptr<TileArchive> pm_;
    // Guards fault_ and failed_; the counters are atomic and are read without it.
    mutable std::mutex mu_;
    std::string fault_;
    std::atomic<int> failures_in_row_{0};
    // Kept in memory only, never in the cache, so a newly opened source asks for these tiles
    // again.
    std::set<TileKey> failed_;
    std::atomic<int> fetched_{0};
    std::atomic<int> hits_{0};
};

}  // namespace

const std::vector<OnlineSource>& builtin_sources() { return BUILTIN; }

// The reference points into the constant list and stays valid while the program runs.
const OnlineSource& builtin_source(const std::string& id) {
    for (const auto& s : BUILTIN)
        if (s.id == id) return s;
    throw Error(Msg("map.unknown_source", {{"id", id}}));
}

bool is_web_address(const std::string& text) {
    const std::string t = to_lower(text.substr(0, 8));
    return starts_with(t, "http://") || starts_with(t, "https://");
}

AddressKind address_kind(const std::string& name, const std::string& address) {
    if (!is_web_address(address))
        throw MapFileError(Msg("map.source_not_web", {{"name", name}, {"address", address}}));
    std::string path = to_lower(address);
    // Query and fragment are cut off before the ending is tested, so "world.PMTiles?v=2" is still
    // a PMTiles file.
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (ends_with(path, ".pmtiles")) return AddressKind::pmtiles;
    const bool z = address.find("{z}") != std::string::npos, x = address.find("{x}") != std::string::npos,
               y = address.find("{y}") != std::string::npos;
    if (z && x && y) return AddressKind::xyz;
    // An address with only "{z}" and "{x}" is refused, as is one with other braces alone.
    // Placeholders are case-sensitive, so "{Z}" does not count as one. Without any brace the
    // address is taken for a TileJSON.
    if (z || x || y || address.find('{') != std::string::npos)
        throw MapFileError(Msg("map.source_template_incomplete", {{"name", name}, {"address", address}}));
    return AddressKind::tilejson;
}

std::shared_ptr<RemoteTiles> open_remote_tiles(const OnlineSource& source, TileRole role, const RemoteOptions& o) {
    return std::make_shared<Remote>(source, role, o);
}

TileSource describe_remote(RemoteTiles& tiles, TileRole role) {
    const OnlineSource& src = tiles.online();
    const TileSetInfo& info = tiles.info();
    // The declared kind is used only if nothing contradicts it. A map whose sample is not MVT, or
    // a source without a kind or known format, is described from its tiles instead.
    if (!src.kind || info.format == TileFormat::unknown || (!tiles.sample_tile().empty() && role == TileRole::map &&
                                                            info.format != TileFormat::mvt)) {
        TileSource s = describe_tiles(tiles, role);
        if (s.attribution.empty()) s.attribution = src.attribution;
        return s;
    }
    TileSource s;
    s.kind = *src.kind;
    s.format = info.format;
    s.minzoom = info.minzoom;
    s.maxzoom = info.maxzoom;
    s.bounds = info.bounds;
    s.tile_size = src.tile_size;
    s.attribution = info.attribution.empty() ? src.attribution : info.attribution;
    return s;
}

// Other characters become "_", so "my map/1" turns into "my_map_1-" and ten hash digits. Because
// the hash is taken from the address, a source whose address changes gets a new key and does not
// pick up tiles of the old one.
std::string cache_key(const OnlineSource& source) {
    std::string id;
    for (char c : source.id) id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return id + "-" + sha1_hex(source.address).substr(0, 10);
}

}  // namespace lt::maps
