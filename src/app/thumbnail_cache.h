#pragma once
// The bridge's memory cache of thumbnails (geotagger photos, sign images):
// a file read once is not decoded again while it stays unchanged.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lt::app {

class ThumbnailCache {
public:
    // The thumbnail of `path` at `size` pixels as a data URL, or none when
    // the file gives none.
    std::optional<std::string> photo_thumbnail_data_url(const std::filesystem::path& path, int size);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::string> urls_;  // key (path, mtime, size, pixels) -> data URL
};

}  // namespace lt::app
