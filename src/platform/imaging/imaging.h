#pragma once
// Decoding, scaling and encoding of images (frames, tiles, photo
// thumbnails). libvips and libheif pull in a hundred image libraries whose
// loading alone would cost every command more than its whole start-up, so
// they live in a module of their own, lumotrek-imaging.so, opened at the
// first call here: beside the program in the build folder, in
// lib/lumotrek/ of an installation, or at LT_IMAGING_MODULE when that is
// set. A missing module fails each call with "render.image_module_missing".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging/backend.h"

namespace lt::imaging {

// Throws lt::Error: "render.image_unreadable" (empty bytes:
// "render.empty_image").
Pixels decode(std::string_view bytes);
// Within box × box, never enlarged; empty Pixels when the image has more
// than max_pixels (0: no limit). Throws like decode().
Pixels thumbnail(std::string_view bytes, int box, int64_t max_pixels = 0);
Pixels thumbnail_file(const std::filesystem::path& path, int box, int64_t max_pixels = 0);
Pixels thumbnail_pixels(const Pixels& image, int box);
Pixels grey(const Pixels& image);
// Throw "render.image_not_encodable".
std::string encode_png(const Pixels& image, int compression = 6);
std::string encode_jpeg(const Pixels& image, int quality, bool optimize = false);
// Throws lt::Error with libheif's reason.
Pixels decode_heif(const std::filesystem::path& path, int64_t max_pixels);
// The HEIF file's Exif item (Backend::heif_exif). Throws lt::Error when the
// module is missing or libheif does not start.
std::string heif_exif(const std::filesystem::path& path);

// Pixels of `bands` bands, every pixel `value` (one byte per band).
Pixels solid(int width, int height, const unsigned char* value, int bands, Colour colour = Colour::srgb);

// Where the module is looked for, first match wins.
std::vector<std::filesystem::path> _module_candidates();
// Opens the module at `path` (no caching); throws
// "render.image_module_missing" naming the path and the loader's reason.
const Backend& _open_module(const std::filesystem::path& path);

}  // namespace lt::imaging
