/*
 * Forwards image work to a shared module that is opened on first use. The public functions go
 * through backend(), which picks a path from _module_candidates(), opens it with _open_module()
 * and keeps either the backend or the error for the rest of the run. Exceptions from the module
 * are turned into Error on the way out, with a message key chosen per operation, except for the
 * two HEIF functions, which pass the module's text on as it is. solid() fills its raster here and
 * needs no module.
 */
#include "platform/imaging/imaging.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/text.h"

namespace lt::imaging {

namespace fs = std::filesystem;

namespace {

// Follows the kernel's link to the running executable, so the working directory does not matter.
// An empty path means the link could not be read.
fs::path program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// Opened once; a module that failed to open fails every later call with the
// same error rather than retrying the loader on each thumbnail.
const Backend& backend() {
    static std::once_flag once;
    static const Backend* found = nullptr;
    static std::optional<Error> failure;
    std::call_once(once, [] {
        const std::vector<fs::path> candidates = _module_candidates();
        std::error_code ec;
        // front() is valid because the list always holds at least one path. When no candidate
        // exists, this first one is still tried, so the error names it.
        fs::path chosen = candidates.front();
        // Existence alone decides: if the chosen file then fails to open, later candidates are not
        // tried.
        for (const fs::path& c : candidates)
            if (fs::exists(c, ec)) {
                chosen = c;
                break;
            }
        // The error is stored rather than let out, because call_once does not count a call that
        // ends in an exception and would run it again next time.
        try {
            found = &_open_module(chosen);
        } catch (const Error& e) {
            failure.emplace(e);
        }
    });
    if (!found) throw *failure;
    return *found;
}

// backend() is fetched outside the try, so a load failure arrives unchanged. Inside, an Error
// passes through as it is and any other standard exception becomes the message `fault` with the
// trimmed text as its reason.
template <typename F>
auto call(const char* fault, F&& f) -> decltype(f(backend())) {
    const Backend& b = backend();
    try {
        return f(b);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(Msg(fault, {{"reason", trim(e.what())}}));
    }
}

}  // namespace

std::vector<fs::path> _module_candidates() {
    // A forced path is the only candidate, so a wrong one fails visibly instead of falling back to
    // another module. A variable that is set but empty counts as unset.
    if (auto forced = env("LT_IMAGING_MODULE"); forced && !forced->empty()) return {fs::path(*forced)};
    std::vector<fs::path> out;
    const fs::path dir = program_dir();
    if (!dir.empty()) {
        out.push_back(dir / LT_IMAGING_MODULE_NAME);
        out.push_back((dir / LT_IMAGING_MODULE_FROM_BIN / LT_IMAGING_MODULE_NAME).lexically_normal());
    }
    // Tests and benchmarks run from folders of their own inside the build.
    out.push_back(fs::path(LT_IMAGING_MODULE_BUILD_DIR) / LT_IMAGING_MODULE_NAME);
    return out;
}

// Fails with one message key and three possible reasons: the library does not load, lacks the
// entry symbol, or refuses this ABI number. RTLD_NOW resolves function symbols at once, so an
// unresolved one fails here and not in the middle of a later call.
const Backend& _open_module(const fs::path& path) {
    auto missing = [&](const std::string& reason) {
        return Error(Msg("render.image_module_missing", {{"path", path.string()}, {"reason", reason}}));
    };
    // Local symbols: the module's libraries stay out of the program's own
    // symbol lookups. Never closed; the backend lives until exit.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() may return null, which must not reach a std::string.
        const char* why = ::dlerror();
        throw missing(why ? why : "dlopen");
    }
    auto entry = reinterpret_cast<BackendEntry>(::dlsym(handle, IMAGING_ENTRY));
    if (!entry) throw missing(std::string("no ") + IMAGING_ENTRY);
    const Backend* b = entry(IMAGING_ABI);
    if (!b) throw missing("ABI " + std::to_string(IMAGING_ABI) + " not offered");
    return *b;
}

// Empty input is refused before the module is touched, so it gets its own message even when the
// module cannot be loaded.
Pixels decode(std::string_view bytes) {
    if (bytes.empty()) throw Error(Msg("render.empty_image"));
    return call("render.image_unreadable", [&](const Backend& b) { return b.decode(bytes); });
}

// An image beyond a positive `max_pixels` comes back as empty Pixels, not as an error, so callers
// have to check empty().
Pixels thumbnail(std::string_view bytes, int box, int64_t max_pixels) {
    if (bytes.empty()) throw Error(Msg("render.empty_image"));
    return call("render.image_unreadable", [&](const Backend& b) { return b.thumbnail(bytes, box, max_pixels); });
}

Pixels thumbnail_file(const fs::path& path, int box, int64_t max_pixels) {
    return call("render.image_unreadable",
                [&](const Backend& b) { return b.thumbnail_file(path.string(), box, max_pixels); });
}

Pixels thumbnail_pixels(const Pixels& image, int box) {
    return call("render.image_unreadable", [&](const Backend& b) { return b.thumbnail_pixels(image, box); });
}

Pixels grey(const Pixels& image) {
    return call("render.image_unreadable", [&](const Backend& b) { return b.grey(image); });
}

std::string encode_png(const Pixels& image, int compression) {
    return call("render.image_not_encodable", [&](const Backend& b) { return b.encode_png(image, compression); });
}

std::string encode_jpeg(const Pixels& image, int quality, bool optimize) {
    return call("render.image_not_encodable",
                [&](const Backend& b) { return b.encode_jpeg(image, quality, optimize); });
}

// Does not use call(): the module's reason becomes the whole message, without a surrounding text.
Pixels decode_heif(const fs::path& path, int64_t max_pixels) {
    const Backend& b = backend();
    try {
        return b.decode_heif(path.string(), max_pixels);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

std::string heif_exif(const fs::path& path) {
    const Backend& b = backend();
    try {
        return b.heif_exif(path.string());
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

// `value` must point to at least `bands` bytes, one per band. A 2 × 2 raster with 3 bands takes 12
// bytes, written at offsets 0, 3, 6 and 9. A width or height of 0 copies nothing.
Pixels solid(int width, int height, const unsigned char* value, int bands, Colour colour) {
    Pixels p;
    p.width = width;
    p.height = height;
    p.bands = bands;
    p.colour = colour;
    // The array form releases with delete[]. Copies of the Pixels share this buffer.
    p.data = std::shared_ptr<unsigned char[]>(new unsigned char[p.size()]);
    for (size_t i = 0; i < p.size(); i += bands) std::memcpy(p.data.get() + i, value, bands);
    return p;
}

}  // namespace lt::imaging
