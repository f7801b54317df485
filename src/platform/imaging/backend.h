#pragma once
// What the image module (lumotrek-imaging.so) hands to the program: one
// object whose methods the loader calls. Both sides are built from this
// header by the same compiler, so plain C++ crosses the boundary; a
// mismatch of IMAGING_ABI refuses the module instead of calling into a
// different layout.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lt::imaging {

inline constexpr int IMAGING_ABI = 1;
inline constexpr const char* IMAGING_ENTRY = "lt_imaging_backend";

// How the bands of a raster are to be read.
enum class Colour { srgb, grey, cmyk, other };

// An 8-bit raster held in memory: rows of width × bands bytes, bands
// interleaved. Alpha, when there is one, is the last band (grey + alpha,
// sRGB + alpha).
struct Pixels {
    int width = 0;
    int height = 0;
    int bands = 0;
    Colour colour = Colour::srgb;
    std::shared_ptr<unsigned char[]> data;
    size_t size() const { return static_cast<size_t>(width) * height * bands; }
    bool empty() const { return !data || width <= 0 || height <= 0 || bands <= 0; }
};

// Every method throws std::runtime_error with the library's reason on
// failure; the loader turns it into the program's own errors. Sizes are
// checked from the header before pixels are decoded where max_pixels is
// above 0: an image beyond it gives empty Pixels.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Pixels decode(std::string_view bytes) const = 0;
    // Within box × box, never enlarged, EXIF orientation applied once.
    virtual Pixels thumbnail(std::string_view bytes, int box, int64_t max_pixels) const = 0;
    virtual Pixels thumbnail_file(const std::string& path, int box, int64_t max_pixels) const = 0;
    virtual Pixels thumbnail_pixels(const Pixels& image, int box) const = 0;
    // Luminance, alpha dropped: one band.
    virtual Pixels grey(const Pixels& image) const = 0;
    virtual std::string encode_png(const Pixels& image, int compression) const = 0;
    // Alpha dropped, grey widened to sRGB, no metadata.
    virtual std::string encode_jpeg(const Pixels& image, int quality, bool optimize) const = 0;
    // The primary image of a HEIF file as interleaved sRGB, the container's
    // rotation and mirroring applied.
    virtual Pixels decode_heif(const std::string& path, int64_t max_pixels) const = 0;
    // The primary image's "Exif" metadata item as stored (its offset field
    // first); empty when there is none or the file is no HEIF.
    virtual std::string heif_exif(const std::string& path) const = 0;
};

// The module's one exported symbol (IMAGING_ENTRY): the backend, or null
// when `abi` is not the module's own.
using BackendEntry = const Backend* (*)(int abi);

}  // namespace lt::imaging
