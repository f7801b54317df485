/*
 * Stores tiles as plain files and tracks their total size against a byte limit. The first call
 * that needs the total walks the folder; after that put adds to the running sum, and an eviction
 * counts the tiles afresh from disk. Reads take no lock and rely on write_whole moving finished
 * files into place by rename. mu_ guards the limit and the sum, and count_once and evict_to expect
 * their caller to hold it.
 */
#include "core/maps/tile_cache.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "base/random.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::maps {

namespace {

// The random part keeps two writers of the same tile out of each other's temporary file. A "/"
// from base64 would act as a folder separator, hence the replacement. is_temp looks for the same
// ".part-" marker, so the two must change together.
std::string temp_suffix() {
    std::string s = base64_encode(random_bytes(6));
    for (char& c : s)
        if (c == '/' || c == '+' || c == '=') c = '_';
    return ".part-" + s;
}

bool is_temp(const fs::path& p) { return p.filename().string().find(".part-") != std::string::npos; }

constexpr const char* NOTE_FILE = "source.json";
bool is_note(const fs::path& p) { return p.filename() == NOTE_FILE; }

}  // namespace

TileCache::TileCache(fs::path dir, uint64_t limit_bytes) : dir_(std::move(dir)), limit_(limit_bytes) {}

void TileCache::set_limit(uint64_t limit_bytes) {
    std::lock_guard g(mu_);
    limit_ = limit_bytes;
    count_once();
    // With a limit of 0 this goes through all tiles, while the notes stay.
    if (total_ > limit_) evict_to(limit_);
}

fs::path TileCache::file_of(const std::string& source, int z, uint32_t x, uint32_t y) const {
    return dir_ / source / std::to_string(z) / std::to_string(x) / std::to_string(y);
}

std::optional<std::string> TileCache::get(const std::string& source, int z, uint32_t x, uint32_t y) {
    const fs::path f = file_of(source, z, x, y);
    // A tile that was evicted or never stored fails to open and reads as a miss.
    std::ifstream in(f, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // The file's time is its last use: eviction goes by it.
    std::error_code ec;
    // A failure to set the time is ignored: the tile is still returned, it only looks older to the
    // eviction.
    fs::last_write_time(f, fs::file_time_type::clock::now(), ec);
    return bytes;
}

bool TileCache::put(const std::string& source, int z, uint32_t x, uint32_t y, const std::string& bytes) {
    const fs::path f = file_of(source, z, x, y);
    {
        std::lock_guard g(mu_);
        count_once();
        // A limit of 0 turns storing off. A tile larger than the whole limit is refused before
        // anything is evicted for it.
        if (limit_ == 0 || bytes.size() > limit_) return false;
        if (total_ + bytes.size() > limit_) evict_to(limit_ - std::min<uint64_t>(limit_, bytes.size()) - limit_ / 10);
    }
    // The file is written without the lock, so a slow disk does not hold up other callers. The sum
    // grows only once the file is in place.
    if (!write_whole(f, bytes)) return false;
    std::lock_guard g(mu_);
    total_ += bytes.size();
    return true;
}

bool TileCache::write_whole(const fs::path& f, const std::string& bytes) {
    // The temporary file lies beside its target, so the rename stays within one file system.
    const fs::path tmp = f.string() + temp_suffix();
    std::error_code ec;
    fs::create_directories(f.parent_path(), ec);
    bool written = false;
    if (!ec) {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may reach the disk only on closing, so a full disk can show up here; the
        // state is therefore tested afterwards.
        out.close();
        written = out.good();
        if (written) {
            fs::rename(tmp, f, ec);
            written = !ec;
        }
    }
    if (!written) {
        fs::remove(tmp, ec);
        logger::get_logger("maps")->warn("Kachel nicht im Kachel-Cache gespeichert ({}): {}", dir_.string(),
                                         ec ? ec.message() : std::string("Schreiben fehlgeschlagen (Datenträger voll?)"));
    }
    return written;
}

std::optional<std::string> TileCache::get_note(const std::string& source) {
    std::ifstream in(dir_ / source / NOTE_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool TileCache::put_note(const std::string& source, const std::string& text) {
    return write_whole(dir_ / source / NOTE_FILE, text);
}

uint64_t TileCache::size_bytes() {
    std::lock_guard g(mu_);
    count_once();
    return total_;
}

// Counts the folder once per process; leftovers of an interrupted write go.
void TileCache::count_once() {
    if (counted_) return;
    counted_ = true;
    total_ = 0;
    std::error_code ec;
    // A folder that does not exist yet sets ec at once, so the loop is skipped and the total is 0.
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (is_temp(it->path())) {
            fs::remove(it->path(), ec);
            continue;
        }
        total_ += it->file_size(ec);
    }
}

void TileCache::evict_to(uint64_t target) {
    struct Entry {
        fs::file_time_type used;
        uint64_t bytes;
        fs::path path;
    };
    // The files are listed first and removed after the walk, so the iterator does not run over a
    // folder that is changing under it through this function.
    std::vector<Entry> all;
    std::error_code ec;
    uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || is_temp(it->path()) || is_note(it->path())) continue;
        Entry e{it->last_write_time(ec), it->file_size(ec), it->path()};
        total += e.bytes;
        all.push_back(std::move(e));
    }
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    // Oldest first, until the target is met: with tiles of 40, 30 and 50 bytes and a target of 60
    // the total goes 120, 80, 50 and the third stays. A file that cannot be removed keeps its
    // bytes in the total, and the next one is tried.
    for (const auto& e : all) {
        if (total <= target) break;
        if (fs::remove(e.path, ec)) total -= e.bytes;
    }
    total_ = total;
}

TileCache& shared_tile_cache(const fs::path& dir, uint64_t limit_bytes) {
    static std::mutex mu;
    // Entries are never erased and each cache sits behind a pointer, so a returned reference stays
    // valid as the map grows. The key is the path as written: two spellings of one folder make two
    // caches.
    static std::map<fs::path, std::unique_ptr<TileCache>> caches;
    std::lock_guard g(mu);
    auto& c = caches[dir];
    if (!c) c = std::make_unique<TileCache>(dir, limit_bytes);
    else c->set_limit(limit_bytes);
    return *c;
}

}  // namespace lt::maps
