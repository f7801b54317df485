// The geotagger module: track, photo registration, matching, writing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include "app/api.h"
#include "app/api_geotagger_internal.h"
#include "app/api_imports.h"
#include "app/geotagger.h"
#include "app/paths.h"
#include "core/backup/backup.h"
#include "core/exif/exiftool.h"
#include "core/exif/kinds.h"
#include "core/exif/read.h"
#include "core/exif/write.h"
#include "core/geotag/match.h"
#include "core/photos/thumbnails.h"
#include "base/logger.h"
#include "base/message_json.h"
#include "base/text.h"

namespace lt::app {
namespace fs = std::filesystem;

// Missing and null both give def. Nothing is converted: the text "5" is an error and not the
// number 5, so a wrong argument is reported instead of being taken for a default.
double _arg_number(const Json& args, size_t i, double def) {
    const Json v = arg(args, i, def);
    if (v.is_null()) return def;
    if (!v.is_number()) throw Error(Msg("geotag.number_expected", {{"value", v.dump()}}));
    return v.get<double>();
}

// Takes only true, false or null. A number such as 1 makes get throw, which guarded turns into an
// error answer.
bool _arg_bool(const Json& args, size_t i, bool def) {
    const Json v = arg(args, i, def);
    return v.is_null() ? def : v.get<bool>();
}

// Photos are found by comparing paths as text, so register, load and remove bring them to this one
// form. "/a/b/../c.jpg" becomes "/a/c.jpg". The disk is not asked, so links stay unresolved.
std::string _normal_path(const std::string& p) { return fs::absolute(fs::path(p)).lexically_normal().string(); }

// An empty value becomes null, so the key is still present in the answer.
Json _opt_num(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json _opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

// Missing or null gives an empty list. An entry that is not text throws, and a single text is read
// as a list of one, because iterating over a plain JSON value visits that value once.
std::vector<std::string> arg_paths(const Json& args, size_t i) {
    std::vector<std::string> out;
    const Json v = arg(args, i, Json::array());
    if (v.is_null()) return out;
    for (const auto& p : v) out.push_back(p.get<std::string>());
    return out;
}

// Regular files only: a named pipe or device under a media name would block
// every reader that opens it.
bool is_regular(const fs::path& p) {
    // Links are followed, and a path that cannot be examined counts as not regular.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

Msg missing_exiftool_warning(int count) { return Msg("geotag.raw_skipped", {{"n", std::to_string(count)}}); }

// Files of a kind no position can be written into (PNG, WebP, ...): the
// user learns why they are missing instead of finding nothing to match.
Msg unsupported_warning(const std::set<std::string>& extensions, int count) {
    // Both lists are built side by side because they differ only for files without an extension.
    // The extensions "" and ".png" give "ohne Endung, .png" in German and "no extension, .png" in
    // English.
    std::string de, en;
    for (const auto& e : extensions) {
        if (!de.empty()) {
            de.append(", ");
            en.append(", ");
        }
        de.append(e.empty() ? std::string("ohne Endung") : e);
        en.append(e.empty() ? std::string("no extension") : e);
    }
    return Msg("geotag.unsupported_skipped", {{"n", std::to_string(count)}, {"extensions", MsgValue::forms(de, en)}});
}

// The German `warning` of an answer and, for the page's own language,
// `warnings`: each as {id, args}.
void add_warnings(Json& result, const std::vector<Msg>& warnings) {
    // Without warnings the result stays as it was. The null that register_paths puts under
    // `warning` then remains, while the answer of load_photos has no such key.
    if (warnings.empty()) return;
    std::string german;
    Json list = Json::array();
    for (const Msg& w : warnings) {
        if (!german.empty()) german.push_back(' ');
        german.append(w.de());
        list.push_back(message_json(w));
    }
    result["warning"] = german;
    result["warnings"] = list;
}

// Images a folder scan passes over, worth a word to the user.
bool is_other_image(const fs::path& p) {
    // load_photos_from_folder lets these through along with the media files, so that
    // register_paths counts them and warns. Other files, a text file for example, are dropped
    // without a word.
    static const std::set<std::string> kinds = {".png", ".webp", ".gif", ".bmp", ".avif", ".jxl"};
    return kinds.count(exif::media_extension(p)) > 0;
}

// --- track ---

Json load_gpx(Api& api, const Json& args) {
    return guarded([&] {
        const fs::path path = arg_string(args, 0);
        gpx::ParsedTrack t = gpx::parse_gpx(_ensure_gpx(path));
        const double km = t.stats.distance_m / 1000.0;
        // Fifty points for each kilometre begun, between 2 and 100000: 12.3 km gives 13 * 50 = 650
        // points, and the upper limit is reached at 2000 km. The clamping is done in double, so
        // the cast to int cannot overflow.
        const int target = static_cast<int>(std::max(2.0, std::min(100000.0, std::ceil(km) * 50.0)));
        std::vector<gpx::TrackPoint> display = gpx::downsample(t.points, target);
        Json coords = Json::array();
        // Longitude comes first in these pairs, unlike the lat, lon order of most answers here.
        for (const auto& p : display) coords.push_back(Json::array({p.lon, p.lat}));
        const Json result = ok_result({
            {"name", t.stats.name ? *t.stats.name : path.stem().string()},
            {"coords", std::move(coords)},
            {"bbox", gpx::to_json(t.stats.bbox)},
            {"time_start", _opt_text(t.points.front().time)},
            {"time_end", _opt_text(t.points.back().time)},
            {"n_points", t.points.size()},
            // The page suggests interpolation for sparsely recorded tracks.
            {"median_interval_s", _opt_num(geotag::median_interval_s(t.points))},
        });
        // Must come last, since it moves the points out of t that the answer was built from. A
        // failure before this leaves the track loaded earlier in place.
        api.geotagger.set_track(std::move(t.points), std::move(display), std::move(t.stats));
        return result;
    });
}

// --- photos ---

Json register_paths(Api& api, const std::vector<std::string>& given, bool previews) {
    // Shared by geotagger_register_photos and the folder scan. Empty paths and things that are not
    // regular files are passed over silently; regular files of other kinds are counted for a
    // warning. What is left goes to the workspace, which reports how many were new and how many
    // had to be left out for want of ExifTool.
    std::vector<std::string> candidates;
    int unsupported = 0;
    std::set<std::string> unsupported_exts;
    for (const auto& raw : given) {
        if (raw.empty()) continue;
        const std::string path = _normal_path(raw);
        if (!is_regular(path)) continue;
        if (exif::is_media(path)) {
            candidates.push_back(path);
        } else {
            // The count is per file but the extensions are a set: three PNG files give the number
            // 3 and a single ".png".
            ++unsupported;
            unsupported_exts.insert(exif::media_extension(path));
        }
    }
    const GeotaggerWorkspace::Registration reg = api.geotagger.register_photos(candidates, previews);
    const int missing_tool = reg.without_exiftool;
    if (missing_tool) log()->warn("geotagger_register_photos: {} Datei(en) ohne ExifTool übersprungen", missing_tool);
    if (unsupported)
        log()->warn("geotagger_register_photos: {} Datei(en) in nicht unterstütztem Format übersprungen", unsupported);
    log()->info("geotagger_register_photos: {} neu, {} insgesamt", reg.added, reg.photos.size());
    std::vector<Msg> warnings;
    if (missing_tool) warnings.push_back(missing_exiftool_warning(missing_tool));
    if (unsupported) warnings.push_back(unsupported_warning(unsupported_exts, unsupported));
    Json result = ok_result({{"photos", to_json(reg.photos)}, {"added", reg.added}, {"warning", nullptr}});
    add_warnings(result, warnings);
    return result;
}

Json register_photos(Api& api, const Json& args) {
    // A second argument false: no thumbnails (the command line).
    return guarded([&] { return register_paths(api, arg_paths(args, 0), _arg_bool(args, 1, true)); }, true);
}

// Photos and progress are read in one visit to the workspace, so they belong to the same moment.
// There is no guarded here: a failure reaches the caller as an exception.
Json get_state(Api& api, const Json&) {
    return api.geotagger.inspect([](const GeotaggerContents& c) {
        return ok_result({{"has_state", !c.photos.empty()},
                          {"photos", to_json(c.photos)},
                          {"thumb_progress", to_json(c.progress)}});
    });
}

Json clear(Api& api, const Json&) {
    return guarded([&] {
        api.geotagger.clear();
        // The workspace is already empty at this point, so a daemon that fails to shut down does
        // not turn the answer into an error.
        try {
            exif::ExifToolDaemon::shutdown();
        } catch (...) {
        }
        log()->info("geotagger_clear: Workspace geleert (Worker stopped, queue cleared, exiftool-Daemon beendet)");
        return ok_result();
    });
}

Json poll_thumbs(Api& api, const Json& args) {
    return guarded([&] {
        // The paths whose results the caller already has. With results for a, b and c and a sent
        // along, only b and c go back. Anything but a list means nothing is known, and all results
        // are sent.
        std::set<std::string> known;
        const Json k = arg(args, 0);
        if (k.is_array())
            for (const auto& p : k) known.insert(p.get<std::string>());
        return api.geotagger.inspect([&](const GeotaggerContents& c) {
            Json deltas = Json::object();
            // Paths are compared as they stand and not normalised, so the caller has to send back
            // the keys it was given.
            for (const auto& [path, result] : c.pass_results)
                if (!known.count(path)) deltas[path] = to_json(result);
            return ok_result({{"deltas", std::move(deltas)}, {"progress", to_json(c.progress)}});
        });
    });
}

Json remove_photos(Api& api, const Json& args) {
    return guarded([&] {
        std::set<std::string> gone;
        for (const auto& p : arg_paths(args, 0)) {
            // Both spellings are collected, as given and normalised. One photo can thus appear
            // twice in the set, which is why the answer takes its number from the workspace and
            // not from the size of the set.
            gone.insert(p);
            gone.insert(_normal_path(p));
        }
        return ok_result({{"removed", api.geotagger.remove_photos(gone)}});
    });
}

Json load_photos(Api& api, const Json& args) {
    return guarded(
        [&] {
            // Unlike registering, this reads times, positions and thumbnails within the call and
            // then replaces the whole list of photos. The list is built on the side, so if a photo
            // throws, the photos loaded before stay.
            std::vector<PhotoRecord> list;
            int missing_tool = 0;
            for (const auto& raw : arg_paths(args, 0)) {
                const std::string path = _normal_path(raw);
                if (!is_regular(path) || !exif::is_media(path)) continue;
                // RAW files and videos are left out when there is no ExifTool; they are counted so
                // the user can be told. Files that are no media at all were dropped above without
                // being counted.
                if ((exif::is_raw(path) || exif::is_video(path)) && !exif::find_exiftool()) {
                    ++missing_tool;
                    continue;
                }
                const exif::TimeReading t = exif::read_datetime_with_tz(path);
                const auto g = exif::read_gps(path);
                PhotoRecord rec;
                rec.origin = PhotoRecord::Origin::loaded;
                rec.path = path;
                rec.name = fs::path(path).filename().string();
                // Kept as text. match and compute_offset_from_reference turn it back with
                // parse_capture_time, so the format written here must be one that function reads.
                if (t.time) rec.meta.photo_time = exif::format_capture_time(*t.time);
                if (g) rec.meta.existing_gps = GpsPosition{g->lat, g->lon, g->alt};
                rec.meta.thumb = api.thumbnails.photo_thumbnail_data_url(path, photos::GEOTAGGER_THUMB_PX);
                rec.is_raw = exif::is_raw(path);
                rec.is_video = exif::is_video(path);
                rec.meta.tz_known = t.tz_known;
                rec.meta.tz_minutes = t.tz_minutes;
                list.push_back(std::move(rec));
            }
            // The answer is made before the list is moved into the workspace.
            Json result = ok_result({{"photos", to_json(list)}});
            api.geotagger.replace_photos(std::move(list));
            if (missing_tool) add_warnings(result, {Msg("geotag.raw_skipped_install", {{"n", std::to_string(missing_tool)}})});
            return result;
        },
        true);
}

Json load_photos_from_folder(Api& api, const Json& args) {
    return guarded(
        [&] {
            const fs::path folder = arg_string(args, 0);
            const bool recursive = _arg_bool(args, 1, false);
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) throw Error(Msg("geotag.no_valid_folder"));
            std::vector<std::string> paths;
            if (!recursive) {
                // Folders and other odd entries with a media name can get into this list;
                // register_paths drops whatever is not a regular file.
                for (const auto& e : fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec))
                    if (exif::is_media(e.path()) || is_other_image(e.path())) paths.push_back(e.path().string());
                // All entries lie in the one folder, so the file name alone settles the order.
                std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
                    return fs::path(a).filename().string() < fs::path(b).filename().string();
                });
            } else {
                // Files in the folder, its subfolders and theirs: deep enough
                // for a card's DCIM/100CANON layout, shallow enough not to
                // wander through a whole disk.
                fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
                // The increment reports through ec instead of throwing. An error ends the walk,
                // and what was found until then is still registered.
                for (; !ec && it != end; it.increment(ec)) {
                    // Depth 0 is the folder's own content, so DCIM/100CANON/a.jpg below it has
                    // depth 2. Descent is switched off there before the iterator moves on, because
                    // the increment would otherwise enter the next level.
                    if (it.depth() >= 2) it.disable_recursion_pending();
                    if (it.depth() <= 2 && (exif::is_media(it->path()) || is_other_image(it->path())))
                        paths.push_back(it->path().string());
                }
                // Sorted by full path here, which keeps the files of each subfolder together.
                std::sort(paths.begin(), paths.end());
            }
            return register_paths(api, paths, _arg_bool(args, 2, true));
        },
        true);
}

Json find_gpx_near(Api&, const Json& args) {
    return guarded(
        [&] {
            const fs::path folder = fs::absolute(fs::path(arg_string(args, 0))).lexically_normal();
            std::error_code ec;
            if (arg_string(args, 0).empty() || !fs::is_directory(folder, ec)) throw Error(Msg("geotag.no_valid_folder"));
            // closeness is the ring in which a file was found: 0 for the folder itself, 1 for its
            // parent, 2 for a folder beside it.
            struct Hit {
                int closeness;
                double mtime;
                Json rec;
            };
            std::vector<Hit> hits;
            std::set<std::string> seen;
            auto scan = [&](const fs::path& dir, int closeness) {
                std::error_code e;
                for (const auto& entry : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, e)) {
                    std::error_code fe;
                    if (!entry.is_regular_file(fe) || to_lower(entry.path().extension().string()) != ".gpx") continue;
                    // The scans run from the nearest ring outwards, so a path met twice keeps its
                    // first and closest entry.
                    if (!seen.insert(entry.path().string()).second) continue;
                    // Given as seconds since 1970. If the time cannot be read it is 0, which puts
                    // the file last within its ring.
                    const auto mt = fs::last_write_time(entry.path(), fe);
                    const double mtime =
                        fe ? 0.0
                           : std::chrono::duration<double>(std::chrono::file_clock::to_sys(mt).time_since_epoch()).count();
                    // This call sets fe afresh, so an unreadable time does not also turn the size
                    // into 0.
                    const auto size = entry.file_size(fe);
                    hits.push_back({closeness, mtime,
                                    Json{{"path", entry.path().string()},
                                         {"name", entry.path().filename().string()},
                                         {"mtime", mtime},
                                         {"size", fe ? 0 : size}}});
                }
            };
            scan(folder, 0);
            // With a trailing slash, "/tours/day1/" has an empty file name, and its parent_path is
            // "/tours/day1". Without this step the parent taken below would be the folder itself
            // and not "/tours".
            const fs::path dir = folder.has_filename() ? folder : folder.parent_path();
            // A root folder has no parent to search and no folders beside it.
            if (dir != dir.root_path()) {
                const fs::path parent = dir.parent_path();
                scan(parent, 1);
                std::error_code e;
                for (const auto& sib : fs::directory_iterator(parent, fs::directory_options::skip_permission_denied, e)) {
                    std::error_code se;
                    // The folder itself was already scanned as ring 0.
                    if (sib.is_directory(se) && sib.path() != dir) scan(sib.path(), 2);
                }
            }
            // The ring counts before the age: a track from last year in the folder itself comes
            // ahead of one from today in the parent. Within a ring the newest comes first, and the
            // list is then cut to ten.
            std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
                return a.closeness != b.closeness ? a.closeness < b.closeness : a.mtime > b.mtime;
            });
            Json matches = Json::array();
            for (size_t i = 0; i < hits.size() && i < 10; ++i) matches.push_back(hits[i].rec);
            return ok_result({{"matches", std::move(matches)}});
        },
        true);
}

// --- matching ---

// The per-group corrections of a match call: `camera` (null: unknown
// camera), and the group's own `offset_seconds` and `tz_offset_minutes`
// (absent or null: the defaults).
ClockSettings clock_settings_of(const Json& groups, double offset, double tz_minutes) {
    if (!groups.is_array()) throw Error(Msg("geotag.groups_list_expected"));
    ClockSettings s;
    // These two hold for groups that bring no value of their own.
    s.offset_seconds = offset;
    s.tz_offset_minutes = tz_minutes;
    for (const auto& g : groups) {
        if (!g.is_object()) throw Error(Msg("geotag.group_object_expected", {{"value", g.dump()}}));
        // The camera stays unset when it is null, and that is the group of photos whose camera is
        // unknown.
        GroupClock c;
        const Json cam = g.value("camera", Json(nullptr));
        if (!cam.is_null() && !cam.is_string()) throw Error(Msg("geotag.camera_text_expected", {{"value", cam.dump()}}));
        if (cam.is_string()) c.camera = cam.get<std::string>();
        // Absent and null leave the value unset, so the default applies. A 0 is a value of its own
        // and overrides the default.
        auto number = [&](const char* key) -> std::optional<double> {
            const Json v = g.value(key, Json(nullptr));
            if (v.is_null()) return std::nullopt;
            if (!v.is_number() || !std::isfinite(v.get<double>())) throw Error(Msg("geotag.number_expected_for", {{"key", key}, {"value", v.dump()}}));
            return v.get<double>();
        };
        c.offset_seconds = number("offset_seconds");
        c.tz_offset_minutes = number("tz_offset_minutes");
        // Zones up to 14 hours either way pass: 840 minutes is accepted, 841 is not. The message
        // names hours, so 870 minutes reads as 14.5.
        if (c.tz_offset_minutes && std::fabs(*c.tz_offset_minutes) > 14 * 60) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", *c.tz_offset_minutes / 60.0);
            throw Error(Msg("geotag.zone_out_of_range", {{"hours", buf}}));
        }
        // A later entry for the same camera replaces an earlier one.
        std::erase_if(s.groups, [&](const GroupClock& x) { return x.camera == c.camera; });
        // Cameras are compared as optionals, so two entries without a camera also count as the
        // same group and the later one stays.
        s.groups.push_back(std::move(c));
    }
    return s;
}

Json match(Api& api, const Json& args) {
    return guarded(
        [&] {
            // Takes offset, largest gap, zone, groups and interpolation in this order. What
            // matching needs is copied out of the workspace, each photo's time is corrected, the
            // matching runs on the copies, and the results are then joined with the photo data by
            // index.
            const double offset = _arg_number(args, 0, 0.0);
            const double max_gap = _arg_number(args, 1, 600.0);
            const double tz_minutes = _arg_number(args, 2, 0.0);
            const Json groups = arg(args, 3);
            geotag::MatchOptions options;
            options.max_gap_seconds = max_gap;
            options.interpolate = _arg_bool(args, 4, false);
            // Without groups every photo takes the one offset and zone given.
            const bool per_group = !groups.is_null();
            // Has to happen before the visit below, where photo_correction works from the
            // workspace's contents. The settings stay there after this call; a call without groups
            // leaves them alone.
            if (per_group) api.geotagger.set_clocks(clock_settings_of(groups, offset, tz_minutes));
            geotag::ClockCorrection global;
            global.offset_seconds = offset;
            // Minutes to seconds: a zone of 120 minutes becomes 7200.
            global.tz_offset_seconds = tz_minutes * 60.0;
            // What matching needs of each photo (not its thumbnail).
            struct Photo {
                std::string name;
                std::optional<std::string> photo_time;
                std::optional<GpsPosition> existing_gps;
                std::optional<std::string> camera;
                std::optional<double> clock_offset;
            };
            std::vector<gpx::TrackPoint> track;
            std::vector<Photo> photos;
            std::vector<geotag::CorrectedPhoto> input;
            // Everything is copied inside this visit, so the matching itself runs afterwards
            // without keeping the workspace busy.
            api.geotagger.inspect([&](const GeotaggerContents& c) {
                track = c.track;
                for (const auto& p : c.photos) {
                    std::optional<exif::CaptureTime> t;
                    if (p.meta.photo_time) t = exif::parse_capture_time(*p.meta.photo_time);
                    const geotag::ClockCorrection clock = per_group ? photo_correction(c, p) : global;
                    // A photo without a capture time is still entered, with no corrected time.
                    // Leaving it out would shift the positions of the photos after it.
                    geotag::CorrectedPhoto in{p.path, t, std::nullopt};
                    std::optional<double> clock_offset;
                    if (t) {
                        in.corrected_us = geotag::corrected_time_us(*t, p.meta.tz_known, clock);
                        // Asked for this photo's own capture time, as the offset is reported for
                        // each photo and not for each group.
                        clock_offset = geotag::offset_at(*t, p.meta.tz_known, clock);
                    }
                    // input and photos grow together, so the same index means the same photo in
                    // both. The loop over the results relies on that, and on match_corrected
                    // giving one result per input in the same order.
                    input.push_back(std::move(in));
                    photos.push_back({p.name, p.meta.photo_time, p.meta.existing_gps, p.meta.camera, clock_offset});
                }
            });
            // Tested on the copies after the visit. If both are missing, the track is the one
            // reported.
            if (track.empty()) throw Error(Msg("geotag.track_not_loaded"));
            if (photos.empty()) throw Error(Msg("geotag.no_photos_loaded"));
            const auto found = geotag::match_corrected(input, track, options);
            Json out = Json::array();
            for (size_t i = 0; i < found.size(); ++i) {
                const auto& m = found[i];
                const Photo& p = photos[i];
                Json rec{
                    {"path", m.path},
                    {"name", p.name},
                    {"photo_time", _opt_text(p.photo_time)},
                    {"matched_time_utc",
                     m.matched_time_utc ? Json(gpx::format_iso_time_utc(*m.matched_time_utc)) : Json(nullptr)},
                    {"lat", _opt_num(m.lat)},
                    {"lon", _opt_num(m.lon)},
                    {"alt", _opt_num(m.alt)},
                    {"track_index", m.track_index ? Json(*m.track_index) : Json(nullptr)},
                    {"time_delta_s", _opt_num(m.time_delta_s)},
                    {"in_range", m.in_range},
                    {"existing_gps", p.existing_gps ? to_json(*p.existing_gps) : Json(nullptr)},
                };
                // The group and the clock offset this photo got, so that a
                // write that corrects capture times shifts each by its own.
                if (per_group) {
                    rec["camera"] = _opt_text(p.camera);
                    rec["offset_seconds"] = _opt_num(p.clock_offset);
                }
                out.push_back(std::move(rec));
            }
            return ok_result({{"matches", std::move(out)}});
        },
        true);
}

Json compute_offset_from_reference(Api& api, const Json& args) {
    return guarded([&] {
        const std::string path = arg_string(args, 0);
        const double lat = _arg_number(args, 1, 0.0), lon = _arg_number(args, 2, 0.0);
        std::vector<gpx::TrackPoint> track;
        std::optional<exif::CaptureTime> t;
        // An empty path stays empty and is not normalised, since there would be no photo to name.
        const std::string normal = path.empty() ? std::string() : _normal_path(path);
        api.geotagger.inspect([&](const GeotaggerContents& c) {
            track = c.track;
            for (const auto& p : c.photos) {
                // A photo matches by the path as given or by its normalised form. The search ends
                // at the first match, even if that photo has no time.
                if (p.path != path && (path.empty() || p.path != normal)) continue;
                if (p.meta.photo_time) t = exif::parse_capture_time(*p.meta.photo_time);
                break;
            }
        });
        if (track.empty()) throw Error(Msg("geotag.track_not_loaded"));
        // A path that belongs to no photo in the workspace ends here too, with the same message as
        // a photo without a capture time.
        if (!t) throw Error(Msg("geotag.photo_no_exif_time"));
        // The time comes straight from photo_time, so offsets set for the camera groups do not
        // enter into the result.
        const double offset = geotag::derive_offset_from_reference(*t, lat, lon, track);
        return ok_result({{"offset_seconds", offset}, {"human", geotag::_format_offset(offset)}});
    });
}

Json track_point_at(Api& api, const Json& args) {
    return guarded([&] {
        // Longitude is the first argument here, whereas compute_offset_from_reference takes the
        // latitude first.
        const double lon = _arg_number(args, 0, 0.0), lat = _arg_number(args, 1, 0.0);
        std::vector<gpx::TrackPoint> track;
        // Snaps to the thinned track that load_gpx sent as coords, so the point found is one of
        // that line. The full track serves when there is no thinned one.
        api.geotagger.inspect([&](const GeotaggerContents& c) { track = c.display.empty() ? c.track : c.display; });
        const geotag::TrackSnap s = geotag::snap_to_track(track, lon, lat);
        return ok_result(
            {{"lat", s.lat}, {"lon", s.lon}, {"ele", _opt_num(s.ele)}, {"time", _opt_text(s.time)}, {"dist_m", s.dist_m}});
    });
}

// --- writing ---

bool has_coords(const Json& m) {
    // The altitude is not required. contains is false for anything but an object, so an entry of
    // another type simply counts as having no coordinates.
    return m.contains("lat") && m["lat"].is_number() && m.contains("lon") && m["lon"].is_number();
}

bool write_running(Api& api) { return api.geotagger.write_job().running(); }

// Never returns. Both tests in start_write end here, so an early and a late refusal look the same
// to the caller.
void refuse_second_write() {
    log()->warn("geotagger_start_write: ABBRUCH — Schreibvorgang läuft bereits");
    throw Error(Msg("geotag.write_running"));
}

Json start_write(Api& api, const Json& args) {
    return guarded(
        [&] {
            // Sorts the matches into those to write and those to leave, then hands the rest to the
            // background write job and returns. geotagger_write_status follows the job; write_sync
            // does the writing within the call instead.
            const Json matches = arg(args, 0, Json::array());
            WriteJobOptions opt;
            opt.make_backup = _arg_bool(args, 1, true);
            const bool overwrite = _arg_bool(args, 2, false);
            opt.adjust_photo_time = _arg_bool(args, 3, false);
            opt.offset_seconds = _arg_number(args, 4, 0.0);
            opt.set_time_from_track = _arg_bool(args, 5, false);
            opt.raw_sidecar = _arg_bool(args, 6, false);
            log()->info("geotagger_start_write: {} Treffer, backup={}, overwrite={}, raw_sidecar={}", matches.size(),
                        opt.make_backup, overwrite, opt.raw_sidecar);
            if (write_running(api)) refuse_second_write();
            if (!matches.is_array()) throw Error(Msg("geotag.matches_expected"));
            int without_coords = 0, skipped_existing = 0;
            for (const auto& m : matches) {
                // Each match falls into exactly one group, coordinates first. An existing position
                // of null or {} counts as none. Of 10 matches, 2 without coordinates and 3 already
                // positioned leave 5 to write, or 8 when overwrite is set.
                if (!has_coords(m)) {
                    ++without_coords;
                } else if (!overwrite && m.contains("existing_gps") && !m["existing_gps"].is_null() &&
                           !m["existing_gps"].empty()) {
                    ++skipped_existing;
                } else {
                    opt.matches.push_back(m);
                }
            }
            log()->info("geotagger_start_write: {} zu schreiben, {} ohne Koordinaten, {} mit vorhandener Position",
                        opt.matches.size(), without_coords, skipped_existing);
            if (opt.matches.empty()) {
                log()->warn("geotagger_start_write: nichts zu schreiben ({} ohne Koordinaten, {} mit vorhandener Position)",
                            without_coords, skipped_existing);
                Json f = fail(Msg("geotag.nothing_to_write"));
                // Sent with the failure so the caller can tell photos that already have a position
                // from photos that found no match.
                f["skipped_existing"] = skipped_existing;
                return f;
            }
            log()->info("geotagger_start_write: erstes Foto {}", opt.matches.front().value("path", ""));
            // The background pass over the photos is told to stop before the writer starts, and is
            // given up to three seconds for it.
            api.geotagger.stop_pass(std::chrono::seconds(3));
            // Taken now because opt is moved into the job below, while the answer still needs the
            // number.
            const int total = static_cast<int>(opt.matches.size());
            // Another start may have won since the test above.
            if (!api.geotagger.write_job().start(started_write(total, skipped_existing), std::move(opt)))
                refuse_second_write();
            return ok_result({{"total", total}, {"skipped_existing", skipped_existing}});
        },
        true);
}

Json write_status(Api& api, const Json&) { return to_json(api.geotagger.write_job().status()); }

Json write_cancel(Api& api, const Json&) {
    // This only asks the job to stop. False means that no write was running.
    if (!api.geotagger.write_job().cancel()) return fail(Msg("geotag.nothing_running"));
    log()->info("geotagger_write_cancel: Abbruch angefordert");
    return ok_result();
}

// Copies `src` to `target` with its times and permission bits, through a
// temporary file beside the target, so an existing target is replaced in
// one step and never left half written.
void copy_replacing(const fs::path& src, const fs::path& target) {
    const fs::path tmp = unique_temp_path(target);
    try {
        fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
        fs::permissions(tmp, fs::status(src).permissions());
        // Set after the copy, because writing the contents gives the file a new time.
        fs::last_write_time(tmp, fs::last_write_time(src));
        fs::rename(tmp, target);
    } catch (...) {
        std::error_code ec;
        // Clean-up reports through ec, so a failure here cannot replace the exception that is
        // passed on below.
        fs::remove(tmp, ec);
        throw;
    }
}

Json export_tagged(Api&, const Json& args) {
    return guarded(
        [&] {
            const Json items = arg(args, 0, Json::array());
            const fs::path dest = arg_string(args, 1);
            std::error_code ec;
            if (dest.empty() || !fs::is_directory(dest, ec)) throw Error(Msg("geotag.no_valid_target_folder"));
            int exported = 0, skipped = 0;
            Json errors = Json::array();
            for (const auto& item : items) {
                const std::string src = item.value("src", "");
                std::string name = item.value("name", "");
                // Only the last part of the name is used, so "sub/a.jpg" ends up as "a.jpg"
                // directly in the target folder. Without a name, the source's file name is taken.
                name = fs::path(name.empty() ? src : name).filename().string();
                std::error_code e;
                // "." and ".." survive the step above as file names but stand for folders, so they
                // are skipped like an empty name.
                if (src.empty() || name.empty() || name == "." || name == ".." || !fs::is_regular_file(src, e)) {
                    ++skipped;
                    continue;
                }
                const fs::path target = dest / name;
                std::error_code eq;
                // Exporting into the photo's own folder would copy the file onto itself. A target
                // that does not exist yet is no match, so the copy goes ahead.
                if (fs::equivalent(src, target, eq) && !eq) {
                    ++skipped;
                    continue;
                }
                // One failing file does not stop the rest. It goes into errors and not into
                // skipped, and the answer as a whole stays ok.
                try {
                    copy_replacing(src, target);
                    ++exported;
                } catch (...) {
                    errors.push_back(name + ": " + message_of_current());
                }
            }
            log()->info("geotagger_export_tagged: {} exportiert, {} übersprungen, {} Fehler → {}", exported, skipped,
                        errors.size(), dest.string());
            return ok_result(
                {{"exported", exported}, {"skipped", skipped}, {"errors", std::move(errors)}, {"dest", dest.string()}});
        },
        true);
}

Json write_sync(Api& api, const Json& args) {
    return guarded(
        [&] {
            // Writes within the call and returns when the last photo is done, without a job,
            // progress or cancel. Positions already in the photos are not looked at: each match
            // with coordinates is written.
            const Json matches = arg(args, 0, Json::array());
            const bool make_backup = _arg_bool(args, 1, true);
            if (write_running(api)) throw Error(Msg("geotag.write_running"));
            Json backup_path = nullptr;
            if (make_backup) {
                // The backup is made before the first write. If it fails, the exception ends the
                // call while the photos are still unchanged. With no photo to write there is no
                // backup, and backup_path stays null.
                std::vector<fs::path> paths;
                for (const auto& m : matches)
                    if (m.contains("lat") && !m["lat"].is_null()) paths.emplace_back(m.value("path", ""));
                if (!paths.empty())
                    backup_path = backup::make_photo_backup(paths, app_paths().backups_dir, "geotag").string();
            }
            int written = 0, skipped = 0;
            Json errors = Json::array();
            for (const auto& m : matches) {
                if (!has_coords(m)) {
                    ++skipped;
                    continue;
                }
                const std::string path = m.value("path", "");
                try {
                    // Time and altitude are optional. What the match lacks is passed on as empty,
                    // and the position is written without it.
                    const auto ts = match_timestamp_us(m);
                    const std::optional<double> alt =
                        m.contains("alt") && m["alt"].is_number() ? std::optional<double>(m["alt"].get<double>())
                                                                  : std::nullopt;
                    exif::write_gps(path, m["lat"].get<double>(), m["lon"].get<double>(), alt,
                                    ts ? std::optional<exif::Instant>(exif::Instant(std::chrono::microseconds(*ts)))
                                       : std::nullopt);
                    ++written;
                } catch (...) {
                    errors.push_back(path + ": " + message_of_current());
                    // A failed photo counts as skipped and is listed in errors too. Of three
                    // matches, one without coordinates and one failing give written 1, skipped 2
                    // and one error.
                    ++skipped;
                }
            }
            log()->info("geotagger_write: {} geschrieben, {} übersprungen", written, skipped);
            return ok_result({{"written", written},
                              {"skipped", skipped},
                              {"errors", std::move(errors)},
                              {"backup_path", std::move(backup_path)}});
        },
        true);
}

}  // namespace

// The two write methods are easily confused: geotagger_write runs within the call,
// geotagger_start_write in the background job that geotagger_write_status and
// geotagger_write_cancel refer to.
void register_geotagger_methods(MethodTable& t) {
    t["geotagger_load_gpx"] = load_gpx;
    t["geotagger_get_state"] = get_state;
    t["geotagger_clear"] = clear;
    t["geotagger_register_photos"] = register_photos;
    t["geotagger_poll_thumbs"] = poll_thumbs;
    t["geotagger_remove_photos"] = remove_photos;
    t["geotagger_load_photos"] = load_photos;
    t["geotagger_load_photos_from_folder"] = load_photos_from_folder;
    t["geotagger_find_gpx_near"] = find_gpx_near;
    t["geotagger_start_write"] = start_write;
    t["geotagger_write_status"] = write_status;
    t["geotagger_write_cancel"] = write_cancel;
    t["geotagger_export_tagged"] = export_tagged;
    t["geotagger_write"] = write_sync;
    t["geotagger_match"] = match;
    t["geotagger_compute_offset_from_reference"] = compute_offset_from_reference;
    t["geotagger_track_point_at"] = track_point_at;
}

}  // namespace lt::app
