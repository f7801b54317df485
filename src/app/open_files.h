#pragma once
// Files the window is asked to open: those of its own command line and those
// later starts hand over. They wait here until the page takes them
// (consume_open_paths), so none is lost while the page is still starting.
#include <string>
#include <vector>

#include "base/json.h"

namespace lt::app {

// What the page does with a set of paths: a track for the studio, photos,
// videos and folders of them for the geotagger; the rest it cannot open.
struct OpenRequest {
    std::string track;                 // the last track given; empty for none
    std::vector<std::string> photos;   // media files
    std::vector<std::string> folders;
    std::vector<std::string> ignored;  // neither, or gone

    bool empty() const { return track.empty() && photos.empty() && folders.empty() && ignored.empty(); }
};

// Sorts `paths` by what they are (the file's extension; a folder by being
// one). Files that do not exist are ignored.
OpenRequest classify_open_paths(const std::vector<std::string>& paths);

// Adds `paths` to what waits for the page: a later track replaces an
// earlier one, photos and folders add up (each once).
void queue_open_paths(const std::vector<std::string>& paths);
// Takes everything waiting (and clears it) in one step.
OpenRequest take_open_request();

// {track (text or null), photos, folders, ignored}.
Json open_request_json(const OpenRequest& request);

}  // namespace lt::app
