#pragma once
// Tiles fetched from the network, kept on disk between renders: one file
// per tile under DIR/{source}/{z}/{x}/{y}, written under a temporary name
// and renamed, so a tile is there whole or not at all. The cache holds at
// most its size limit; when a new tile would pass it, the tiles used least
// recently go first (a read counts as a use).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace lt::maps {

inline constexpr uint64_t DEFAULT_TILE_CACHE_BYTES = 2ull * 1024 * 1024 * 1024;

class TileCache {
public:
    TileCache(std::filesystem::path dir, uint64_t limit_bytes);
    const std::filesystem::path& dir() const { return dir_; }
    void set_limit(uint64_t limit_bytes);

    // `source` is a short id of letters, digits, "-" and "_".
    std::optional<std::string> get(const std::string& source, int z, uint32_t x, uint32_t y);
    // Keeps the tile; a tile that cannot be written (full disk) is only
    // logged, the render goes on with the bytes in hand. Answers whether it
    // was kept.
    bool put(const std::string& source, int z, uint32_t x, uint32_t y, const std::string& bytes);
    // A source's own description beside its tiles (never evicted).
    std::optional<std::string> get_note(const std::string& source);
    bool put_note(const std::string& source, const std::string& text);
    // Bytes of all cached tiles as last counted.
    uint64_t size_bytes();

private:
    std::filesystem::path file_of(const std::string& source, int z, uint32_t x, uint32_t y) const;
    void count_once();
    void evict_to(uint64_t target);
    bool write_whole(const std::filesystem::path& f, const std::string& bytes);

    std::filesystem::path dir_;
    std::mutex mu_;
    uint64_t limit_;
    uint64_t total_ = 0;
    bool counted_ = false;
};

// The process's cache, in `dir` (made on first use). A later call with the
// same folder answers the same cache with the new limit.
TileCache& shared_tile_cache(const std::filesystem::path& dir, uint64_t limit_bytes);

}  // namespace lt::maps
