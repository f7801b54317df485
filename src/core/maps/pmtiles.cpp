/*
 * Reads tiles out of a PMTiles archive of version 3 through a range-reading callback, so a local
 * file and a remote address share one implementation. Opening parses the fixed header, checks that
 * each section fits the archive, decodes the root directory, then adds what the metadata offers. A
 * tile request turns zoom, column and row into one id, searches the root for it, follows pointers
 * into leaf directories as needed, and cuts the tile's bytes from the data section. Header and
 * root stay fixed after opening, while decoded leaves sit in a small cache behind a mutex.
 */
#include "core/maps/pmtiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <map>
#include <mutex>

#include "base/logger.h"

namespace lt::maps {

namespace {

namespace fs = std::filesystem;

constexpr char MAGIC[] = "PMTiles";
// Leaf directories nest at most this deep in any writer we know of; a file
// that asks for more loops or is damaged.
constexpr int MAX_DIRECTORY_DEPTH = 4;
// An unpacked directory beyond this is not one a tile file needs.
constexpr std::size_t MAX_DIRECTORY_BYTES = 64 * 1024 * 1024;
constexpr std::size_t LEAF_CACHE_SIZE = 64;

// Callers make sure that b holds 8 bytes from at on; the loop starts at the highest byte, so the
// result doesn't depend on the machine's byte order.
uint64_t le_u64(std::string_view b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Collects the bits unsigned, because shifting into the sign bit is a trap with signed types, and
// converts at the end: ff ff ff ff gives -1.
int32_t le_i32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return static_cast<int32_t>(v);
}

// Reads the numbers of a directory one after another: 7 bits a byte, lowest group first, with the
// top bit set while more follow. The bytes ac 02 give 44 + (2 << 7) = 300. It only views the
// bytes, so the buffer must outlive it.
class VarintReader {
public:
    explicit VarintReader(std::string_view b) : b_(b) {}
    uint64_t next() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= b_.size()) throw Error(Msg("map.directory_truncated"));
            const auto byte = static_cast<unsigned char>(b_[at_++]);
            // The tenth byte lands at shift 63, where a single bit is left; higher bits would be
            // lost without notice.
            if (shift == 63 && (byte & 0x7e)) throw Error(Msg("map.number_too_large"));
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        throw Error(Msg("map.number_too_long"));
    }
    size_t left() const { return b_.size() - at_; }

private:
    std::string_view b_;
    size_t at_ = 0;
};

std::string compression_name(PmCompression c) {
    switch (c) {
        case PmCompression::brotli: return "Brotli";
        case PmCompression::zstd: return "Zstandard";
        default: return "unbekannt";
    }
}

// Unpacks a directory or the metadata as the header says.
std::string unpack_internal(std::string_view bytes, PmCompression c, size_t limit) {
    // The limit doesn't apply to this branch, so callers bound the stored length before they read.
    if (c == PmCompression::none) return std::string(bytes);
    return inflate_if_compressed(bytes, limit);
}

TileFormat format_of_type(uint8_t type) {
    switch (type) {
        case 1: return TileFormat::mvt;
        case 2: return TileFormat::png;
        case 3: return TileFormat::jpeg;
        case 4: return TileFormat::webp;
        // Leaves the format open instead of failing; type 5 doesn't get this far, as the
        // constructor turns it away with its own message.
        default: return TileFormat::unknown;
    }
}

// Closes the file on every way out, also when the constructor fails.
class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd = -1) {
        // Closes the old descriptor before taking the new one; -1 stands for none, so a second
        // reset() closes nothing twice.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The archive behind both open functions. The constructor either leaves a usable archive or
// throws; after that a broken tile or leaf costs only the tiles that need it, since tile() catches
// the error.
class PmTilesArchive final : public TileArchive {
public:
    // `read` answers `length` bytes at `offset` of an archive of `size`
    // bytes (a local file, or ranges of a remote one).
    PmTilesArchive(const fs::path& path, const MsgValue& where, uint64_t size, PmRangeReader read)
        : size_(size), read_(std::move(read)) {
        path_ = path;
        auto damaged = [&](const MsgValue& detail) {
            return MapFileError(Msg("map.damaged", {{"where", where}, {"reason", detail}}));
        };
        if (size_ >= 8) {
            // Reads the version byte alone, so a file of another version gets a message saying so
            // even if it is shorter than a version 3 header. Below 8 bytes the header read that
            // follows fails and reports damage.
            const int version = static_cast<unsigned char>(read_at(7, 1)[0]);
            if (version != 3)
                throw MapFileError(Msg("map.pmtiles_version", {{"where", where}, {"version", std::to_string(version)}}));
        }
        try {
            header_ = parse_pmtiles_header(read_at(0, PMTILES_HEADER_BYTES));
        } catch (const std::exception& e) {
            throw damaged(reason_value(e));
        }
        // Must come before anything is unpacked, so the message names the compression and not an
        // unreadable directory.
        for (PmCompression c : {header_.internal_compression, header_.tile_compression}) {
            if (c == PmCompression::brotli || c == PmCompression::zstd)
                throw MapFileError(Msg("map.compression", {{"where", where}, {"c", compression_name(c)}}));
        }
        if (header_.tile_type == 5)
            throw MapFileError(Msg("map.avif_tiles", {{"where", where}}));
        // A file cut short loses its tiles and leaf directories at the end;
        // better to say so now than to draw an empty map later.
        const std::pair<MsgValue, std::pair<uint64_t, uint64_t>> sections[] = {
            {MsgValue::forms("Wurzelverzeichnis", "root directory"), {header_.root_offset, header_.root_bytes}},
            {MsgValue::forms("Metadaten", "metadata"), {header_.metadata_offset, header_.metadata_bytes}},
            {MsgValue::forms("Blattverzeichnisse", "leaf directories"), {header_.leaf_offset, header_.leaf_bytes}},
            {MsgValue::forms("Kacheldaten", "tile data"), {header_.data_offset, header_.data_bytes}},
        };
        for (const auto& [name, sec] : sections) {
            // Compares by subtraction because offset + length could wrap around 64 bits. With a
            // size of 1000, an offset of 900 leaves 100, so a section of 200 bytes is refused.
            if (sec.first > size_ || sec.second > size_ - sec.first)
                throw damaged(Msg("map.section_past_end", {{"section", name}}));
        }
        if (header_.root_bytes == 0) throw damaged(Msg("map.root_missing"));
        // Read whole: a header may claim any size.
        if (header_.root_bytes > MAX_DIRECTORY_BYTES || header_.metadata_bytes > MAX_DIRECTORY_BYTES)
            throw damaged(Msg("map.directory_or_metadata_too_large"));
        try {
            root_ = decode_pmtiles_directory(unpack_internal(read_at(header_.root_offset, header_.root_bytes),
                                                             header_.internal_compression, MAX_DIRECTORY_BYTES));
        } catch (const std::exception& e) {
            throw damaged(Msg("map.root_unreadable", {{"reason", reason_value(e)}}));
        }

        info_.format = format_of_type(header_.tile_type);
        info_.minzoom = header_.min_zoom;
        info_.maxzoom = header_.max_zoom;
        // An empty or reversed box, such as one with all corners at 0, sets no bounds here.
        if (header_.min_lon < header_.max_lon && header_.min_lat < header_.max_lat)
            info_.bounds = LonLatBounds{header_.min_lon, header_.min_lat, header_.max_lon, header_.max_lat};
        if (header_.metadata_bytes > 0) {
            try {
                apply_metadata(info_, Json::parse(unpack_internal(read_at(header_.metadata_offset,
                                                                          header_.metadata_bytes),
                                                                  header_.internal_compression, MAX_DIRECTORY_BYTES)));
            } catch (const std::exception&) {
                // The metadata only adds names and layer lists; the tiles
                // themselves are still readable without it.
            }
        }
        // Has to come last: the callback walks down from root_ and reads with header_, so both
        // must be filled.
        sample_ = complete_info(info_, [this] { return first_tile(); }, where);
    }

    std::optional<std::string> tile(int z, uint32_t x, uint32_t y) override {
        // The address is checked before the id is computed, since pmtiles_tile_id shifts by the
        // zoom and doesn't check it.
        if (!valid_tile_address(z, x, y) || z < info_.minzoom || z > info_.maxzoom) return std::nullopt;
        try {
            return find_tile(pmtiles_tile_id(z, x, y));
        } catch (const std::exception& e) {
            // An unreadable tile then looks to the caller just like one the archive doesn't hold.
            warn_once(e.what());
            return std::nullopt;
        }
    }

private:
    // All reads of this class pass through here, with offsets counted from the start of the
    // archive. The length check after the call matters because read_ may come from outside and
    // answer short.
    std::string read_at(uint64_t offset, uint64_t length) const {
        if (offset > size_ || length > size_ - offset) throw Error(Msg("map.range_outside"));
        std::string buf = read_(offset, length);
        if (buf.size() != length) throw Error(Msg("map.file_ends_early"));
        return buf;
    }

    // Returns a leaf directory from the cache or reads and decodes it. The mutex is not held
    // during the read, so a slow one doesn't block other tiles; two threads may then decode the
    // same leaf, and emplace keeps the first while both results stay valid.
    std::shared_ptr<const std::vector<PmEntry>> leaf(uint64_t offset, uint32_t length) {
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = leaves_.find(offset);
            if (it != leaves_.end()) return it->second;
        }
        // Leaf offsets count from the start of the leaf section, not of the file.
        if (offset > header_.leaf_bytes || length > header_.leaf_bytes - offset)
            throw Error(Msg("map.leaf_outside"));
        if (length > MAX_DIRECTORY_BYTES) throw Error(Msg("map.leaf_too_large"));
        auto dir = std::make_shared<const std::vector<PmEntry>>(decode_pmtiles_directory(unpack_internal(
            read_at(header_.leaf_offset + offset, length), header_.internal_compression, MAX_DIRECTORY_BYTES)));
        std::lock_guard<std::mutex> g(mu_);
        // Empties the whole cache when full instead of tracking use. Callers still searching a
        // leaf hold their own shared_ptr, so it outlives the clearing.
        if (leaves_.size() >= LEAF_CACHE_SIZE) leaves_.clear();
        leaves_.emplace(offset, dir);
        return dir;
    }

    std::string tile_bytes(const PmEntry& e) const {
        if (e.length > MAX_TILE_BYTES) throw Error(Msg("map.tile_too_large"));
        // Tile offsets count from the start of the data section; this keeps a bad entry from
        // returning bytes of another section.
        if (e.offset > header_.data_bytes || e.length > header_.data_bytes - e.offset)
            throw Error(Msg("map.tile_outside_data"));
        std::string raw = read_at(header_.data_offset + e.offset, e.length);
        if (header_.tile_compression == PmCompression::none) return raw;
        return inflate_if_compressed(raw);
    }

    std::optional<std::string> find_tile(uint64_t id) {
        // dir is a plain pointer, first to root_ and then to a leaf that only hold is sure to keep
        // alive.
        const std::vector<PmEntry>* dir = &root_;
        std::shared_ptr<const std::vector<PmEntry>> hold;
        // The root takes the first round, so a tile can lie at most three leaf directories below
        // it.
        for (int depth = 0; depth < MAX_DIRECTORY_DEPTH; ++depth) {
            std::optional<PmEntry> e = find_pmtiles_entry(*dir, id);
            if (!e) return std::nullopt;
            // A run length above 0 marks a tile, 0 a pointer to a leaf directory.
            if (e->run_length > 0) return tile_bytes(*e);
            hold = leaf(e->offset, e->length);
            dir = hold.get();
        }
        throw Error(Msg("map.leaves_too_deep"));
    }

    // Any one tile: the first entry, following leaves down.
    std::optional<std::string> first_tile() {
        const std::vector<PmEntry>* dir = &root_;
        std::shared_ptr<const std::vector<PmEntry>> hold;
        for (int depth = 0; depth < MAX_DIRECTORY_DEPTH && !dir->empty(); ++depth) {
            const PmEntry& e = dir->front();
            if (e.run_length > 0) return tile_bytes(e);
            // e lives in the directory that hold owns; its fields are passed by value before the
            // assignment lets that directory go.
            hold = leaf(e.offset, e.length);
            dir = hold.get();
        }
        return std::nullopt;
    }

    // Logs the first unreadable tile of this archive only, so a damaged file doesn't flood the log
    // as the map is moved.
    void warn_once(const std::string& what) {
        std::lock_guard<std::mutex> g(mu_);
        if (warned_) return;
        warned_ = true;
        logger::get_logger("maps")->warn("Kachel aus {} nicht lesbar ({}); sie bleibt leer.", path_.string(), what);
    }

    uint64_t size_ = 0;
    // Called without mu_ held, so it must bear calls from several threads at once if tile() gets
    // them.
    PmRangeReader read_;
    PmHeader header_;
    std::vector<PmEntry> root_;
    // Guards leaves_ and warned_.
    std::mutex mu_;
    std::map<uint64_t, std::shared_ptr<const std::vector<PmEntry>>> leaves_;
    bool warned_ = false;
};

}  // namespace

// Numbers tiles along a Hilbert curve, zoom level after zoom level. At zoom 1 one tile comes
// before, so (0,0), (0,1), (1,1) and (1,0) get 1, 2, 3 and 4. The caller must pass a valid
// address: z is used as a shift width.
uint64_t pmtiles_tile_id(int z, uint32_t x, uint32_t y) {
    // All tiles of the zoom levels above come first: (4^z - 1) / 3.
    uint64_t acc = ((uint64_t{1} << (2 * z)) - 1) / 3;
    uint64_t d = 0;
    uint64_t tx = x, ty = y;
    for (uint64_t s = (uint64_t{1} << z) / 2; s > 0; s /= 2) {
        const uint64_t rx = (tx & s) ? 1 : 0;
        const uint64_t ry = (ty & s) ? 1 : 0;
        // Each quadrant of side s holds s * s tiles, and (3 * rx) ^ ry is its place on the curve:
        // 0, 1, 2, 3 for (0,0), (0,1), (1,1), (1,0).
        d += s * s * ((3 * rx) ^ ry);
        // Rotate the quadrant so the curve continues where it left off.
        if (ry == 0) {
            if (rx == 1) {
                tx = s - 1 - (tx & (s - 1));
                ty = s - 1 - (ty & (s - 1));
            }
            std::swap(tx, ty);
        }
    }
    return acc + d;
}

PmHeader parse_pmtiles_header(std::string_view b) {
    if (b.size() < PMTILES_HEADER_BYTES || b.substr(0, 7) != MAGIC) throw Error(Msg("map.no_pmtiles_header"));
    const int version = static_cast<unsigned char>(b[7]);
    if (version != 3)
        throw Error(Msg("map.pmtiles_version_only3", {{"version", std::to_string(version)}}));
    PmHeader h;
    h.root_offset = le_u64(b, 8);
    h.root_bytes = le_u64(b, 16);
    h.metadata_offset = le_u64(b, 24);
    h.metadata_bytes = le_u64(b, 32);
    h.leaf_offset = le_u64(b, 40);
    h.leaf_bytes = le_u64(b, 48);
    h.data_offset = le_u64(b, 56);
    h.data_bytes = le_u64(b, 64);
    h.addressed_tiles = le_u64(b, 72);
    h.tile_entries = le_u64(b, 80);
    h.tile_contents = le_u64(b, 88);
    h.clustered = b[96] == 1;
    h.internal_compression = static_cast<PmCompression>(static_cast<unsigned char>(b[97]));
    h.tile_compression = static_cast<PmCompression>(static_cast<unsigned char>(b[98]));
    h.tile_type = static_cast<unsigned char>(b[99]);
    h.min_zoom = static_cast<unsigned char>(b[100]);
    h.max_zoom = static_cast<unsigned char>(b[101]);
    // Degrees are stored as whole numbers times ten million: 134050000 becomes 13.405.
    h.min_lon = le_i32(b, 102) / 1e7;
    h.min_lat = le_i32(b, 106) / 1e7;
    h.max_lon = le_i32(b, 110) / 1e7;
    h.max_lat = le_i32(b, 114) / 1e7;
    h.center_zoom = static_cast<unsigned char>(b[118]);
    h.center_lon = le_i32(b, 119) / 1e7;
    h.center_lat = le_i32(b, 123) / 1e7;
    // Zooms are single bytes, so up to 255 could be claimed; the cap keeps such values away from
    // code that counts or shifts by zoom.
    if (h.max_zoom > MAX_TILE_ZOOM || h.min_zoom > h.max_zoom) throw Error(Msg("map.bad_zoom"));
    return h;
}

// Decodes four columns stored one after another: tile ids, run lengths, byte lengths, offsets.
// Each loop has to use up its whole column, or the next would start at the wrong byte.
std::vector<PmEntry> decode_pmtiles_directory(std::string_view bytes) {
    VarintReader r(bytes);
    const uint64_t n = r.next();
    if (n == 0) throw Error(Msg("map.directory_empty"));
    // Every entry takes at least one byte in each of its four columns.
    if (n > r.left() / 4) throw Error(Msg("map.directory_truncated"));
    std::vector<PmEntry> dir(static_cast<size_t>(n));
    uint64_t last = 0;
    for (auto& e : dir) {
        const uint64_t delta = r.next();
        if (delta > UINT64_MAX - last) throw Error(Msg("map.tile_id_too_large"));
        // Ids are stored as steps, so 5, 1, 3 become 5, 6, 9. They can't decrease, which the
        // binary search in find_pmtiles_entry relies on.
        last += delta;
        e.tile_id = last;
    }
    for (auto& e : dir) {
        const uint64_t v = r.next();
        if (v > UINT32_MAX) throw Error(Msg("map.run_length_too_large"));
        e.run_length = static_cast<uint32_t>(v);
    }
    for (auto& e : dir) {
        const uint64_t v = r.next();
        if (v == 0 || v > UINT32_MAX) throw Error(Msg("map.bad_entry_length"));
        e.length = static_cast<uint32_t>(v);
    }
    for (size_t i = 0; i < dir.size(); ++i) {
        const uint64_t v = r.next();
        if (v == 0) {
            // 0: the entry continues right after the one before it.
            if (i == 0) throw Error(Msg("map.first_entry_no_offset"));
            // After an entry at offset 100 with length 50, a 0 means 150.
            dir[i].offset = dir[i - 1].offset + dir[i - 1].length;
        } else {
            // Real offsets are stored one higher to keep 0 free, so 1 means offset 0.
            dir[i].offset = v - 1;
        }
    }
    return dir;
}

// Finds the last entry whose id is not above tile_id, then checks that it covers it. An entry with
// id 10 and run length 3 serves 10, 11 and 12 with the same bytes, while 13 gives nothing.
std::optional<PmEntry> find_pmtiles_entry(const std::vector<PmEntry>& dir, uint64_t tile_id) {
    auto it = std::upper_bound(dir.begin(), dir.end(), tile_id,
                               [](uint64_t id, const PmEntry& e) { return id < e.tile_id; });
    if (it == dir.begin()) return std::nullopt;
    const PmEntry& e = *std::prev(it);
    // A leaf pointer carries no end, so it is returned for any id from its own up to the next
    // entry; the leaf itself shows whether the tile exists.
    if (e.run_length == 0) return e;
    if (tile_id - e.tile_id < e.run_length) return e;
    return std::nullopt;
}

std::unique_ptr<TileArchive> open_pmtiles(const fs::path& path, std::string_view role) {
    const MsgValue where = archive_label(role, path);
    // Shared because the reader below is copied into the archive and Fd can't be copied; the file
    // closes when the last copy is gone.
    auto fd = std::make_shared<Fd>();
    fd->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0) throw MapFileError(Msg("map.not_opened_reason", {{"where", where}, {"reason", std::string(std::strerror(errno))}}));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) throw MapFileError(Msg("map.not_a_file", {{"where", where}}));
    auto read = [fd](uint64_t offset, uint64_t length) {
        std::string buf(static_cast<size_t>(length), '\0');
        size_t done = 0;
        while (done < buf.size()) {
            // pread takes its own offset and leaves the file position alone, so several threads
            // can read through one descriptor without a lock. It may return less than asked, hence
            // the loop.
            ssize_t n = ::pread(fd->get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // 0 means the file ended, for instance because it was shortened after its size was
            // taken.
            if (n <= 0) throw Error(Msg("map.file_ends_early"));
            done += static_cast<size_t>(n);
        }
        return buf;
    };
    return std::make_unique<PmTilesArchive>(path, where, static_cast<uint64_t>(st.st_size), read);
}

std::unique_ptr<TileArchive> open_pmtiles_ranges(const std::string& address, const MsgValue& where, uint64_t size,
                                                 PmRangeReader read) {
    // The address is stored as a path but not opened here; this class uses it only in its warning.
    // All range checks rest on the size the caller gives.
    return std::make_unique<PmTilesArchive>(fs::path(address), where, size, std::move(read));
}

}  // namespace lt::maps
