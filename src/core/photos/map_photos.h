#pragma once
// Photos and signs on the route map: loading photos that carry a GPS
// position as pin records, and tying photos and signs to a place on the
// track (the track anchor, 0..1: a point's index / (points - 1)).
//
// Load result (photos_load and friends): {photos: [{path, lon, lat,
// elevation, datetime, thumb}], skipped_count (no position), failed_count
// (position but no thumbnail), total (photo files tried)}; `error` only when
// the whole call failed.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

namespace lt::photos {

// {photos: [], skipped_count: 0, failed_count: 0, total: 0}.
Json empty_load_result();

// Photo files of a path text or a list of paths: folders give their photo
// files sorted by name (no subfolders), photo files themselves; videos and
// everything else are left out. Paths are made absolute.
std::vector<std::filesystem::path> expand_paths(const Json& paths_or_folder);

// The folder's photo files by name, sorted, as full paths. Throws lt::Error
// "Kein Ordner" when `folder` is not a folder.
std::vector<std::string> list_photos_in_folder(const std::filesystem::path& folder);

// Pin records of the expanded paths that have a meaningful position and a
// thumbnail. `existing_paths` is accepted and not used.
Json load_photos_with_gps(const Json& paths_or_folder, const Json& existing_paths = nullptr);
// The same for a list of known photo paths (after a project was reopened).
Json refresh_thumbs_only(const Json& paths);

// Sets `track_anchor` in every record that is an object: the nearest of
// `coords` (squared degree differences, the first on a tie), 0 without a
// position or with fewer than 2 coordinates.
void compute_track_anchors(Json& records, const std::vector<std::array<double, 2>>& coords);

// Anchors by capture time: path -> anchor of the timed track point nearest
// in time, for photos taken within the track's time span widened by 15
// minutes on each side (a camera time without zone counts as UTC). Throws
// the track's reading errors.
Json photo_time_anchors(const std::vector<std::string>& paths, const std::filesystem::path& gpx_path);

}  // namespace lt::photos
