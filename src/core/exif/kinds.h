#pragma once
// Media kinds by file extension. Every test looks at the name only: the
// part of the last path component from its last dot on, lower-cased. A
// component whose only dot is its first character (".jpg") has none.
// Neither the file's existence nor its content is looked at.
#include <filesystem>
#include <set>
#include <string>

namespace lt::exif {

extern const std::set<std::string> JPEG_LIKE_EXTS;  // .jpe .jpg .jpeg
extern const std::set<std::string> TIFF_EXTS;       // .tif .tiff
extern const std::set<std::string> HEIF_EXTS;       // .heic .heif
extern const std::set<std::string> RAW_EXTS;        // 15 camera RAW formats, DNG included
extern const std::set<std::string> VIDEO_EXTS;      // 12 video containers; .insp counts as video
extern const std::set<std::string> ALL_PHOTO_EXTS;  // JPEG-like, TIFF, HEIF and RAW
extern const std::set<std::string> ALL_MEDIA_EXTS;  // photos and videos

// The lower-cased extension with its dot (".jpg"), or "" when there is none.
std::string media_extension(const std::filesystem::path& path);

bool is_jpeg_like(const std::filesystem::path& path);
bool is_tiff(const std::filesystem::path& path);
bool is_heif(const std::filesystem::path& path);
bool is_raw(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);
bool is_photo(const std::filesystem::path& path);  // any photo set
bool is_media(const std::filesystem::path& path);  // photo or video

}  // namespace lt::exif
