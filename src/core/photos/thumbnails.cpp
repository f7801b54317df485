#include "core/photos/thumbnails.h"
#include "core/photos/thumbnails_internal.h"

#include <libheif/heif.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "core/media/encoder.h"
#include "core/exif/exiftool.h"
#include "core/exif/kinds.h"
#include "base/logger.h"
#include "base/hash.h"
#include "base/text.h"

namespace lt::photos {
namespace fs = std::filesystem;

namespace {

// Embedded previews of 1000 bytes or less are placeholders, not pictures.
constexpr size_t MIN_PREVIEW_BYTES = 1000;

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("core.photos"); }

// libvips once per process, with the loaders that are not fuzzed for hostile
// input (ImageMagick, MATLAB, FITS, ...) blocked: thumbnails open whatever
// file the user dropped.
bool ensure_vips() {
    static const bool ok = [] {
        if (VIPS_INIT("lumotrek")) return false;
        vips_block_untrusted_set(TRUE);
        return true;
    }();
    return ok;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool within_limit(const vips::VImage& header) {
    return static_cast<int64_t>(header.width()) * header.height() <= MAX_IMAGE_PIXELS;
}

// Upright 8-bit sRGB without alpha, as JPEG without metadata.
std::string encode(vips::VImage img) {
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()->set("Q", _THUMB_JPEG_Q)->set("strip", true));
    size_t len = 0;
    const void* data = vips_blob_get(blob, &len);
    std::string out(static_cast<const char*>(data), len);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

vips::VOption* thumb_options(int size) {
    // Lanczos is vips_thumbnail's own kernel; "down" never enlarges, and the
    // EXIF orientation is applied (and dropped) on the way.
    return vips::VImage::option()->set("height", size)->set("size", VIPS_SIZE_DOWN);
}

std::optional<std::string> exiftool_preview(const fs::path& path, std::initializer_list<const char*> tags) {
    try {
        auto daemon = exif::ExifToolDaemon::get("read");
        if (!daemon) return std::nullopt;
        for (const char* tag : tags) {
            auto bytes = daemon->read_binary_tag(fs::absolute(path), tag);
            if (bytes && bytes->size() > MIN_PREVIEW_BYTES) return bytes;
        }
    } catch (...) {
        log()->debug("Vorschau über exiftool fehlgeschlagen ({}): {}", path.string(), message_of_current());
    }
    return std::nullopt;
}

std::mutex g_cache_mu;
fs::path g_cache_dir;

}  // namespace

std::string jpeg_data_url(const std::string& jpeg) { return "data:image/jpeg;base64," + base64_encode(jpeg); }

void set_cache_dir(const fs::path& dir) {
    std::lock_guard lock(g_cache_mu);
    g_cache_dir.clear();
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        log()->warn("photo-thumb-cache nicht anlegbar: {}", dir.string());
        return;
    }
    g_cache_dir = dir;
}

std::optional<std::string> _scale_file(const fs::path& path, int size) {
    if (!is_regular(path) || !ensure_vips()) return std::nullopt;
    try {
        const std::string name = fs::absolute(path).string();
        // Opened as a source, so brackets in a name are never read as load
        // options. The header alone (loaders are lazy) decides whether to decode.
        const vips::VImage header = vips::VImage::new_from_source(
            vips::VSource::new_from_file(name.c_str()), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (!within_limit(header)) {
            log()->debug("Bild zu groß für eine Vorschau ({}x{}): {}", header.width(), header.height(), name);
            return std::nullopt;
        }
        // thumbnail_source() decodes JPEGs at a reduced scale that still covers size.
        return encode(
            vips::VImage::thumbnail_source(vips::VSource::new_from_file(name.c_str()), size, thumb_options(size)));
    } catch (const std::exception& e) {
        log()->debug("Vorschau fehlgeschlagen ({}): {}", path.string(), e.what());
        return std::nullopt;
    }
}

std::optional<std::string> _scale_bytes(const std::string& bytes, int size) {
    if (bytes.empty() || !ensure_vips()) return std::nullopt;
    try {
        const vips::VImage header = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        if (!within_limit(header)) return std::nullopt;
        VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
        std::optional<std::string> out;
        try {
            out = encode(vips::VImage::thumbnail_buffer(blob, size, thumb_options(size)));
        } catch (...) {
            vips_area_unref(VIPS_AREA(blob));
            throw;
        }
        vips_area_unref(VIPS_AREA(blob));
        return out;
    } catch (const std::exception& e) {
        log()->debug("Vorschau aus Bytes fehlgeschlagen: {}", e.what());
        return std::nullopt;
    }
}

std::optional<std::string> extract_heif_thumbnail(const fs::path& path, int size) {
    if (!is_regular(path) || !ensure_vips()) return std::nullopt;
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    std::optional<std::string> out;
    try {
        // The decoder refuses images beyond the pixel limit before allocating.
        heif_context_set_maximum_image_size_limit(ctx.get(),
                                                  static_cast<int>(std::sqrt(static_cast<double>(MAX_IMAGE_PIXELS))));
        heif_error err = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
        if (err.code != heif_error_Ok) throw Error(err.message);
        err = heif_context_get_primary_image_handle(ctx.get(), &handle);
        if (err.code != heif_error_Ok) throw Error(err.message);
        const int64_t w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
        if (w * h > MAX_IMAGE_PIXELS) throw Error(Msg("render.image_too_large"));
        // Transformations of the container (irot, imir) are applied by the
        // decoder; the EXIF orientation describes the same turn and is left alone.
        err = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
        if (err.code != heif_error_Ok) throw Error(err.message);
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        const int iw = heif_image_get_width(image, heif_channel_interleaved);
        const int ih = heif_image_get_height(image, heif_channel_interleaved);
        if (!plane || iw <= 0 || ih <= 0) throw Error(Msg("render.no_image_data"));
        std::vector<uint8_t> rgb(static_cast<size_t>(iw) * ih * 3);
        for (int y = 0; y < ih; ++y)
            std::copy_n(plane + static_cast<size_t>(y) * stride, static_cast<size_t>(iw) * 3,
                        rgb.data() + static_cast<size_t>(y) * iw * 3);
        vips::VImage img = vips::VImage::new_from_memory(rgb.data(), rgb.size(), iw, ih, 3, VIPS_FORMAT_UCHAR);
        out = encode(img.thumbnail_image(size, thumb_options(size)));
    } catch (const std::exception& e) {
        log()->debug("HEIF Thumbnail-Generation fehlgeschlagen ({}): {}", path.string(), e.what());
        out.reset();
    }
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    return out;
}

std::optional<std::string> extract_raw_preview(const fs::path& path) {
    if (!is_regular(path)) return std::nullopt;
    return exiftool_preview(path, {"PreviewImage", "JpgFromRaw", "ThumbnailImage"});
}

std::optional<std::string> extract_video_embedded_thumbnail(const fs::path& path) {
    if (!is_regular(path)) return std::nullopt;
    return exiftool_preview(path, {"PreviewImage", "ThumbnailImage"});
}

std::optional<std::string> extract_video_thumbnail(const fs::path& path) {
    // A named pipe or device would block ffmpeg until its time limit.
    if (!is_regular(path)) return std::nullopt;
    if (auto embedded = extract_video_embedded_thumbnail(path)) return embedded;
    const auto ffmpeg = media::find_ffmpeg_for_thumbnails();
    if (!ffmpeg) return std::nullopt;
    return media::grab_video_frame(*ffmpeg, fs::absolute(path));
}

std::optional<std::string> geotagger_thumbnail_jpeg(const fs::path& path, int size) {
    if (exif::is_video(path)) {
        const auto frame = extract_video_thumbnail(path);
        return frame ? _scale_bytes(*frame, size) : std::nullopt;
    }
    if (exif::is_heif(path)) {
        if (auto jpeg = extract_heif_thumbnail(path, size)) return jpeg;
        const auto preview = extract_raw_preview(path);
        return preview ? _scale_bytes(*preview, size) : std::nullopt;
    }
    if (exif::is_raw(path)) {
        const auto preview = extract_raw_preview(path);
        return preview ? _scale_bytes(*preview, size) : std::nullopt;
    }
    return _scale_file(path, size);
}

std::optional<std::string> _fingerprint(const fs::path& path) {
    struct stat st {};
    const fs::path abs = fs::absolute(path);
    if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return sha1_hex(abs.string() + std::to_string(ns) + std::to_string(static_cast<long long>(st.st_size)));
}

std::optional<std::string> _get_thumbnail_data_url(const fs::path& path) {
    const auto fp = _fingerprint(path);
    fs::path cache;
    {
        std::lock_guard lock(g_cache_mu);
        cache = g_cache_dir;
    }
    const fs::path entry = cache.empty() || !fp ? fs::path() : cache / (*fp + ".jpg");
    if (!entry.empty() && is_regular(entry)) {
        try {
            return jpeg_data_url(read_file(entry));
        } catch (...) {
        }
    }
    std::optional<std::string> jpeg;
    if (exif::is_video(path)) return std::nullopt;
    if (exif::is_heif(path))
        jpeg = extract_heif_thumbnail(path, _THUMB_MAX_PX);
    else if (exif::is_raw(path)) {
        const auto preview = extract_raw_preview(path);
        if (preview) jpeg = _scale_bytes(*preview, _THUMB_MAX_PX);
    } else
        jpeg = _scale_file(path, _THUMB_MAX_PX);
    if (!jpeg) return std::nullopt;
    if (!entry.empty()) {
        try {
            write_file_atomic(entry, *jpeg);
        } catch (...) {
            log()->debug("photo-thumb-cache: Schreiben fehlgeschlagen: {}", message_of_current());
        }
    }
    return jpeg_data_url(*jpeg);
}

std::optional<std::string> thumbnail_data_url(const fs::path& path, int max_px) {
    std::optional<std::string> jpeg;
    if (exif::is_heif(path))
        jpeg = extract_heif_thumbnail(path, max_px);
    else if (exif::is_raw(path)) {
        const auto preview = extract_raw_preview(path);
        if (preview) jpeg = _scale_bytes(*preview, max_px);
    } else
        jpeg = _scale_file(path, max_px);
    return jpeg ? std::optional<std::string>(jpeg_data_url(*jpeg)) : std::nullopt;
}

}  // namespace lt::photos
