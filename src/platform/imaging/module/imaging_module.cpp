// The image module: libvips and libheif behind the Backend interface.
// Built as lumotrek-imaging.so and opened by platform/imaging at first use.
#include <glib.h>
#include <libheif/heif.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/imaging/backend.h"

namespace lt::imaging {

namespace {

// libvips once per process, with the loaders that are not fuzzed for hostile
// input (ImageMagick, MATLAB, FITS, ...) blocked: thumbnails open whatever
// file the user dropped.
void ensure_vips() {
    // The outcome is kept for the life of the process: a failed start is not tried again, and
    // later calls throw from the stored flag. Threads arriving during the first start wait in
    // call_once, so they read ok after it is set.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("lumotrek") == 0;
        // This follows a successful VIPS_INIT because it marks operation classes, which exist only
        // once libvips has registered them.
        if (ok) vips_block_untrusted_set(TRUE);
    });
    if (!ok) throw std::runtime_error("libvips cannot be started");
}

// libvips ends its messages with a newline, which would otherwise end up inside the error text. A
// null pointer gives an empty string.
std::string trimmed(const char* what) {
    std::string s(what ? what : "");
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// The 16-bit kinds share a Colour with their 8-bit ones because Pixels holds bytes only. Kinds
// without a case, such as Lab, become other, and interpretation_of() later turns that into plain
// multiband, so their exact kind is lost on the way back.
Colour colour_of(const vips::VImage& img) {
    switch (img.interpretation()) {
        case VIPS_INTERPRETATION_B_W:
        case VIPS_INTERPRETATION_GREY16: return Colour::grey;
        case VIPS_INTERPRETATION_sRGB:
        case VIPS_INTERPRETATION_RGB16: return Colour::srgb;
        case VIPS_INTERPRETATION_CMYK: return Colour::cmyk;
        default: return Colour::other;
    }
}

VipsInterpretation interpretation_of(Colour c) {
    switch (c) {
        case Colour::grey: return VIPS_INTERPRETATION_B_W;
        case Colour::srgb: return VIPS_INTERPRETATION_sRGB;
        case Colour::cmyk: return VIPS_INTERPRETATION_CMYK;
        case Colour::other: break;
    }
    return VIPS_INTERPRETATION_MULTIBAND;
}

// Copies the (lazily computed) image into memory as 8-bit pixels.
Pixels to_pixels(vips::VImage img) {
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    Pixels p;
    p.width = img.width();
    p.height = img.height();
    p.bands = img.bands();
    p.colour = colour_of(img);
    size_t size = 0;
    // The whole pipeline runs here, so errors in the pixel data surface at this call rather than
    // when the image was opened. The buffer comes from GLib's allocator, hence g_free as the
    // deleter instead of the default delete[].
    void* mem = img.write_to_memory(&size);
    p.data = std::shared_ptr<unsigned char[]>(static_cast<unsigned char*>(mem), g_free);
    return p;
}

// A view of `p`; the pixels must outlive the image and whatever is made of it
// before it is written out.
vips::VImage to_image(const Pixels& p) {
    if (p.empty()) throw std::runtime_error("empty image");
    // Raw memory carries no colour meaning, so the image starts without one; the copy() below
    // duplicates only the header to attach it, not the pixels.
    vips::VImage img = vips::VImage::new_from_memory(p.data.get(), p.size(), p.width, p.height, p.bands,
                                                     VIPS_FORMAT_UCHAR);
    return img.copy(vips::VImage::option()->set("interpretation", interpretation_of(p.colour)));
}

// The caller passes box as the width and this adds it as the height, so both sides are bounded:
// 4000 × 3000 in a box of 256 becomes 256 × 192, while 100 × 80 stays as it is. The libvips call
// that takes the options also frees them, so each call needs a fresh set.
vips::VOption* thumb_options(int box) {
    // Lanczos is vips_thumbnail's own kernel; "down" never enlarges, and the
    // EXIF orientation is applied (and dropped) on the way.
    return vips::VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN);
}

// The width is widened before multiplying because 50000 × 50000 is 2.5 billion, more than an int
// holds. An image of exactly max_pixels still passes.
bool beyond(const vips::VImage& header, int64_t max_pixels) {
    return max_pixels > 0 && static_cast<int64_t>(header.width()) * header.height() > max_pixels;
}

// The suffix selects the saver. libvips allocates the encoded bytes itself, so they are copied
// into the string and then released with g_free.
std::string saved(const vips::VImage& img, const char* suffix, vips::VOption* opts) {
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(suffix, &buf, &size, opts);
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

// Runs f with libvips started and turns its VError into std::runtime_error, so callers of Backend
// need not know libvips types. Since images are lazy, f must also do the final to_pixels() or
// saved(); a lazy image returned from it would fail outside the try block. Other exceptions pass
// through unchanged.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    ensure_vips();
    try {
        return f();
    } catch (const vips::VError& e) {
        throw std::runtime_error(trimmed(e.what()));
    }
}

// Holds no state, so one instance can serve all callers. The methods built on libvips go through
// guarded(); the two HEIF methods use libheif directly, never start libvips and throw
// std::runtime_error themselves.
class VipsBackend final : public Backend {
public:
    // The image refers to the caller's bytes without copying them, which works because to_pixels()
    // has finished before this returns.
    Pixels decode(std::string_view bytes) const override {
        return guarded([&] { return to_pixels(vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "")); });
    }

    Pixels thumbnail(std::string_view bytes, int box, int64_t max_pixels) const override {
        return guarded([&]() -> Pixels {
            // Opening reads the header and leaves the pixels undecoded, so an image over the limit
            // is turned away cheaply. Testing max_pixels first spares unlimited calls this extra
            // opening.
            if (max_pixels > 0 && beyond(vips::VImage::new_from_buffer(bytes.data(), bytes.size(), ""), max_pixels))
                return {};
            // With a null free function the blob borrows the bytes and will not release them. The
            // reference taken here is ours to drop, on success and on failure alike.
            VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
            try {
                // The pixels are computed before the unref, while the blob is still held.
                Pixels p = to_pixels(vips::VImage::thumbnail_buffer(blob, box, thumb_options(box)));
                vips_area_unref(VIPS_AREA(blob));
                return p;
            } catch (...) {
                vips_area_unref(VIPS_AREA(blob));
                throw;
            }
        });
    }

    Pixels thumbnail_file(const std::string& path, int box, int64_t max_pixels) const override {
        return guarded([&]() -> Pixels {
            // Opened as a source, so brackets in a name are never read as load
            // options. The header alone (loaders are lazy) decides whether to decode.
            if (max_pixels > 0) {
                // This source serves the header alone. The thumbnail below opens its own, so it
                // starts at the beginning of the file whatever was read here.
                const vips::VImage header =
                    vips::VImage::new_from_source(vips::VSource::new_from_file(path.c_str()), "",
                                                  vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
                if (beyond(header, max_pixels)) return {};
            }
            // thumbnail_source() decodes JPEGs at a reduced scale that still covers the box.
            return to_pixels(
                vips::VImage::thumbnail_source(vips::VSource::new_from_file(path.c_str()), box, thumb_options(box)));
        });
    }

    // There is no pixel limit because the image is already decoded. The view made by to_image() is
    // used up within the call, so the caller's pixels outlive it.
    Pixels thumbnail_pixels(const Pixels& image, int box) const override {
        return guarded([&] { return to_pixels(to_image(image).thumbnail_image(box, thumb_options(box))); });
    }

    Pixels grey(const Pixels& image) const override {
        return guarded([&] {
            vips::VImage img = to_image(image);
            // Alpha is cut off, not blended with a background, so transparent pixels count with
            // their stored colour. RGBA keeps 4 - 1 = 3 bands, grey with alpha keeps 1.
            if (img.has_alpha()) img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
            img = img.colourspace(VIPS_INTERPRETATION_B_W);
            // Bands beyond the colour ones are carried through colourspace(), so the first is
            // picked to leave exactly one.
            if (img.bands() > 1) img = img.extract_band(0);
            return to_pixels(img);
        });
    }

    std::string encode_png(const Pixels& image, int compression) const override {
        return guarded(
            [&] { return saved(to_image(image), ".png", vips::VImage::option()->set("compression", compression)); });
    }

    std::string encode_jpeg(const Pixels& image, int quality, bool optimize) const override {
        return guarded([&] {
            vips::VImage img = to_image(image);
            // JPEG has no alpha. A four-band CMYK image does not count as having any, so its black
            // band survives for the conversion below.
            if (img.has_alpha()) img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
            // Single-band grey is widened to three bands here, and CMYK is converted.
            if (img.bands() < 3 || img.interpretation() != VIPS_INTERPRETATION_sRGB)
                img = img.colourspace(VIPS_INTERPRETATION_sRGB);
            // Extra bands that came through the conversion are dropped, since the saver should see
            // plain RGB.
            if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
            if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
            return saved(img, ".jpg",
                         vips::VImage::option()->set("Q", quality)->set("optimize_coding", optimize)->set("strip", true));
        });
    }

    Pixels decode_heif(const std::string& path, int64_t max_pixels) const override {
        // Declared before the handle and the image so that it is destroyed last, after Release has
        // let go of both.
        std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
        heif_image_handle* handle = nullptr;
        heif_image* image = nullptr;
        // Holds references to the two pointers, not copies, so it sees the values libheif stores
        // later. A throw or early return at any step releases just what was obtained until then,
        // the image before its handle.
        struct Release {
            heif_image_handle*& handle;
            heif_image*& image;
            ~Release() {
                if (image) heif_image_release(image);
                if (handle) heif_image_handle_release(handle);
            }
        } release{handle, image};
        // The decoder refuses images beyond the pixel limit before allocating.
        if (max_pixels > 0)
            heif_context_set_maximum_image_size_limit(ctx.get(),
                                                      static_cast<int>(std::sqrt(static_cast<double>(max_pixels))));
        heif_error err = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
        // The exception copies the message, which matters because the text may belong to the
        // context freed on the way out.
        if (err.code != heif_error_Ok) throw std::runtime_error(err.message);
        err = heif_context_get_primary_image_handle(ctx.get(), &handle);
        if (err.code != heif_error_Ok) throw std::runtime_error(err.message);
        const int64_t w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
        // Checked before decoding, with 64-bit factors so the product cannot wrap. Too large gives
        // empty Pixels, unlike the failures around it, which throw.
        if (max_pixels > 0 && w * h > max_pixels) return {};
        // Transformations of the container (irot, imir) are applied by the
        // decoder; the EXIF orientation describes the same turn and is left alone.
        err = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
        if (err.code != heif_error_Ok) throw std::runtime_error(err.message);
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        // The size is taken from the decoded image, not the handle, because it must match the
        // plane being copied.
        const int iw = heif_image_get_width(image, heif_channel_interleaved);
        const int ih = heif_image_get_height(image, heif_channel_interleaved);
        if (!plane || iw <= 0 || ih <= 0) throw std::runtime_error("no image data");
        Pixels p;
        p.width = iw;
        p.height = ih;
        p.bands = 3;
        p.data = std::shared_ptr<unsigned char[]>(new unsigned char[p.size()]);
        // Rows in the plane may be padded, while Pixels is packed. With a width of 101 and a
        // stride of 320, row 2 is read at byte 640 and written at 2 × 303 = 606.
        for (int y = 0; y < ih; ++y)
            std::memcpy(p.data.get() + static_cast<size_t>(y) * iw * 3, plane + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(iw) * 3);
        return p;
    }

    std::string heif_exif(const std::string& path) const override {
        // Tried once, with the result kept for later calls. Only this failure throws; an
        // unreadable file or one without Exif gives an empty string.
        static const bool available = heif_init(nullptr).code == heif_error_Ok;
        if (!available) throw std::runtime_error("libheif cannot be started");
        std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
        if (!ctx) return {};
        heif_image_handle* handle = nullptr;
        if (heif_context_read_from_file(ctx.get(), path.c_str(), nullptr).code != heif_error_Ok) return {};
        if (heif_context_get_primary_image_handle(ctx.get(), &handle).code != heif_error_Ok) return {};
        std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> owned(handle,
                                                                                       heif_image_handle_release);
        heif_item_id id;
        // There is room for one ID, so when a file has several Exif items the first one listed is
        // used.
        if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return {};
        const size_t size = heif_image_handle_get_metadata_size(handle, id);
        std::string data(size, '\0');
        // The size is tested first so that an empty item is not fetched. The block is returned as
        // stored, including the offset field HEIF puts before the TIFF header.
        if (size == 0 || heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok) return {};
        return data;
    }
};

}  // namespace

}  // namespace lt::imaging

// C linkage keeps the symbol name unmangled, so it can be looked up after loading. A caller built
// for another ABI number gets null and must not go on. The object belongs to the module and must
// not be deleted; asking for it starts neither library.
extern "C" __attribute__((visibility("default"))) const lt::imaging::Backend* lt_imaging_backend(int abi) {
    static const lt::imaging::VipsBackend backend;
    return abi == lt::imaging::IMAGING_ABI ? &backend : nullptr;
}
