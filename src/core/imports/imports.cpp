#include "core/imports/imports.h"

#include <sys/stat.h>

#include <system_error>

#include "core/gpx/gpx.h"
#include "core/gpx/stats.h"
#include "core/imports/fit_reader.h"
#include "core/imports/geojson_reader.h"
#include "core/imports/import_writer.h"
#include "core/imports/kml_reader.h"
#include "core/imports/kmz_reader.h"
#include "core/imports/nmea_reader.h"
#include "core/imports/tcx_reader.h"
#include "base/json_store.h"
#include "base/logger.h"
#include "base/digest.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::imports {
namespace {

using Reader = ImportedTrack (*)(const fs::path&);
using Sniffer = bool (*)(const fs::path&);

// ext is in lower case with its dot, as lower_ext returns it. A null sniff means that the
// extension alone decides.
struct Format {
    std::string_view ext;
    Reader read;
    Sniffer sniff;  // content test for extensions other programs use too
};

constexpr Format _DISPATCH[] = {
    {".fit", read_fit, nullptr},
    {".nmea", read_nmea, nullptr},
    {".log", read_nmea, nullptr},
    {".txt", read_nmea, _looks_like_nmea},
    {".kml", read_kml, nullptr},
    {".kmz", read_kmz, nullptr},
    {".tcx", read_tcx, nullptr},
    {".geojson", read_geojson, nullptr},
    {".json", read_geojson, _looks_like_geojson},
};

const Format* find_format(const std::string& ext) {
    for (const auto& f : _DISPATCH)
        if (f.ext == ext) return &f;
    return nullptr;
}

std::string lower_ext(const fs::path& path) { return to_lower(path.extension().string()); }

// Every character (code point) outside ASCII letters, digits, ".", "_" and
// "-" becomes "_"; a byte that is no valid UTF-8 counts as one character.
std::string cache_stem(const fs::path& path) {
    const std::string stem = path.stem().string();
    std::string out;
    size_t chars = 0;
    // The limit counts characters of the source name. Each adds one ASCII byte, so the result has
    // at most 48 bytes.
    for (size_t i = 0; i < stem.size() && chars < 48; ++chars) {
        const auto c = static_cast<unsigned char>(stem[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '_';
        // One underscore per character: step over the whole UTF-8 sequence.
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // In "Zürich" the lead byte of "ü" gives a length of 2, both bytes are skipped and the
        // result is "Z_rich". A broken sequence advances by one byte, so a letter after it is not
        // lost.
        i += len > 1 && i + len <= stem.size() && is_valid_utf8(std::string_view(stem).substr(i, len)) ? len : 1;
    }
    return out.empty() ? "track" : out;
}

// Refuses what is not a regular file: reading a folder, a device or a named
// pipe would fail late, run out of memory or block for ever.
void require_regular_file(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!fs::exists(st)) throw TrackImportError(Msg("track.file_not_found", {{"path", path.string()}}));
    if (!fs::is_regular_file(st)) throw TrackImportError(Msg("track.not_regular_file", {{"path", path.string()}}));
}

// Leaves out the points without a position on the earth, with their sensor
// values; returns how many.
size_t drop_invalid_positions(ImportedTrack& track) {
    std::vector<bool> keep(track.points.size());
    gpx::PositionCheck on_earth;
    size_t kept = 0;
    for (size_t i = 0; i < track.points.size(); ++i) {
        keep[i] = on_earth.take(track.points[i].lat, track.points[i].lon);
        if (keep[i]) track.points[kept++] = track.points[i];
    }
    const size_t dropped = track.points.size() - kept;
    if (!dropped) return 0;
    track.points.resize(kept);
    track.sensors.keep_rows(keep);
    return dropped;
}

// The conversion's warnings beside the cached GPX (the path without ".gpx"
// and ".warnings.json"), so that every later open of the cache tells them
// again; no file when there are none.
fs::path warnings_path(const fs::path& gpx_path) {
    std::string s = gpx_path.string();
    if (s.size() >= 4 && to_lower(s.substr(s.size() - 4)) == ".gpx") s.resize(s.size() - 4);
    return s + ".warnings.json";
}

void store_warnings(const std::vector<gpx::TrackWarning>& warnings, const fs::path& gpx_path) {
    const fs::path file = warnings_path(gpx_path);
    if (warnings.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return;
    }
    Json list = Json::array();
    for (const auto& w : warnings) list.push_back(gpx::to_json(w));
    write_store_text(file, dump_store_json(list));
}

bool in_folder(const fs::path& file, const fs::path& folder) {
    std::error_code e1, e2;
    const fs::path a = fs::weakly_canonical(fs::absolute(file).parent_path(), e1);
    const fs::path b = fs::weakly_canonical(fs::absolute(folder), e2);
    return !e1 && !e2 && a == b;
}

}  // namespace

std::vector<gpx::TrackWarning> import_warnings(const fs::path& gpx_path) {
    std::vector<gpx::TrackWarning> out;
    std::error_code ec;
    const fs::path file = warnings_path(gpx_path);
    if (!fs::is_regular_file(file, ec)) return out;
    try {
        const Json list = Json::parse(read_file(file));
        if (!list.is_array()) return out;
        for (const Json& j : list)
            if (auto w = gpx::warning_from_json(j)) out.push_back(std::move(*w));
    } catch (const std::exception&) {
        // An unreadable note loses only the warning, never the track.
    }
    return out;
}

const std::set<std::string>& IMPORT_EXTS() {
    static const std::set<std::string> exts = [] {
        std::set<std::string> s;
        for (const auto& f : _DISPATCH) s.emplace(f.ext);
        return s;
    }();
    return exts;
}

ImportedTrack parse_track(const fs::path& path) {
    const std::string ext = lower_ext(path);
    const Format* format = find_format(ext);
    if (!format) throw TrackImportError(Msg("track.unknown_format", {{"ext", ext}}));
    require_regular_file(path);
    if (format->sniff && !format->sniff(path)) {
        if (ext == ".json") throw TrackImportError(Msg("track.json_not_geojson"));
        throw TrackImportError(Msg("track.not_nmea", {{"ext", ext}}));
    }
    ImportedTrack track = format->read(path);
    if (const size_t dropped = drop_invalid_positions(track)) {
        if (track.points.empty()) throw TrackImportError(gpx::no_valid_points_message(dropped));
        track.warnings.push_back(gpx::invalid_points_warning(dropped));
        logger::get_logger("core.imports")->warn("{}: {}", path.string(), track.warnings.back().message);
    }
    if (track.points.empty()) throw TrackImportError(Msg("track.no_points"));
    track.sensors.finish(track.points.size());
    return track;
}

// The hash covers the absolute path, the modification time in seconds and the size, for example
// "/a/ride.fit:1700000000:52000". Files of the same name in different folders thus get different
// entries, and a changed time or size leads to a new name. If stat fails, the path alone is
// hashed.
std::string _cache_name(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
    std::string key = abs.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        key += ":" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + ":" +
               std::to_string(static_cast<long long>(st.st_size));
    return cache_stem(path) + "-" + sha1_hex(key).substr(0, 12) + ".gpx";
}

fs::path ensure_gpx(const fs::path& path, const fs::path& cache_dir) {
    std::vector<gpx::TrackWarning> ignored;
    return ensure_gpx(path, cache_dir, ignored);
}

fs::path ensure_gpx(const fs::path& path, const fs::path& cache_dir, std::vector<gpx::TrackWarning>& warnings) {
    warnings.clear();
    const std::string ext = lower_ext(path);
    if (ext == ".gpx" || !IMPORT_EXTS().count(ext)) {
        // A cached conversion opened by its own path (the last track of the
        // previous run) still tells what its source had.
        if (ext == ".gpx" && in_folder(path, cache_dir)) warnings = import_warnings(path);
        return path;
    }
    require_regular_file(path);

    fs::create_directories(cache_dir);
    const fs::path cached = cache_dir / _cache_name(path);
    std::error_code e1, e2;
    const auto cache_time = fs::last_write_time(cached, e1);
    const auto source_time = fs::last_write_time(path, e2);
    if (!e1 && !e2 && cache_time >= source_time) {
        warnings = import_warnings(cached);
        return cached;
    }

    ImportedTrack track = parse_track(path);
    // The sidecar and the warnings go first: once the GPX file is in place
    // the cache counts as complete, so it must never be there without them.
    const auto sidecar = write_sidecar(track.sensors, cached);
    if (!sidecar) {
        std::error_code ec;
        fs::remove(gpx::sensor_sidecar_path(cached), ec);
    }
    store_warnings(track.warnings, cached);
    write_gpx(track.points, cached, path.stem().string());
    logger::get_logger("core.imports")
        ->info("ensure_gpx: {} → {}{}", path.string(), cached.string(), sidecar ? " (+sensors)" : "");
    warnings = std::move(track.warnings);
    return cached;
}

gpx::ParsedTrack read_track(const fs::path& path) {
    const std::string ext = lower_ext(path);
    if (ext == ".gpx" || !IMPORT_EXTS().count(ext)) return gpx::parse_gpx(path);
    ImportedTrack track = parse_track(path);
    gpx::RawTrack raw;
    raw.name = path.stem().string();
    raw.points.resize(track.points.size());
    raw.times_us.resize(track.points.size(), gpx::kNoTime);
    for (size_t i = 0; i < track.points.size(); ++i) {
        const PointRow& r = track.points[i];
        gpx::TrackPoint& p = raw.points[i];
        p.lat = r.lat;
        p.lon = r.lon;
        p.ele = r.ele;
        if (r.time_us) {
            p.time = gpx::format_iso_time_utc(*r.time_us);
            raw.times_us[i] = *r.time_us;
        }
        p.extra = track.sensors.row(i);
    }
    gpx::ParsedTrack parsed = gpx::finish_track(std::move(raw));
    parsed.warnings = std::move(track.warnings);
    return parsed;
}

}  // namespace lt::imports
