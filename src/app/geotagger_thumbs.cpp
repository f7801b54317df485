// Geotagger thumbnails with the bridge object's memory cache.
#include <sys/stat.h>

#include "app/api.h"
#include "app/geotagger.h"
#include "core/photos/thumbnails.h"

namespace lt::app {

std::optional<std::string> photo_thumbnail_data_url(Api& api, const std::filesystem::path& path, int size) {
    // Keyed by what changes when the file does; a file whose status cannot
    // be read gets its thumbnail without the cache.
    std::string key;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        key = path.string() + "|" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "|" +
              std::to_string(static_cast<long long>(st.st_size)) + "|" + std::to_string(size);
    if (!key.empty()) {
        std::lock_guard lock(api.thumb_cache_lock);
        auto it = api.thumb_cache.find(key);
        if (it != api.thumb_cache.end()) return it->get<std::string>();
    }
    const auto jpeg = photos::geotagger_thumbnail_jpeg(path, size);
    if (!jpeg) return std::nullopt;
    std::string url = photos::jpeg_data_url(*jpeg);
    if (!key.empty()) {
        std::lock_guard lock(api.thumb_cache_lock);
        api.thumb_cache[key] = url;
    }
    return url;
}

}  // namespace lt::app
