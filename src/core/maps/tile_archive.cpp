/*
 * Picks the reader for a local map tile file by its leading bytes and holds the helpers that the
 * PMTiles and MBTiles readers share. A TileSetInfo is filled in two steps: apply_metadata copies
 * what the file says about itself, then complete_info closes the gaps from one real tile, so the
 * second belongs after the first. That sample has to be unpacked already, because the format check
 * and the search for layer names look at plain tile bytes. The functions keep no state between
 * calls.
 */
#include "core/maps/tile_archive.h"

#include <zlib.h>

#include <cmath>
#include <fstream>

#include "core/maps/mbtiles.h"
#include "core/maps/pmtiles.h"
#include "base/text.h"

namespace lt::maps {

namespace {

namespace fs = std::filesystem;

constexpr double PI = 3.14159265358979323846;

bool is_gzip(std::string_view b) {
    return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1f && static_cast<unsigned char>(b[1]) == 0x8b;
}

// A zlib stream has no magic number, so its header is recognised by arithmetic: method 8 in the
// low nibble, a window size of at most 7 in the high one, and both bytes read as a big-endian
// number divisible by 31. For 0x78 0x9c that is 30876 = 996 * 31. None of the formats in
// sniff_tile_format starts with a byte whose low nibble is 8, so a plain tile is not taken for
// zlib data.
bool is_zlib(std::string_view b) {
    if (b.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(b[0]);
    const auto b1 = static_cast<unsigned char>(b[1]);
    return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

double tile_lon(uint64_t x, int z) { return static_cast<double>(x) / std::ldexp(1.0, z) * 360.0 - 180.0; }

// Inverse Web Mercator. Rows count down from the north: y = 0 gives about 85.05 degrees, the
// middle row edge the equator and y = 2^z about -85.05.
double tile_lat(uint64_t y, int z) {
    const double n = PI - 2.0 * PI * static_cast<double>(y) / std::ldexp(1.0, z);
    return std::atan(std::sinh(n)) * 180.0 / PI;
}

// A missing member and one that is not a string both give empty text, which apply_metadata treats
// as "not stated".
std::string json_text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads the protobuf varint at `at`; false when the bytes end first.
bool pb_varint(std::string_view b, size_t& at, uint64_t& out) {
    out = 0;
    // Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. The bound on
    // the shift ends the loop after ten bytes, so an endless run of continuation bytes also
    // answers false.
    for (int shift = 0; shift < 64 && at < b.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(b[at++]);
        out |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Calls `on_field(field, bytes)` for every length-delimited field of a
// protobuf message; skips the others. False when the message is malformed.
template <class F>
bool pb_each_bytes_field(std::string_view b, F&& on_field) {
    size_t at = 0;
    while (at < b.size()) {
        uint64_t key = 0;
        if (!pb_varint(b, at, key)) return false;
        uint64_t len = 0;
        // The low three bits of the key are the wire type, the rest is the field number: 0x1a = 26
        // is type 2, field 3. Skipped types must still advance by their exact size, or the next
        // key would be read from the middle of a value.
        switch (key & 7) {
            case 0:
                if (!pb_varint(b, at, len)) return false;
                break;
            case 1:
                if (b.size() - at < 8) return false;
                at += 8;
                break;
            case 5:
                if (b.size() - at < 4) return false;
                at += 4;
                break;
            case 2:
                // The length is compared with the bytes left, not added to `at` first, since a
                // huge length could wrap the sum and pass.
                if (!pb_varint(b, at, len) || len > b.size() - at) return false;
                on_field(key >> 3, b.substr(at, static_cast<size_t>(len)));
                at += static_cast<size_t>(len);
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

std::string tile_format_name(TileFormat f) {
    switch (f) {
        case TileFormat::mvt: return "pbf";
        case TileFormat::png: return "png";
        case TileFormat::jpeg: return "jpg";
        case TileFormat::webp: return "webp";
        default: return "unknown";
    }
}

TileFormat tile_format_from_name(std::string_view name) {
    const std::string n = to_lower(trim(name));
    if (n == "pbf" || n == "mvt") return TileFormat::mvt;
    if (n == "png") return TileFormat::png;
    if (n == "jpg" || n == "jpeg") return TileFormat::jpeg;
    if (n == "webp") return TileFormat::webp;
    return TileFormat::unknown;
}

TileFormat sniff_tile_format(std::string_view b) {
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return TileFormat::png;
    if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return TileFormat::jpeg;
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return TileFormat::webp;
    // A vector tile starts with its first layer: field 3, length-delimited.
    if (!b.empty() && b[0] == 0x1a) return TileFormat::mvt;
    return TileFormat::unknown;
}

std::string inflate_if_compressed(std::string_view bytes, std::size_t limit) {
    if (!is_gzip(bytes) && !is_zlib(bytes)) {
        if (bytes.size() > limit) throw Error(Msg("map.data_too_large"));
        return std::string(bytes);
    }
    z_stream zs{};
    // 15 + 32: either header, told apart by zlib itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw Error(Msg("map.zlib_failed"));
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    char buf[65536];
    int rc = Z_OK;
    // Unpacks in pieces of 64 KiB and checks the limit after each, so a small input that expands
    // enormously is stopped at most one piece past the limit. Each way out of the loop has to
    // release the zlib state with inflateEnd.
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw Error(Msg("map.compressed_damaged"));
        }
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > limit) {
            inflateEnd(&zs);
            throw Error(Msg("map.unpacked_too_large"));
        }
        // The input is used up, the buffer still has room and the end marker has not come, so the
        // data was cut short. A full buffer proves nothing, as zlib may hold more output for the
        // next round.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw Error(Msg("map.compressed_truncated"));
        }
    }
    inflateEnd(&zs);
    return out;
}

bool valid_tile_address(int z, uint64_t x, uint64_t y) {
    // The zoom is checked before the shift, which would be undefined for a negative count.
    if (z < 0 || z > MAX_TILE_ZOOM) return false;
    const uint64_t n = uint64_t{1} << z;
    return x < n && y < n;
}

LonLatBounds tile_bounds(int z, uint32_t x, uint32_t y) {
    // The south edge comes from row y + 1 because rows grow southward; widening to 64 bits keeps
    // the + 1 from wrapping. Tile 1/1/0 gives west 0, south 0, east 180 and north about 85.05.
    return {tile_lon(x, z), tile_lat(uint64_t{y} + 1, z), tile_lon(uint64_t{x} + 1, z), tile_lat(y, z)};
}

bool tile_touches(int z, uint32_t x, uint32_t y, const LonLatBounds& b) {
    const LonLatBounds t = tile_bounds(z, x, y);
    return t[0] <= b[2] && t[2] >= b[0] && t[1] <= b[3] && t[3] >= b[1];
}

MsgValue reason_value(const std::exception& e) {
    return MsgValue::forms(message_of(e, Lang::de), message_of(e, Lang::en));
}

MsgValue archive_label(std::string_view role, const fs::path& path) {
    const std::string en_role = role == "Kartendatei" ? "map file" : role == "Geländedatei" ? "terrain file" : std::string(role);
    return MsgValue::forms("Die " + std::string(role) + " „" + path.string() + "“", "The " + en_role + " “" + path.string() + "”");
}

void apply_metadata(TileSetInfo& info, const Json& m) {
    if (!m.is_object()) return;
    if (auto v = json_text(m, "name"); !v.empty()) info.name = v;
    if (auto v = json_text(m, "attribution"); !v.empty()) info.attribution = v;
    if (auto v = json_text(m, "encoding"); !v.empty()) info.encoding = to_lower(v);
    // The text decides only while the format is still unknown, so a format set before this call
    // wins. Name, attribution and encoding are overwritten instead.
    if (info.format == TileFormat::unknown) info.format = tile_format_from_name(json_text(m, "format"));
    Json layers = m.contains("vector_layers") ? m["vector_layers"] : Json();
    // MBTiles keep the TileJSON parts in a `json` member as text.
    if (!layers.is_array() && m.contains("json") && m["json"].is_string()) {
        // With exceptions turned off, broken text parses to a discarded value that fails
        // is_object, so it is passed over.
        Json inner = Json::parse(m["json"].get<std::string>(), nullptr, false);
        if (inner.is_object() && inner.contains("vector_layers")) layers = inner["vector_layers"];
    }
    if (layers.is_array()) {
        // Replaces the list instead of adding to it. An empty array leaves it empty, and
        // complete_info then takes the names from the sample if the tiles are vector tiles.
        info.vector_layers.clear();
        for (const auto& l : layers)
            if (l.is_object() && l.contains("id") && l["id"].is_string()) info.vector_layers.push_back(l["id"]);
    }
}

std::string complete_info(TileSetInfo& info, const std::function<std::optional<std::string>()>& sample_tile,
                   const MsgValue& where) {
    std::optional<std::string> sample;
    try {
        sample = sample_tile();
    } catch (const std::exception& e) {
        throw MapFileError(Msg("map.damaged", {{"where", where}, {"reason", reason_value(e)}}));
    }
    if (!sample) throw MapFileError(Msg("map.no_tiles", {{"where", where}}));
    // The format has to be settled before the layer names, which are read only from vector tiles.
    if (info.format == TileFormat::unknown) info.format = sniff_tile_format(*sample);
    if (info.format == TileFormat::unknown) throw MapFileError(Msg("map.unknown_tile_format", {{"where", where}}));
    if (info.format == TileFormat::mvt && info.vector_layers.empty()) info.vector_layers = mvt_layer_names(*sample);
    return std::move(*sample);
}

std::vector<std::string> mvt_layer_names(std::string_view tile) {
    std::vector<std::string> names;
    // Field 3 of a tile is a layer and field 1 of a layer its name. The results of both walks are
    // ignored, so a malformed tile yields the names found up to the fault.
    pb_each_bytes_field(tile, [&](uint64_t field, std::string_view layer) {
        if (field != 3) return;
        pb_each_bytes_field(layer, [&](uint64_t f, std::string_view v) {
            if (f == 1) names.emplace_back(v);
        });
    });
    return names;
}

std::unique_ptr<TileArchive> open_tile_archive(const fs::path& path, std::string_view role) {
    const MsgValue where = archive_label(role, path);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) throw MapFileError(Msg("map.file_missing", {{"what", where}}));
    if (!fs::is_regular_file(path, ec)) throw MapFileError(Msg("map.not_a_file", {{"where", where}}));
    char head[16] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    // A file shorter than 16 bytes gives a shorter view, which then fails the comparisons below
    // instead of matching on padding.
    const std::string_view magic(head, static_cast<size_t>(in.gcount()));
    if (magic.substr(0, 7) == "PMTiles") return open_pmtiles(path, role);
    // The length is given because the signature ends in a zero byte; without it the view would
    // stop at 15 characters and never equal the 16 read.
    if (magic == std::string_view("SQLite format 3\0", 16)) return open_mbtiles(path, role);
    throw MapFileError(Msg("map.neither_format", {{"where", where}}));
}

}  // namespace lt::maps
