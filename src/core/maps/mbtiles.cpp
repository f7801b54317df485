/*
 * Serves map tiles out of an SQLite database. Opening checks that the tiles table and its columns
 * exist, prepares the single query that each later request reuses, and works out zoom range and
 * bounds from the metadata, asking the table itself where zooms are missing. A request then turns
 * the row around, reads the blob under the mutex and unpacks it after letting go. Failures while
 * opening throw, whereas a tile that cannot be read is logged once per archive and comes back as
 * none.
 */
#include "core/maps/mbtiles.h"

#include <sqlite3.h>

#include <charconv>
#include <mutex>
#include <sstream>

#include "base/logger.h"
#include "base/text.h"

namespace lt::maps {

namespace {

namespace fs = std::filesystem;

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// The whole trimmed text must be a number: "14" gives 14, while "14.0", "14x" and an empty text
// give none, which sends the constructor to the table instead.
std::optional<int> to_int(std::string_view s) {
    const std::string t = trim(s);
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

// "west,south,east,north"; none unless four numbers in a sane order.
std::optional<LonLatBounds> parse_bounds(const std::string& text) {
    LonLatBounds b{};
    std::stringstream ss(text);
    std::string part;
    for (int i = 0; i < 4; ++i) {
        if (!std::getline(ss, part, ',')) return std::nullopt;
        try {
            size_t used = 0;
            b[i] = std::stod(trim(part), &used);
            // std::stod stops at the first character it cannot use, so "12abc" would pass as 12
            // without this comparison.
            if (used != trim(part).size()) return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    }
    // Written as a negation so that NaN, which std::stod accepts, fails as well. A box across the
    // antimeridian (170,-10,-170,10) is also turned down and leaves the archive without bounds.
    if (!(b[0] < b[2] && b[1] < b[3])) return std::nullopt;
    return b;
}

class MbTilesArchive final : public TileArchive {
public:
    MbTilesArchive(const fs::path& path, std::string_view role) : where_(archive_label(role, path)) {
        path_ = path;
        sqlite3* db = nullptr;
        // NOMUTEX turns off SQLite's own locking of the connection, so once the constructor is
        // done mu_ has to cover each use of it.
        const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);  // closed on every way out, also when opening failed
        if (rc != SQLITE_OK) throw damaged();
        // Waits up to two seconds for another connection's lock instead of failing at once.
        sqlite3_busy_timeout(db_.get(), 2000);
        if (!has_table("tiles"))
            throw MapFileError(Msg("map.mbtiles_no_tiles_table", {{"where", where_}}));
        tile_query_ = prepare("SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3");
        if (!tile_query_)
            throw MapFileError(Msg("map.mbtiles_bad_columns", {{"where", where_}}));

        Json meta = Json::object();
        if (has_table("metadata")) {
            if (Stmt q = prepare("SELECT name, value FROM metadata")) {
                while (sqlite3_step(q.get()) == SQLITE_ROW) {
                    const auto* n = sqlite3_column_text(q.get(), 0);
                    const auto* v = sqlite3_column_text(q.get(), 1);
                    // SQLite may return null for either column, and such rows are skipped. Of two
                    // rows with the same name, the one read last wins.
                    if (n && v) meta[reinterpret_cast<const char*>(n)] = reinterpret_cast<const char*>(v);
                }
            }
        }
        try {
            apply_metadata(info_, meta);
        } catch (const std::exception&) {
            // Names and layer lists only; the tiles stay readable.
        }
        auto text = [&](const char* key) {
            return meta.contains(key) && meta[key].is_string() ? meta[key].get<std::string>() : std::string();
        };
        info_.bounds = parse_bounds(text("bounds"));
        std::optional<int> lo = to_int(text("minzoom")), hi = to_int(text("maxzoom"));
        if (!lo || !hi) {
            // Not every writer fills these; the table knows.
            if (Stmt q = prepare("SELECT MIN(zoom_level), MAX(zoom_level) FROM tiles");
                q && sqlite3_step(q.get()) == SQLITE_ROW && sqlite3_column_type(q.get(), 0) != SQLITE_NULL) {
                // MIN and MAX over an empty table still give one row, holding NULL; the type check
                // above keeps that from being read as zoom 0.
                if (!lo) lo = sqlite3_column_int(q.get(), 0);
                if (!hi) hi = sqlite3_column_int(q.get(), 1);
            }
        }
        // The lower end is settled first because it limits the upper one: a stored range of 5 to 3
        // becomes 5 to 5. With no values at all both end up 0.
        info_.minzoom = std::clamp(lo.value_or(0), 0, MAX_TILE_ZOOM);
        info_.maxzoom = std::clamp(hi.value_or(info_.minzoom), info_.minzoom, MAX_TILE_ZOOM);
        sample_ = complete_info(info_, [this] { return any_tile(); }, where_);
    }

    std::optional<std::string> tile(int z, uint32_t x, uint32_t y) override {
        if (!valid_tile_address(z, x, y) || z < info_.minzoom || z > info_.maxzoom) return std::nullopt;
        // Rows count from the south.
        const int64_t row = static_cast<int64_t>((uint64_t{1} << z) - 1 - y);
        std::string blob;
        {
            // Held until the blob is copied: the statement is shared, and its column memory is
            // gone after the next step or reset. Unpacking happens outside, so it does not hold up
            // other readers.
            std::lock_guard<std::mutex> g(mu_);
            sqlite3_stmt* q = tile_query_.get();
            // Reset on the way out, so no read transaction stays open
            // between requests.
            struct Reset {
                sqlite3_stmt* q;
                ~Reset() { sqlite3_reset(q); }
            } reset{q};
            sqlite3_bind_int(q, 1, z);
            sqlite3_bind_int64(q, 2, x);
            sqlite3_bind_int64(q, 3, row);
            const int rc = sqlite3_step(q);
            if (rc == SQLITE_DONE) return std::nullopt;
            if (rc != SQLITE_ROW) {
                warn_locked(sqlite3_errmsg(db_.get()));
                return std::nullopt;
            }
            const int n = sqlite3_column_bytes(q, 0);
            // A row with an empty blob gives an empty string, which the caller can tell from the
            // none of an absent row.
            if (n <= 0) return std::string();
            if (static_cast<size_t>(n) > MAX_TILE_BYTES) {
                warn_locked("Kachel zu groß");
                return std::nullopt;
            }
            blob.assign(static_cast<const char*>(sqlite3_column_blob(q, 0)), static_cast<size_t>(n));
        }
        try {
            return inflate_if_compressed(blob);
        } catch (const std::exception& e) {
            // The first lock ended with its block above, so taking the mutex again cannot
            // deadlock.
            std::lock_guard<std::mutex> g(mu_);
            warn_locked(e.what());
            return std::nullopt;
        }
    }

private:
    MapFileError damaged() const {
        return MapFileError(Msg("map.mbtiles_damaged",
                                {{"where", where_},
                                 {"reason", db_ ? MsgValue(sqlite3_errmsg(db_.get())) : MsgValue::forms("unlesbar", "unreadable")}}));
    }

    Stmt prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK) return Stmt();
        return Stmt(s);
    }

    // Views count because writers may build `tiles` as a view over other tables. SQLite reads the
    // file only when first needed, so a file that is no database can open without error and be
    // found out here.
    bool has_table(const char* name) {
        Stmt q = prepare("SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'view')");
        if (!q) throw damaged();
        sqlite3_bind_text(q.get(), 1, name, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(q.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw damaged();
        return rc == SQLITE_ROW;
    }

    // Takes whichever non-empty tile SQLite finds first. Unlike tile() it throws on errors and
    // takes no lock, as it runs only while the constructor is at work.
    std::optional<std::string> any_tile() {
        Stmt q = prepare("SELECT tile_data FROM tiles WHERE length(tile_data) > 0 LIMIT 1");
        if (!q) throw Error(sqlite3_errmsg(db_.get()));
        const int rc = sqlite3_step(q.get());
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) throw Error(sqlite3_errmsg(db_.get()));
        const int n = sqlite3_column_bytes(q.get(), 0);
        if (static_cast<size_t>(n) > MAX_TILE_BYTES) throw Error(Msg("map.tile_too_large"));
        return inflate_if_compressed(
            std::string_view(static_cast<const char*>(sqlite3_column_blob(q.get(), 0)), static_cast<size_t>(n)));
    }

    // The caller holds mu_, which guards warned_. Only the first unreadable tile is logged, so a
    // damaged archive does not fill the log.
    void warn_locked(const std::string& what) {
        if (warned_) return;
        warned_ = true;
        logger::get_logger("maps")->warn("Kachel aus {} nicht lesbar ({}); sie bleibt leer.", path_.string(), what);
    }

    // Statements are finalised before the database closes: declared after it.
    std::unique_ptr<sqlite3, DbCloser> db_;
    MsgValue where_;
    Stmt tile_query_;
    std::mutex mu_;
    bool warned_ = false;
};

}  // namespace

std::unique_ptr<TileArchive> open_mbtiles(const fs::path& path, std::string_view role) {
    return std::make_unique<MbTilesArchive>(path, role);
}

}  // namespace lt::maps
