#include "app/thumbnail_cache.h"

#include <sys/stat.h>

#include "core/photos/thumbnails.h"

namespace lt::app {

std::optional<std::string> ThumbnailCache::photo_thumbnail_data_url(const std::filesystem::path& path, int size) {
    // Keyed by what changes when the file does; a file whose status cannot
    // be read gets its thumbnail without the cache.
    std::string key;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        key = path.string() + "|" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "|" +
              std::to_string(static_cast<long long>(st.st_size)) + "|" + std::to_string(size);
    if (!key.empty()) {
        std::lock_guard lock(mu_);
        auto it = urls_.find(key);
        if (it != urls_.end()) return it->second;
    }
    const auto jpeg = photos::geotagger_thumbnail_jpeg(path, size);
    if (!jpeg) return std::nullopt;
    std::string url = photos::jpeg_data_url(*jpeg);
    if (!key.empty()) {
        std::lock_guard lock(mu_);
        urls_[key] = url;
    }
    return url;
}

}  // namespace lt::app
