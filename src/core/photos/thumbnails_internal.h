#pragma once
// The photo-pin thumbnail and the building blocks of every thumbnail, for the
// photo pins and the tests.
#include "core/photos/thumbnails.h"

namespace lt::photos {

inline constexpr int _THUMB_MAX_PX = 128;  // photo pins
inline constexpr int _THUMB_JPEG_Q = 78;

// Photo-pin thumbnail (128 px) through the disk cache; videos get none.
std::optional<std::string> _get_thumbnail_data_url(const std::filesystem::path& path);

// The scaling rule on a file or on encoded bytes.
std::optional<std::string> _scale_file(const std::filesystem::path& path, int size);
std::optional<std::string> _scale_bytes(const std::string& bytes, int size);

// SHA-1 of the absolute path, the modification time in nanoseconds and the
// size; none when the file's status cannot be read.
std::optional<std::string> _fingerprint(const std::filesystem::path& path);

}  // namespace lt::photos
