#include "core/maps/tile_source.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "platform/imaging/imaging.h"

namespace lt::maps {

namespace {

// Rewords the imaging library's unreadable-image error as a tile error with the same reason;
// errors with another message id pass through unchanged.
imaging::Pixels decode_image(std::string_view bytes) {
    if (bytes.empty()) throw Error(Msg("map.empty_tile"));
    try {
        return imaging::decode(bytes);
    } catch (const Error& e) {
        if (e.message_id() != "render.image_unreadable") throw;
        for (const auto& [name, value] : e.message_args())
            if (name == "reason") throw Error(Msg("map.tile_unreadable", {{"reason", value}}));
        // Reached when the error carries no reason argument: the original goes on as it was.
        throw;
    }
}

// The mean of band 0 (red), 0..255.
double red_mean(const imaging::Pixels& img) {
    double sum = 0;
    const unsigned char* p = img.data.get();
    // Stepping by the band count lands on the first band of each pixel, whether the tile has alpha
    // or not.
    for (size_t i = 0; i < img.size(); i += img.bands) sum += p[i];
    return img.empty() ? 0.0 : sum / (static_cast<double>(img.width) * img.height);
}

bool has(const std::vector<std::string>& layers, const char* name) {
    return std::find(layers.begin(), layers.end(), name) != layers.end();
}

// Names at most eight layers for an error message; nine layers give eight names and an ellipsis.
std::string layer_list(const std::vector<std::string>& layers) {
    std::string out;
    for (size_t i = 0; i < layers.size() && i < 8; ++i) out += (i ? ", " : "") + layers[i];
    if (layers.size() > 8) out += ", …";
    return out.empty() ? "keine" : out;
}

std::string content_type_of(TileFormat f) {
    switch (f) {
        case TileFormat::mvt: return "application/x-protobuf";
        case TileFormat::png: return "image/png";
        case TileFormat::jpeg: return "image/jpeg";
        case TileFormat::webp: return "image/webp";
        default: return "application/octet-stream";
    }
}

// Decimal digits only, no sign, no leading blanks; at most 10 of them.
std::optional<uint64_t> digits(std::string_view s) {
    // Ten digits reach 9,999,999,999, which fits 64 bits but not 32, so callers must check the
    // range before narrowing.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

std::string tile_kind_name(TileKind k) {
    switch (k) {
        case TileKind::raster: return "raster";
        case TileKind::protomaps: return "protomaps";
        case TileKind::openmaptiles: return "openmaptiles";
        case TileKind::terrarium: return "terrarium";
        case TileKind::terrain_rgb: return "terrain-rgb";
    }
    return "raster";
}

std::optional<TileKind> vector_schema(const std::vector<std::string>& layers) {
    // Protomaps is tested first, so a set with "earth" counts as Protomaps even if it also has
    // "water" and "boundary". Layers both schemas may share do not decide alone: "water" with
    // "roads" gives none.
    if (has(layers, "earth") || (has(layers, "roads") && has(layers, "places"))) return TileKind::protomaps;
    if (has(layers, "transportation") || has(layers, "landcover") || has(layers, "waterway") ||
        (has(layers, "water") && has(layers, "boundary")))
        return TileKind::openmaptiles;
    return std::nullopt;
}

TileKind terrain_encoding(std::string_view encoding, std::string_view sample_tile) {
    const std::string e = to_lower(encoding);
    if (e == "terrarium") return TileKind::terrarium;
    if (e == "mapbox" || e == "terrain-rgb" || e == "terrainrgb" || e == "mapbox-terrain-rgb")
        return TileKind::terrain_rgb;
    // Red carries the top bits: about 128 at sea level in Terrarium, at most
    // 2 anywhere on earth in Terrain-RGB.
    const double red = red_mean(decode_image(sample_tile));
    // The threshold lies far from real values on both sides: red 40 would mean 40 * 256 - 32768 =
    // -22528 m in Terrarium and over 250 km in Terrain-RGB.
    return red >= 40.0 ? TileKind::terrarium : TileKind::terrain_rgb;
}

TileSource describe_tiles(TileArchive& archive, TileRole role) {
    const TileSetInfo& info = archive.info();
    const MsgValue where =
        archive_label(role == TileRole::terrain ? "Geländedatei" : "Kartendatei", archive.path());
    TileSource s;
    s.format = info.format;
    s.minzoom = info.minzoom;
    s.maxzoom = info.maxzoom;
    s.bounds = info.bounds;
    s.attribution = info.attribution;

    if (role == TileRole::map) {
        if (info.format == TileFormat::mvt) {
            std::optional<TileKind> schema = vector_schema(info.vector_layers);
            if (!schema)
                throw MapFileError(Msg("map.unknown_schema", {{"where", where}, {"layers", layer_list(info.vector_layers)}}));
            s.kind = *schema;
            // Vector maps finish here without reading a sample tile, so tile_size keeps its
            // default.
            return s;
        }
        s.kind = TileKind::raster;
    } else if (info.format != TileFormat::png && info.format != TileFormat::webp) {
        // Heights are stored in exact colour values, which JPEG compression would alter, so JPEG
        // terrain is refused along with vector tiles.
        throw MapFileError(Msg("map.no_elevation", {{"where", where}}));
    }

    // Raster sources must be told their tile size, or the map is drawn at
    // the wrong scale; any tile says it.
    const std::string& sample = archive.sample_tile();
    if (sample.empty()) throw MapFileError(Msg("map.no_readable_tiles", {{"where", where}}));
    try {
        s.tile_size = std::max(decode_image(sample).width, 1);
        if (role == TileRole::terrain) s.kind = terrain_encoding(info.encoding, sample);
    } catch (const MapFileError&) {
        // Already has its final form; the handler below would wrap it a second time.
        throw;
    } catch (const std::exception& e) {
        // A sample that fails to decode becomes a MapFileError naming the file, like the other
        // failures here.
        throw MapFileError(Msg("map.damaged", {{"where", where}, {"reason", reason_value(e)}}));
    }
    return s;
}

std::optional<TileAddress> parse_tile_address(std::string_view z, std::string_view x, std::string_view y) {
    auto zz = digits(z), xx = digits(x), yy = digits(y);
    // The zoom limit is checked before the cast to int, which a ten-digit number could overflow.
    // Likewise x and y are narrowed only after valid_tile_address has accepted them.
    if (!zz || !xx || !yy || *zz > static_cast<uint64_t>(MAX_TILE_ZOOM)) return std::nullopt;
    if (!valid_tile_address(static_cast<int>(*zz), *xx, *yy)) return std::nullopt;
    return TileAddress{static_cast<int>(*zz), static_cast<uint32_t>(*xx), static_cast<uint32_t>(*yy)};
}

TileService::TileService(std::shared_ptr<TileArchive> archive, TileSource source)
    : archive_(std::move(archive)), source_(std::move(source)), content_type_(content_type_of(source_.format)) {
    const int size = std::clamp(source_.tile_size, 1, 1024);
    switch (source_.kind) {
        case TileKind::protomaps:
        case TileKind::openmaptiles: break;  // an empty vector tile has no bytes
        case TileKind::raster:
            content_type_ = "image/png";  // the stand-in; real tiles keep their own type
            empty_body_ = solid_png(size, 0, 0, 0, 0);
            break;
        // Sea level: 128 * 256 - 32768 = 0 m.
        case TileKind::terrarium: empty_body_ = solid_png(size, 128, 0, 0, 255); break;
        // Sea level: 65536 + 134 * 256 + 160 = 100000, and -10000 + 100000 / 10 = 0 m.
        case TileKind::terrain_rgb: empty_body_ = solid_png(size, 1, 134, 160, 255); break;
    }
}

TileAnswer TileService::answer(const TileAddress& at) const {
    const bool vector = source_.kind == TileKind::protomaps || source_.kind == TileKind::openmaptiles;
    TileAnswer empty{vector ? content_type_of(TileFormat::mvt) : "image/png", empty_body_, false};
    // Requests outside the zoom range or bounds are answered without touching the archive.
    if (at.z < source_.minzoom || at.z > source_.maxzoom) return empty;
    if (source_.bounds && !tile_touches(at.z, at.x, at.y, *source_.bounds)) return empty;
    std::optional<std::string> bytes = archive_->tile(at.z, at.x, at.y);
    if (!bytes || (bytes->empty() && !vector)) return empty;
    // The type is sniffed per tile, so an archive mixing PNG and JPEG labels each correctly.
    // Braced initialisers run left to right, so the bytes are read before they are moved out.
    return TileAnswer{content_type_of(vector ? TileFormat::mvt : sniff_tile_format(*bytes)), std::move(*bytes), true};
}

std::string solid_png(int size, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    const unsigned char pixel[4] = {r, g, b, a};
    return imaging::encode_png(imaging::solid(size, size, pixel, 4));
}

}  // namespace lt::maps
