/*
 * Draws raster and elevation tiles in memory, stores and reloads them as folder trees, and packs
 * them into an SQLite tile archive for map tests. tiles_covering turns a box and a zoom range into
 * tile addresses, and the two tile makers walk that list and attach PNG bytes to each address. The
 * writers take the resulting list, and read_tile_dir rebuilds one from disk. Rows count from the
 * north in memory and in folders; write_mbtiles flips them on insertion. Vector tiles come from a
 * node script, whose needs node_fixture_skip_reason checks separately.
 */
#include "support/map_fixtures.h"

#include <sqlite3.h>
#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace lt::testing {

namespace {

constexpr double PI = 3.14159265358979323846;

// libvips has to be initialised before its other calls; the once flag limits this to one run per
// process, even with several threads.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] { VIPS_INIT("map_fixtures"); });
}

// Longitude 8.5 at zoom 10 gives 188.5 / 360 * 1024 = 536.2, so column 536. Longitude 180 computes
// to n, one past the last column, and the clamp brings it back to n - 1.
uint32_t lon_to_x(double lon, int z) {
    const double n = std::ldexp(1.0, z);
    return static_cast<uint32_t>(std::clamp(std::floor((lon + 180.0) / 360.0 * n), 0.0, n - 1));
}

// Web Mercator row, growing southward: latitude 0 at zoom 1 gives 0.5 * 2, so row 1. Latitudes
// beyond about 85.05 degrees fall outside the square map and are clamped to the first or last row.
uint32_t lat_to_y(double lat, int z) {
    const double n = std::ldexp(1.0, z);
    const double r = lat * PI / 180.0;
    return static_cast<uint32_t>(
        std::clamp(std::floor((1.0 - std::log(std::tan(r) + 1.0 / std::cos(r)) / PI) / 2.0 * n), 0.0, n - 1));
}

// Longitude and latitude of a point given in pixels of the whole world at zoom z.
std::array<double, 2> world_pixel_to_lonlat(double px, double py, int z, int size) {
    // Width of the whole world in pixels; with 256-pixel tiles at zoom 1 it is 512, so px 256 is
    // longitude 0.
    const double n = std::ldexp(1.0, z) * size;
    const double lon = px / n * 360.0 - 180.0;
    // Inverse of the Mercator formula in lat_to_y, so a pixel inside a tile maps back to a
    // latitude that the tile covers.
    const double lat = std::atan(std::sinh(PI * (1.0 - 2.0 * py / n))) * 180.0 / PI;
    return {lon, lat};
}

std::string png_of(const std::vector<uint8_t>& rgb, int size) {
    ensure_vips();
    // libvips refers to the caller's pixels without copying them, so rgb must stay alive until the
    // PNG has been written below.
    vips::VImage img = vips::VImage::new_from_memory(const_cast<uint8_t*>(rgb.data()), rgb.size(), size, size, 3,
                                                     VIPS_FORMAT_UCHAR);
    // Marks the three raw bands as sRGB colour; the pixel values do not change.
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".png", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    // The buffer was allocated by libvips through GLib and belongs to the caller, so it is
    // released once its bytes are copied.
    g_free(buf);
    return out;
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    // 15 + 16: a gzip header, as tile writers use.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The input is compressed in one deflate call, so the output needs room for the worst case up
    // front; it is cut to the real length at the end.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH only Z_STREAM_END means that the whole stream was written. The state is freed
    // before the check so that the throw does not leak it.
    const int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    return out;
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied before being freed and thrown.
        std::string msg = err ? err : "sqlite";
        sqlite3_free(err);
        throw std::runtime_error(msg);
    }
}

}  // namespace

std::string node_fixture_skip_reason() {
    auto r = platform::run_capture({"node", "--version"}, std::chrono::milliseconds(20000));
    if (r.code != 0) return "node is not installed: the vector tile fixtures are made with node";
    for (const char* pkg : {"geojson-vt", "vt-pbf", "pmtiles"})
        if (!fs::exists(source_dir() / "node_modules" / pkg / "package.json"))
            return std::string("npm package ") + pkg + " is missing (run scripts/setup)";
    return "";
}

void run_map_fixture_script(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", (source_dir() / "tests/support/map_fixtures.mjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::run_capture(argv, std::chrono::milliseconds(120000));
    if (r.code != 0) throw std::runtime_error("map_fixtures.mjs failed:\n" + r.out + r.err);
}

// Rows run from the north edge b[3] to the south edge b[1] because they grow southward. Both ends
// are included, so a box of a single point still gives one tile per zoom, while a west edge in a
// later column than the east edge gives none. The whole world over zooms 0 to 1 gives 1 + 4 = 5
// tiles.
std::vector<std::array<uint32_t, 3>> tiles_covering(const Bbox& b, int minz, int maxz) {
    std::vector<std::array<uint32_t, 3>> out;
    for (int z = minz; z <= maxz; ++z)
        for (uint32_t x = lon_to_x(b[0], z); x <= lon_to_x(b[2], z); ++x)
            for (uint32_t y = lat_to_y(b[3], z); y <= lat_to_y(b[1], z); ++y)
                out.push_back({static_cast<uint32_t>(z), x, y});
    return out;
}

std::vector<FixtureTile> solid_png_tiles(const Bbox& bbox, int minz, int maxz, std::array<uint8_t, 3> rgb,
                                         int size) {
    std::vector<uint8_t> px(static_cast<size_t>(size) * size * 3);
    for (size_t i = 0; i < px.size(); i += 3) std::copy(rgb.begin(), rgb.end(), px.begin() + static_cast<long>(i));
    // Encoded once, since each tile holds the same picture.
    const std::string png = png_of(px, size);
    std::vector<FixtureTile> out;
    for (auto [z, x, y] : tiles_covering(bbox, minz, maxz)) out.push_back({static_cast<int>(z), x, y, png});
    return out;
}

std::vector<FixtureTile> cone_dem_tiles(const Bbox& bbox, int minz, int maxz, std::array<double, 2> peak,
                                        double radius_m, double height_m, double base_m, bool terrarium,
                                        int size) {
    const double m_per_deg_lat = 111320.0;
    // A degree of longitude shrinks with latitude: at 60 degrees it is half of 111320 m. The
    // peak's factor is used for all pixels, so distances are a flat approximation around the peak.
    const double m_per_deg_lon = m_per_deg_lat * std::cos(peak[1] * PI / 180.0);
    std::vector<FixtureTile> out;
    std::vector<uint8_t> px(static_cast<size_t>(size) * size * 3);
    for (auto [z, x, y] : tiles_covering(bbox, minz, maxz)) {
        for (int j = 0; j < size; ++j) {
            for (int i = 0; i < size; ++i) {
                // The half pixel samples the centre of each pixel instead of its corner.
                auto [lon, lat] = world_pixel_to_lonlat(x * size + i + 0.5, y * size + j + 0.5, static_cast<int>(z), size);
                const double d = std::hypot((lon - peak[0]) * m_per_deg_lon, (lat - peak[1]) * m_per_deg_lat);
                // Falls linearly from the peak and stays at base_m beyond the radius. With base
                // 200, height 1000 and radius 5000, a point 2500 m away is at 700 m.
                const double h = base_m + std::max(0.0, height_m * (1.0 - d / radius_m));
                uint8_t* p = &px[(static_cast<size_t>(j) * size + i) * 3];
                if (terrarium) {
                    // Terrarium keeps whole metres in red and green and the fraction in blue:
                    // 700.5 m becomes 33468.5, stored as 130, 188, 128.
                    const double v = h + 32768.0;
                    p[0] = static_cast<uint8_t>(std::floor(v / 256.0));
                    p[1] = static_cast<uint8_t>(static_cast<int>(std::floor(v)) % 256);
                    p[2] = static_cast<uint8_t>(std::floor((v - std::floor(v)) * 256.0));
                } else {
                    // Terrain-RGB counts steps of 0.1 m from -10000 m: 700 m becomes 107000,
                    // stored as 1, 161, 248.
                    const auto v = static_cast<uint32_t>(std::lround((h + 10000.0) * 10.0));
                    p[0] = static_cast<uint8_t>(v >> 16);
                    p[1] = static_cast<uint8_t>((v >> 8) & 0xff);
                    p[2] = static_cast<uint8_t>(v & 0xff);
                }
            }
        }
        out.push_back({static_cast<int>(z), x, y, png_of(px, size)});
    }
    return out;
}

void write_tile_dir(const fs::path& dir, const std::vector<FixtureTile>& tiles, const std::string& ext) {
    for (const auto& t : tiles) {
        const fs::path p = dir / std::to_string(t.z) / std::to_string(t.x) / (std::to_string(t.y) + "." + ext);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << t.bytes;
    }
}

// Takes the address from the path: 10/536/358.png becomes zoom 10, column 536, row 358. A folder
// name that is not a number makes std::stoi or std::stoul throw. Directory iteration has no fixed
// order, so the result has none either.
std::vector<FixtureTile> read_tile_dir(const fs::path& dir) {
    std::vector<FixtureTile> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().filename() == "metadata.json") continue;
        const fs::path rel = fs::relative(e.path(), dir);
        auto it = rel.begin();
        FixtureTile t;
        t.z = std::stoi((it++)->string());
        t.x = static_cast<uint32_t>(std::stoul((it++)->string()));
        t.y = static_cast<uint32_t>(std::stoul(it->stem().string()));
        t.bytes = read_text(e.path());
        out.push_back(std::move(t));
    }
    return out;
}

void write_mbtiles(const fs::path& file, const std::vector<FixtureTile>& tiles,
                   const std::map<std::string, std::string>& metadata, bool gzip_tiles) {
    // An existing file would already hold these tables and make CREATE TABLE fail.
    fs::remove(file);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    struct Close {
        sqlite3* db;
        ~Close() { sqlite3_close(db); }
    } close{db};
    // The transaction opened here spans all inserts up to the COMMIT at the end, which spares a
    // separate commit to disk for each row.
    exec(db, "CREATE TABLE metadata (name TEXT, value TEXT);"
             "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
             "BEGIN;");
    sqlite3_stmt* meta = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES (?1, ?2)", -1, &meta, nullptr);
    for (const auto& [k, v] : metadata) {
        sqlite3_bind_text(meta, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(meta, 2, v.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(meta);
        // A statement must be reset before it can be bound and run again.
        sqlite3_reset(meta);
    }
    sqlite3_finalize(meta);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &ins, nullptr);
    for (const auto& t : tiles) {
        const std::string data = gzip_tiles ? gzip(t.bytes) : t.bytes;
        sqlite3_bind_int(ins, 1, t.z);
        sqlite3_bind_int64(ins, 2, t.x);
        // MBTiles counts rows from the south: at zoom 3, row 2 is stored as 8 - 1 - 2 = 5.
        sqlite3_bind_int64(ins, 3, static_cast<int64_t>((uint64_t{1} << t.z) - 1 - t.y));
        sqlite3_bind_blob(ins, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    // sqlite3_close refuses while a statement is open, so this comes before the guard closes the
    // database.
    sqlite3_finalize(ins);
    exec(db, "COMMIT;");
}

}  // namespace lt::testing
