#pragma once
// Opening other track formats as if they were GPX: one reader per format
// behind a dispatch table by extension, and the conversion cache that keeps
// one GPX file (plus sensor sidecar) per version of a source file.
#include <filesystem>
#include <set>
#include <string>

#include "core/gpx/gpx.h"
#include "core/imports/imported_track.h"

namespace lt::imports {

// Extensions (lower case, with the dot) the dispatch table knows.
const std::set<std::string>& IMPORT_EXTS();

// Reads any importable track file into point rows and sensor columns.
// Throws TrackImportError ("Unbekanntes Track-Format: .xyz", the .txt and
// .json content tests, "Keine Track-Punkte in der Datei gefunden.") or the
// reader's own failure.
ImportedTrack parse_track(const std::filesystem::path& path);

// The cache file name of a source: "<stem>-<12 hex digits>.gpx", the digits
// from the source's absolute path, modification second and size.
std::string _cache_name(const std::filesystem::path& path);

// The GPX path to read for `path`: the path itself for GPX files and for
// extensions outside IMPORT_EXTS, else the converted file in `cache_dir`
// (converted now unless a cache file at least as new as the source exists).
std::filesystem::path ensure_gpx(const std::filesystem::path& path, const std::filesystem::path& cache_dir);
// The same, with what the user should know about the file (a wrong
// checksum, points left out) in `warnings`: from the conversion, and on
// every later open from the note kept beside the cached GPX file, also when
// that file itself is opened.
std::filesystem::path ensure_gpx(const std::filesystem::path& path, const std::filesystem::path& cache_dir,
                                 std::vector<gpx::TrackWarning>& warnings);

// The warnings kept with a cached GPX file; none for any other file.
std::vector<gpx::TrackWarning> import_warnings(const std::filesystem::path& gpx_path);

// Reads any track file, GPX or importable, into points and statistics
// without going through the cache (an imported track is named after its
// file, as its converted GPX would be), with the reader's warnings.
gpx::ParsedTrack read_track(const std::filesystem::path& path);

}  // namespace lt::imports
