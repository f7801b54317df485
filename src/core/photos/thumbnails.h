#pragma once
// Thumbnails of photos and videos as JPEG bytes and data URLs, each kind from
// its cheapest source: a scaled JPEG decode, libheif for HEIF, the embedded
// preview image of a RAW file or video (exiftool "read" daemon), one ffmpeg
// frame.
//
// Scaling rule of every thumbnail: EXIF orientation applied once, shrunk
// (never enlarged) to fit N x N with Lanczos, alpha dropped, JPEG quality 78,
// no metadata. Files that are not regular files, images larger than
// MAX_IMAGE_PIXELS and anything that fails give no thumbnail, never an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lt::photos {

inline constexpr int GEOTAGGER_THUMB_PX = 220;
inline constexpr int SIGN_THUMB_PX = 600;
// Larger images are refused from their header, before any pixel is decoded.
inline constexpr int64_t MAX_IMAGE_PIXELS = 200'000'000;

// "data:image/jpeg;base64," and the Base64 of `jpeg`.
std::string jpeg_data_url(const std::string& jpeg);

// The disk cache of photo-pin thumbnails; an empty path disables it. A folder
// that cannot be created is logged and leaves the cache off.
void set_cache_dir(const std::filesystem::path& dir);

// The geotagger thumbnail's JPEG bytes at `size` (no cache; the bridge keeps
// the memory cache).
std::optional<std::string> geotagger_thumbnail_jpeg(const std::filesystem::path& path, int size = GEOTAGGER_THUMB_PX);
// Sign image in the rendered page; no cache.
std::optional<std::string> thumbnail_data_url(const std::filesystem::path& path, int max_px = SIGN_THUMB_PX);

std::optional<std::string> extract_video_thumbnail(const std::filesystem::path& path);
std::optional<std::string> extract_video_embedded_thumbnail(const std::filesystem::path& path);
std::optional<std::string> extract_raw_preview(const std::filesystem::path& path);
// Already the final JPEG at `size`; libheif applies the container's own
// rotation and mirroring (irot, imir), the EXIF orientation is not applied
// again.
std::optional<std::string> extract_heif_thumbnail(const std::filesystem::path& path, int size = GEOTAGGER_THUMB_PX);

}  // namespace lt::photos
