/*
 * Sorts paths handed to the program into a track, media files, folders and the rest, and holds
 * them until they are fetched. queue_open_paths merges each new batch into one shared request, and
 * take_open_request empties it; both hold the same lock.
 */
#include "app/open_files.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/exif/kinds.h"
#include "core/imports/imports.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

std::mutex open_lock;
OpenRequest waiting;

bool is_track(const fs::path& p) {
    // Lower-casing makes Tour.GPX count as a track too.
    const std::string ext = to_lower(p.extension().string());
    return ext == ".gpx" || imports::IMPORT_EXTS().count(ext) > 0;
}

void add_once(std::vector<std::string>& list, const std::string& path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

OpenRequest classify_open_paths(const std::vector<std::string>& paths) {
    OpenRequest r;
    for (const std::string& p : paths) {
        std::error_code ec;
        // status follows links, so a link to a folder is sorted as a folder.
        const fs::file_status st = fs::status(p, ec);
        if (p.empty() || ec || !fs::exists(st)) add_once(r.ignored, p);
        else if (fs::is_directory(st)) add_once(r.folders, p);
        else if (!fs::is_regular_file(st)) add_once(r.ignored, p);
        else if (is_track(p)) r.track = p;
        else if (exif::is_media(p)) add_once(r.photos, p);
        else add_once(r.ignored, p);
    }
    return r;
}

void queue_open_paths(const std::vector<std::string>& paths) {
    // Sorting asks the file system, so it is done before the lock is taken.
    OpenRequest add = classify_open_paths(paths);
    std::lock_guard lock(open_lock);
    // A batch without a track leaves the waiting one in place.
    if (!add.track.empty()) waiting.track = add.track;
    for (const auto& p : add.photos) add_once(waiting.photos, p);
    for (const auto& p : add.folders) add_once(waiting.folders, p);
    for (const auto& p : add.ignored) add_once(waiting.ignored, p);
}

OpenRequest take_open_request() {
    std::lock_guard lock(open_lock);
    OpenRequest out;
    std::swap(out, waiting);
    return out;
}

Json open_request_json(const OpenRequest& r) {
    return Json{{"track", r.track.empty() ? Json(nullptr) : Json(r.track)},
                {"photos", r.photos},
                {"folders", r.folders},
                {"ignored", r.ignored}};
}

}  // namespace lt::app
