/*
 * Sorts files into media kinds by looking up their extension in fixed sets. The tests go through
 * in(), which compares the result of media_extension() with the entries of one set, so entries
 * must be lower case and carry their dot. The two combined sets are built by unite() from the
 * basic ones, so an extension added to a basic set reaches them too.
 */
#include "core/exif/kinds.h"

#include "base/text.h"

namespace lt::exif {

namespace {

std::set<std::string> unite(std::initializer_list<const std::set<std::string>*> sets) {
    std::set<std::string> out;
    for (const auto* s : sets) out.insert(s->begin(), s->end());
    return out;
}

bool in(const std::set<std::string>& set, const std::filesystem::path& path) {
    return set.count(media_extension(path)) > 0;
}

}  // namespace

const std::set<std::string> JPEG_LIKE_EXTS = {".jpe", ".jpg", ".jpeg"};
const std::set<std::string> TIFF_EXTS = {".tif", ".tiff"};
const std::set<std::string> HEIF_EXTS = {".heic", ".heif"};
const std::set<std::string> RAW_EXTS = {".arw", ".cr2", ".cr3", ".crw", ".dng", ".nef", ".nrw", ".orf",
                                        ".pef", ".raf", ".rw2", ".rwl", ".sr2", ".srf", ".srw"};
const std::set<std::string> VIDEO_EXTS = {".qt",  ".3gp", ".avi", ".lrv",  ".m4v",  ".mkv",
                                          ".mov", ".mp4", ".mts", ".insp", ".insv", ".m2ts"};
// Has to stand below the sets it copies: objects of one source file are initialised in order of
// definition, and an earlier copy would read sets not yet built.
const std::set<std::string> ALL_PHOTO_EXTS = unite({&JPEG_LIKE_EXTS, &TIFF_EXTS, &HEIF_EXTS, &RAW_EXTS});
const std::set<std::string> ALL_MEDIA_EXTS = unite({&ALL_PHOTO_EXTS, &VIDEO_EXTS});

std::string media_extension(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // Only the last dot counts: "IMG.1.JPG" gives ".jpg". A name ending in a dot gives ".", which
    // is in no set.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return to_lower(name.substr(dot));
}

bool is_jpeg_like(const std::filesystem::path& path) { return in(JPEG_LIKE_EXTS, path); }
bool is_tiff(const std::filesystem::path& path) { return in(TIFF_EXTS, path); }
bool is_heif(const std::filesystem::path& path) { return in(HEIF_EXTS, path); }
bool is_raw(const std::filesystem::path& path) { return in(RAW_EXTS, path); }
bool is_video(const std::filesystem::path& path) { return in(VIDEO_EXTS, path); }
bool is_photo(const std::filesystem::path& path) { return in(ALL_PHOTO_EXTS, path); }
bool is_media(const std::filesystem::path& path) { return in(ALL_MEDIA_EXTS, path); }

}  // namespace lt::exif
