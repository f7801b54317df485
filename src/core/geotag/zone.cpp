#include "core/geotag/zone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "core/geotag/match_internal.h"

namespace fs = std::filesystem;

namespace lt::geotag {

namespace {

// The constants of the package's own lookup (tz.js, version 11): a 48 × 24
// grid of two-character cells, 2304 characters, then the nodes of the cells
// that split, eight characters each (four children of two characters). A
// pair of characters a, b reads as 56·a + b − 1995; values from
// 3136 − zones on name a zone, smaller ones a node.
constexpr int GRID_W = 48, GRID_H = 24;
constexpr int GRID_CHARS = 2 * GRID_W * GRID_H;
constexpr int LEAF_BASE = 3136;

int pair_at(const std::string& grid, size_t at) {
    if (at + 1 >= grid.size()) throw ZoneError(Msg("geotag.zone_data_damaged"));
    return 56 * static_cast<unsigned char>(grid[at]) + static_cast<unsigned char>(grid[at + 1]) - 1995;
}

// The quoted text starting at `at` (just after the opening quote) up to the
// next quote; the file's strings hold no escapes.
std::string quoted(const std::string& text, size_t at) {
    const size_t end = text.find('"', at);
    if (end == std::string::npos) throw ZoneError(Msg("geotag.zone_data_damaged"));
    return text.substr(at, end - at);
}

}  // namespace

fs::path zone_data_file(const fs::path& resources_root) {
    std::error_code ec;
    return fs::absolute(resources_root, ec) / ".." / "node_modules" / "@photostructure" / "tz-lookup" / "tz.js";
}

ZoneMap ZoneMap::load(const fs::path& tz_js) {
    std::string text;
    try {
        text = read_file(tz_js);
    } catch (const std::exception&) {
        throw ZoneError(Msg("geotag.zone_data_missing", {{"path", tz_js.string()}}));
    }
    // The form of the pinned version: var X="<grid>",T=["zone",...];
    // followed by the lookup with the constants above.
    const size_t grid_at = text.find("var X=\"");
    const size_t list_at = text.find("T=[");
    if (grid_at == std::string::npos || list_at == std::string::npos || text.find("3136") == std::string::npos ||
        text.find("1995") == std::string::npos || text.find("2304") == std::string::npos)
        throw ZoneError(Msg("geotag.zone_data_unknown", {{"path", tz_js.string()}}));
    ZoneMap m;
    m.grid_ = quoted(text, grid_at + 7);
    const size_t list_end = text.find(']', list_at);
    for (size_t at = text.find('"', list_at); at != std::string::npos && at < list_end; at = text.find('"', at)) {
        m.zones_.push_back(quoted(text, at + 1));
        at += m.zones_.back().size() + 2;
    }
    if (m.grid_.size() < static_cast<size_t>(GRID_CHARS) || m.zones_.empty() ||
        m.zones_.size() >= static_cast<size_t>(LEAF_BASE))
        throw ZoneError(Msg("geotag.zone_data_unknown", {{"path", tz_js.string()}}));
    return m;
}

std::string ZoneMap::zone_at(double lat, double lon) const {
    if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0))
        throw ZoneError(Msg("geotag.zone_invalid_coordinates"));
    if (lat >= 90.0) return "Etc/GMT";
    const int zones = static_cast<int>(zones_.size());
    // The package divides by a hair more than 360 and 180, so that the east
    // and south edges stay inside the grid; the same here.
    double x = GRID_W * (180.0 + lon) / 360.00000000000006;
    double y = GRID_H * (90.0 - lat) / 180.00000000000003;
    int cx = static_cast<int>(x), cy = static_cast<int>(y);
    int v = pair_at(grid_, static_cast<size_t>(2 * GRID_W * cy + 2 * cx));
    int node = -1;
    while (v + zones < LEAF_BASE) {
        node += v + 1;
        y = std::fmod(2.0 * (y - cy), 2.0);
        cy = static_cast<int>(y);
        x = std::fmod(2.0 * (x - cx), 2.0);
        cx = static_cast<int>(x);
        v = pair_at(grid_, static_cast<size_t>(8 * node + 4 * cy + 2 * cx + GRID_CHARS));
    }
    const int zone = v + zones - LEAF_BASE;
    if (zone < 0 || zone >= zones) throw ZoneError(Msg("geotag.zone_data_damaged"));
    return zones_[static_cast<size_t>(zone)];
}

const ZoneMap& zone_map(const fs::path& tz_js) {
    static std::mutex mu;
    static std::map<fs::path, std::unique_ptr<ZoneMap>> maps;
    std::lock_guard lock(mu);
    auto& slot = maps[tz_js];
    if (!slot) slot = std::make_unique<ZoneMap>(ZoneMap::load(tz_js));
    return *slot;
}

int zone_offset_minutes(const std::string& zone, int64_t utc_us) {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    if (!tz || *tz == icu::TimeZone::getUnknown()) throw ZoneError(Msg("geotag.unknown_zone", {{"zone", zone}}));
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz->getOffset(static_cast<UDate>(utc_us / 1000), false, raw, dst, status);
    if (U_FAILURE(status)) throw ZoneError(Msg("geotag.zone_no_rule", {{"zone", zone}}));
    return (raw + dst) / 60000;
}

ZoneSuggestion suggest_camera_zone(const std::vector<PhotoClock>& photos, const std::vector<gpx::TrackPoint>& track,
                                   const ZoneMap& map) {
    ZoneSuggestion out;
    std::map<int, int> offsets;  // offset -> photos
    std::vector<int64_t> local;  // camera clock readings of untagged photos
    for (const auto& p : photos) {
        if (!p.time) continue;
        if (p.tz_minutes) {
            ++out.tagged;
            ++offsets[*p.tz_minutes];
        } else {
            ++out.untagged;
            local.push_back(_capture_time_us(*p.time));
        }
    }
    // A camera beside a phone that writes its offset was most likely set
    // to the same zone.
    if (!offsets.empty()) {
        const auto most = std::max_element(offsets.begin(), offsets.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        out.tz_minutes = most->first;
        out.source = "photos";
        return out;
    }
    if (local.empty() || track.empty()) return out;

    // The place: the timed point nearest to the photos' middle time read as
    // UTC. That reading is off by the zone sought, at most a day's part,
    // which on a track moves the place by little compared with a zone's
    // size; a track without times gives its middle point.
    std::nth_element(local.begin(), local.begin() + static_cast<long>(local.size() / 2), local.end());
    const int64_t middle = local[local.size() / 2];
    const auto times = _track_times(track);
    size_t best = track.size() / 2;
    std::optional<int64_t> best_dt;
    for (size_t i = 0; i < times.size(); ++i) {
        if (!times[i]) continue;
        const int64_t dt = std::llabs(*times[i] - middle);
        if (!best_dt || dt < *best_dt) {
            best_dt = dt;
            best = i;
        }
    }
    out.zone = map.zone_at(track[best].lat, track[best].lon);
    const int64_t at = best_dt ? *times[best] : middle;
    out.tz_minutes = zone_offset_minutes(out.zone, at);
    out.source = "track";
    return out;
}

std::optional<HourShift> whole_hour_shift(const std::vector<PhotoTime>& photo_times,
                                          const std::vector<gpx::TrackPoint>& track, double offset_seconds,
                                          double max_gap_seconds, double tz_offset_seconds,
                                          const std::set<std::string>& tz_known_paths) {
    auto placed = [&](int hours) {
        int n = 0;
        for (const auto& m : match_photos(photo_times, track, offset_seconds + hours * 3600.0, max_gap_seconds,
                                          tz_offset_seconds, tz_known_paths))
            n += m.in_range ? 1 : 0;
        return n;
    };
    const int now = placed(0);
    std::optional<HourShift> best;
    for (int step = 1; step <= 14; ++step) {
        for (int hours : {-step, step}) {
            const int more = placed(hours) - now;
            if (more > 0 && (!best || more > best->more_photos)) best = HourShift{hours, more};
        }
    }
    return best;
}

}  // namespace lt::geotag
