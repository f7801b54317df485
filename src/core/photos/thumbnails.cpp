/*
 * Produces small JPEGs by choosing a source from the file's kind: a direct scaled decode, a HEIF
 * decode, a preview read through exiftool, or a video frame. The extract functions for RAW and
 * video return bytes as found, and those pass through _scale_bytes before they count as a
 * thumbnail; the HEIF and file paths already end in the final encoding. Failures along the way are
 * logged and become nullopt, so callers test the optional. The photo-pin path adds a disk cache in
 * front, whose folder is shared state behind a mutex and has to be set beforehand for the cache to
 * take part.
 */
#include "core/photos/thumbnails.h"
#include "core/photos/thumbnails_internal.h"

#include <sys/stat.h>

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
#include "platform/imaging/imaging.h"

namespace lt::photos {
namespace fs = std::filesystem;

namespace {

// Embedded previews of 1000 bytes or less are placeholders, not pictures.
constexpr size_t MIN_PREVIEW_BYTES = 1000;

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("core.photos"); }

// The error-code overload makes a missing or unreachable file simply false, where the plain one
// could throw.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Upright 8-bit sRGB without alpha, as JPEG without metadata.
std::string encode(const imaging::Pixels& img) { return imaging::encode_jpeg(img, _THUMB_JPEG_Q); }

// A missing image module is said once in the log: thumbnails fail quietly,
// and without the line nobody would learn why every one is absent.
void note_failure(const char* what, const std::string& where, const std::exception& e) {
    // Needs the lt::Error type to read the message id; other exceptions give a null pointer here
    // and go to the debug log.
    const auto* err = dynamic_cast<const Error*>(&e);
    if (err && err->message_id() == "render.image_module_missing") {
        static std::once_flag once;
        std::call_once(once, [&] { log()->error("{}", e.what()); });
        return;
    }
    log()->debug("{} ({}): {}", what, where, e.what());
}

// Tries the tags in the given order and returns the first preview above the minimum size: one of
// exactly 1000 bytes is passed over for the next tag. Exceptions end in the log, so callers see
// nullopt for a missing daemon, a missing preview and a failed read alike.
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

// Guards g_cache_dir, which set_cache_dir may change while another thread is making a thumbnail.
std::mutex g_cache_mu;
fs::path g_cache_dir;

}  // namespace

std::string jpeg_data_url(const std::string& jpeg) { return "data:image/jpeg;base64," + base64_encode(jpeg); }

void set_cache_dir(const fs::path& dir) {
    std::lock_guard lock(g_cache_mu);
    // Cleared before anything can fail, so an unusable new folder leaves the cache off rather than
    // pointing at the previous one.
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
    if (!is_regular(path)) return std::nullopt;
    try {
        const imaging::Pixels img = imaging::thumbnail_file(fs::absolute(path), size, MAX_IMAGE_PIXELS);
        // An empty result is how the image layer reports a picture above MAX_IMAGE_PIXELS; it has
        // to be caught before encoding.
        if (img.empty()) {
            log()->debug("Bild zu groß für eine Vorschau: {}", path.string());
            return std::nullopt;
        }
        return encode(img);
    } catch (const std::exception& e) {
        note_failure("Vorschau fehlgeschlagen", path.string(), e);
        return std::nullopt;
    }
}

std::optional<std::string> _scale_bytes(const std::string& bytes, int size) {
    if (bytes.empty()) return std::nullopt;
    try {
        const imaging::Pixels img = imaging::thumbnail(bytes, size, MAX_IMAGE_PIXELS);
        if (img.empty()) return std::nullopt;
        return encode(img);
    } catch (const std::exception& e) {
        note_failure("Vorschau aus Bytes fehlgeschlagen", "", e);
        return std::nullopt;
    }
}

std::optional<std::string> extract_heif_thumbnail(const fs::path& path, int size) {
    if (!is_regular(path)) return std::nullopt;
    try {
        // Decodes the picture first and shrinks it afterwards. The exception for an oversized one
        // is caught just below, so it ends as a logged nullopt like other failures.
        const imaging::Pixels img = imaging::decode_heif(path, MAX_IMAGE_PIXELS);
        if (img.empty()) throw Error(Msg("render.image_too_large"));
        return encode(imaging::thumbnail_pixels(img, size));
    } catch (const std::exception& e) {
        note_failure("HEIF Thumbnail-Generation fehlgeschlagen", path.string(), e);
        return std::nullopt;
    }
}

// Returns the preview at its stored size; callers that need a given size pass it to _scale_bytes.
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
    // An embedded preview spares the search for ffmpeg and the frame grab. Either result is
    // unscaled.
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
    // HEIF has a second chance: when the decode fails, the preview embedded in the file is scaled
    // instead. _get_thumbnail_data_url and thumbnail_data_url do without this fallback.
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

// A file that is edited, moved or resized gets a new name in the cache, so stale entries are not
// found again; nothing here deletes them. Seconds and nanoseconds form one number: 1700000000 s
// and 5 ns give 1700000000000000005.
std::optional<std::string> _fingerprint(const fs::path& path) {
    struct stat st {};
    const fs::path abs = fs::absolute(path);
    if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return sha1_hex(abs.string() + std::to_string(ns) + std::to_string(static_cast<long long>(st.st_size)));
}

// Looks in the cache first, then makes the thumbnail and stores it. Pixel size and JPEG quality
// are not part of the entry's name, so after a change to _THUMB_MAX_PX or _THUMB_JPEG_Q existing
// entries would still be served in the old form.
std::optional<std::string> _get_thumbnail_data_url(const fs::path& path) {
    const auto fp = _fingerprint(path);
    fs::path cache;
    {
        // The folder is copied under the lock and the lock released at once, so slow decoding does
        // not hold up other threads.
        std::lock_guard lock(g_cache_mu);
        cache = g_cache_dir;
    }
    // An empty entry path means no caching for this call, either because the cache is off or
    // because the file's status could not be read.
    const fs::path entry = cache.empty() || !fp ? fs::path() : cache / (*fp + ".jpg");
    if (!entry.empty() && is_regular(entry)) {
        // An entry that cannot be read is ignored, and the thumbnail is made again below.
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
    // A failed write costs just the cache entry; the finished thumbnail is still returned.
    if (!entry.empty()) {
        try {
            write_file_atomic(entry, *jpeg);
        } catch (...) {
            log()->debug("photo-thumb-cache: Schreiben fehlgeschlagen: {}", message_of_current());
        }
    }
    return jpeg_data_url(*jpeg);
}

// A RAW file without a usable preview leaves jpeg empty and so gives nullopt; the RAW data itself
// is not decoded as a substitute.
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
