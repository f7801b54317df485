/*
 * Turns paths into pin records and works out where along a track a photo or sign belongs. Loading
 * runs in stages: the input is expanded to photo files, a file must yield a position and then a
 * thumbnail to become a record, and files that drop out are counted by stage. Anchoring is
 * separate and has two ways: nearest by place for records with lon and lat, nearest by capture
 * time for photo paths against a GPX file. A photo whose metadata cannot be read does not stop the
 * rest of the batch.
 */
#include "core/photos/map_photos.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/exif/kinds.h"
#include "core/exif/read.h"
#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "core/photos/thumbnails.h"
#include "core/photos/thumbnails_internal.h"
#include "base/error.h"

namespace lt::photos {

namespace fs = std::filesystem;

namespace {

// 15 min * 60 s * 1,000,000 = 900,000,000 microseconds, the unit of the track times it is added
// to.
constexpr int64_t SPAN_MARGIN_US = 15LL * 60 * 1000000;

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("core.photos"); }

std::vector<fs::path> sorted_photo_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code fec;
        if (e.is_regular_file(fec) && exif::is_photo(e.path())) out.push_back(e.path());
    }
    // Directory iteration has no defined order, so the sort makes the result repeatable. Names
    // compare as plain text: IMG_10.jpg comes before IMG_2.jpg.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return out;
}

// No position and a failed read both come back as nullopt, so load_photos_with_gps counts both as
// skipped.
std::optional<exif::GpsPosition> position_of(const fs::path& path) {
    try {
        return exif::read_gps(path);
    } catch (const std::exception& e) {
        log()->debug("GPS nicht lesbar ({}): {}", path.string(), e.what());
        return std::nullopt;
    }
}

}  // namespace

Json empty_load_result() {
    return {{"photos", Json::array()}, {"skipped_count", 0}, {"failed_count", 0}, {"total", 0}};
}

// A single value is wrapped into a list first, so both input forms share the loop. Input order is
// kept, sorting applies within a folder, and a file named twice appears twice.
std::vector<fs::path> expand_paths(const Json& input) {
    Json items = input.is_array() ? input : Json::array({input});
    std::vector<fs::path> out;
    for (const auto& item : items) {
        if (!item.is_string() || item.get<std::string>().empty()) continue;
        std::error_code ec;
        const fs::path p = fs::absolute(item.get<std::string>(), ec);
        if (ec) continue;
        if (fs::is_directory(p, ec)) {
            for (auto& f : sorted_photo_files(p)) out.push_back(std::move(f));
        } else if (fs::is_regular_file(p, ec) && exif::is_photo(p)) {
            out.push_back(p);
        }
    }
    return out;
}

std::vector<std::string> list_photos_in_folder(const fs::path& folder) {
    std::error_code ec;
    // This check gives the translated error; a folder that exists but cannot be opened makes the
    // iterator below throw a filesystem_error instead.
    if (!fs::is_directory(folder, ec)) throw Error(Msg("render.not_a_folder"));
    std::vector<std::string> out;
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (exif::is_photo(e.path())) names.push_back(e.path());
    }
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    for (const auto& p : names) out.push_back(fs::absolute(p).string());
    return out;
}

Json load_photos_with_gps(const Json& paths_or_folder, const Json& /*existing_paths*/) {
    const std::vector<fs::path> paths = expand_paths(paths_or_folder);
    Json result = empty_load_result();
    int skipped = 0, failed = 0;
    for (const auto& path : paths) {
        // The position is checked before the thumbnail, so no picture is decoded for a photo that
        // cannot be pinned. The counts add up: of 10 files with 3 lacking a position and 1 lacking
        // a thumbnail, 6 become records.
        auto gps = position_of(path);
        if (!gps) {
            ++skipped;
            continue;
        }
        auto thumb = _get_thumbnail_data_url(path);
        if (!thumb) {
            ++failed;
            continue;
        }
        // The capture time is optional: when it is absent or unreadable the record is kept with a
        // null datetime.
        Json datetime = nullptr;
        try {
            if (auto t = exif::read_datetime(path)) datetime = exif::format_capture_time(*t);
        } catch (const std::exception&) {
        }
        result["photos"].push_back({{"path", path.string()},
                                    {"lon", gps->lon},
                                    {"lat", gps->lat},
                                    {"elevation", gps->alt ? Json(*gps->alt) : Json(nullptr)},
                                    {"datetime", datetime},
                                    {"thumb", *thumb}});
    }
    result["skipped_count"] = skipped;
    result["failed_count"] = failed;
    result["total"] = paths.size();
    log()->info("load_photos_with_gps: total={}, mit_gps={}, skipped={}, failed={}", paths.size(),
                result["photos"].size(), skipped, failed);
    return result;
}

Json refresh_thumbs_only(const Json& paths) { return load_photos_with_gps(paths); }

void compute_track_anchors(Json& records, const std::vector<std::array<double, 2>>& coords) {
    if (!records.is_array()) return;
    // The anchor divides by coords.size() - 1, which would be zero for a single coordinate.
    const bool usable = coords.size() >= 2;
    for (auto& r : records) {
        if (!r.is_object()) continue;
        auto lon = r.find("lon"), lat = r.find("lat");
        if (!usable || lon == r.end() || lat == r.end() || !lon->is_number() || !lat->is_number()) {
            r["track_anchor"] = 0.0;
            continue;
        }
        const double x = lon->get<double>(), y = lat->get<double>();
        size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < coords.size(); ++i) {
            const double dx = coords[i][0] - x, dy = coords[i][1] - y;
            const double d = dx * dx + dy * dy;
            // Strictly smaller, so the first of several equally near points wins. With 5
            // coordinates and the nearest at index 2 the anchor is 2 / 4 = 0.5.
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        r["track_anchor"] = static_cast<double>(best) / static_cast<double>(coords.size() - 1);
    }
}

Json photo_time_anchors(const std::vector<std::string>& paths, const fs::path& gpx_path) {
    Json anchors = Json::object();
    const gpx::ParsedTrack track = gpx::parse_gpx(gpx_path);
    const size_t n = track.points.size();
    // Fewer than two points would make the divisor n - 1 zero or wrap around, as n is unsigned.
    if (n < 2) return anchors;
    // Pairs of time and index in the whole track. Points without a time are left out here but
    // still count in the anchor: with 11 points and the nearest timed one at index 4 it is 4 / 10
    // = 0.4.
    std::vector<std::pair<int64_t, size_t>> timed;
    for (size_t i = 0; i < n; ++i) {
        if (!track.points[i].time) continue;
        if (auto us = gpx::parse_iso_time_us(*track.points[i].time)) timed.emplace_back(*us, i);
    }
    if (timed.empty()) return anchors;
    // The span is searched for rather than read from the two ends, because nothing here requires
    // the times to ascend.
    int64_t first = timed.front().first, last = first;
    for (const auto& [us, i] : timed) {
        first = std::min(first, us);
        last = std::max(last, us);
    }
    for (const auto& path : paths) {
        std::optional<exif::CaptureTime> t;
        try {
            t = exif::read_datetime(path);
        } catch (const std::exception&) {
        }
        // A photo without a usable capture time gets no key in the result, so callers must expect
        // missing paths.
        if (!t) continue;
        // A capture time without zone is taken as UTC.
        const int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
        // Both limits are inclusive. A track from 10:00 to 12:00 accepts photos from 09:45 to
        // 12:15; one taken at 12:10 is then tied to the point with the latest time.
        if (us < first - SPAN_MARGIN_US || us > last + SPAN_MARGIN_US) continue;
        size_t best = timed.front().second;
        int64_t best_d = std::numeric_limits<int64_t>::max();
        for (const auto& [tu, i] : timed) {
            const int64_t d = tu > us ? tu - us : us - tu;
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        anchors[path] = static_cast<double>(best) / static_cast<double>(n - 1);
    }
    return anchors;
}

}  // namespace lt::photos
