#include "core/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "base/leftovers.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::backup {

namespace {

auto log() { return logger::get_logger("core.photos"); }

// One photo on its way into the archive. libzip pulls the data during
// zip_close; this source reads the file in fixed chunks and asks for a
// cancel before each one.
struct Entry {
    fs::path path;
    size_t index = 0;
    size_t total = 0;
    std::string base;
    const CancelCheck* should_cancel = nullptr;
    const BackupProgress* on_progress = nullptr;
    bool* cancelled = nullptr;
    std::exception_ptr* failure = nullptr;

    int fd = -1;
    std::unique_ptr<char[]> chunk;
    size_t chunk_len = 0, chunk_pos = 0;
    zip_error_t error{};

    Entry() { zip_error_init(&error); }
    ~Entry() {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&error);
    }

    bool cancel_requested() {
        if (!should_cancel || !*should_cancel) return false;
        try {
            if ((*should_cancel)()) *cancelled = true;
        } catch (...) {
            *failure = std::current_exception();
            return true;
        }
        return *cancelled;
    }

    zip_int64_t fail(int ze, int se) {
        zip_error_set(&error, ze, se);
        return -1;
    }

    zip_int64_t open() {
        if (cancel_requested()) return fail(ZIP_ER_CANCELLED, 0);
        if (on_progress && *on_progress) {
            try {
                (*on_progress)(index, total, base);
            } catch (...) {
            }
        }
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(ZIP_ER_OPEN, errno);
        if (!chunk) chunk.reset(new char[BACKUP_CHUNK_BYTES]);
        chunk_len = chunk_pos = 0;
        return 0;
    }

    zip_int64_t read(void* data, zip_uint64_t len) {
        if (chunk_pos == chunk_len) {
            if (cancel_requested()) return fail(ZIP_ER_CANCELLED, 0);
            ssize_t got;
            do {
                got = ::read(fd, chunk.get(), BACKUP_CHUNK_BYTES);
            } while (got < 0 && errno == EINTR);
            if (got < 0) return fail(ZIP_ER_READ, errno);
            chunk_len = static_cast<size_t>(got);
            chunk_pos = 0;
            if (got == 0) return 0;
        }
        size_t n = std::min<size_t>(len, chunk_len - chunk_pos);
        std::memcpy(data, chunk.get() + chunk_pos, n);
        chunk_pos += n;
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t stat(void* data, zip_uint64_t len) {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (!st) return -1;
        struct stat fs_st {};
        if (::stat(path.c_str(), &fs_st) != 0) return fail(ZIP_ER_READ, errno);
        zip_stat_init(st);
        // The size lets libzip choose ZIP64 headers before the data are copied.
        st->size = static_cast<zip_uint64_t>(fs_st.st_size);
        // The entry's time is when it was written, not the photo's own.
        st->mtime = std::time(nullptr);
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* e = static_cast<Entry*>(self);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                return e->open();
            case ZIP_SOURCE_READ:
                return e->read(data, len);
            case ZIP_SOURCE_CLOSE:
                if (e->fd >= 0) ::close(e->fd);
                e->fd = -1;
                e->chunk.reset();
                return 0;
            case ZIP_SOURCE_STAT:
                return e->stat(data, len);
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&e->error, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_READABLE;
            default:
                zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
    return buf;
}

// Gives the finished archive its final name without ever replacing one: a
// backup from another process (or this one) in the same second keeps its
// name and this one becomes "-2", "-3", ...
fs::path publish_archive(const fs::path& written, const fs::path& dir, const std::string& stem) {
    for (int k = 1;; ++k) {
        const fs::path p = dir / (stem + (k > 1 ? "-" + std::to_string(k) : "") + ".zip");
        if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) return p;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS)
            throw BackupError(Msg("geotag.backup_not_renamed", {{"path", p.string()}, {"reason", std::strerror(errno)}}));
        // A file system without the no-replace rename: a hard link fails
        // on an existing name just as well.
        if (::link(written.c_str(), p.c_str()) == 0) {
            ::unlink(written.c_str());
            return p;
        }
        if (errno == EEXIST) continue;
        throw BackupError(Msg("geotag.backup_not_renamed", {{"path", p.string()}, {"reason", std::strerror(errno)}}));
    }
}

// Our own unfinished archives: the temporary name unique_temp_path() gives
// "<label>_<stamp>.zip", and libzip's temporary file beside it ("<that>.XXXXXX").
std::optional<pid_t> unfinished_archive_owner(const std::string& name) {
    std::string_view n = name;
    constexpr size_t libzip_suffix = 7;  // "." and six random characters
    if (n.size() > libzip_suffix && n[n.size() - libzip_suffix] == '.' &&
        ends_with(n.substr(0, n.size() - libzip_suffix), ".tmp"))
        n.remove_suffix(libzip_suffix);
    const std::optional<pid_t> pid = unique_temp_owner(n);
    if (!pid) return std::nullopt;
    std::string_view target = n.substr(0, n.size() - 4);  // without ".tmp"
    target = target.substr(0, target.rfind('.'));         // without the counter
    target = target.substr(0, target.rfind('.'));         // without the process id
    if (!ends_with(target, ".zip")) return std::nullopt;
    return pid;
}

// A valid archive without entries (libzip writes no file for one).
void write_empty_archive(const fs::path& p) {
    static const char eocd[22] = {'P', 'K', 5, 6};
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, eocd, sizeof eocd) == static_cast<ssize_t>(sizeof eocd);
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) throw BackupError(Msg("geotag.backup_not_written", {{"reason", p.string()}}));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

bool _is_whole_archive(const fs::path& path) {
    // The end record is 22 bytes plus a comment of up to 65535.
    constexpr size_t kEnd = 22, kMaxComment = 65535;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string tail;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= kEnd) {
        const size_t size = static_cast<size_t>(st.st_size);
        tail.resize(std::min(size, kEnd + kMaxComment));
        const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
        if (got != static_cast<ssize_t>(tail.size())) tail.clear();
    }
    const auto file_size = static_cast<uint64_t>(st.st_size);
    auto u16 = [](const std::string& b, size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
    };
    auto u32 = [&](const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
    bool whole = false;
    for (size_t at = tail.size() >= kEnd ? tail.size() - kEnd + 1 : 0; at-- > 0 && !whole;) {
        if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
        // The comment must run exactly to the end of the file.
        if (at + kEnd + u16(tail, at + 20) != tail.size()) continue;
        const uint64_t end_pos = file_size - (tail.size() - at);
        const uint32_t cd_size = u32(tail, at + 12), cd_offset = u32(tail, at + 16);
        if (cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu || u16(tail, at + 10) == 0xFFFFu) {
            // ZIP64: its locator sits right before the end record and
            // points at the ZIP64 end record.
            std::string loc(20, '\0'), rec(4, '\0');
            if (end_pos < 20 || ::pread(fd, loc.data(), 20, static_cast<off_t>(end_pos - 20)) != 20 ||
                loc.compare(0, 4, "PK\x06\x07") != 0)
                continue;
            const uint64_t rec_pos = u32(loc, 8) | static_cast<uint64_t>(u32(loc, 12)) << 32;
            whole = rec_pos + 4 <= end_pos && ::pread(fd, rec.data(), 4, static_cast<off_t>(rec_pos)) == 4 &&
                    rec == "PK\x06\x06";
        } else {
            whole = static_cast<uint64_t>(cd_offset) + cd_size == end_pos;
        }
    }
    ::close(fd);
    return whole;
}

std::string _unique_entry_name(const std::string& base, std::set<std::string>& used) {
    std::string name = base;
    if (used.count(name)) {
        std::string ext = fs::path(base).extension().string();
        std::string stem = base.substr(0, base.size() - ext.size());
        for (int k = 2; used.count(name); ++k) name = stem + " (" + std::to_string(k) + ")" + ext;
    }
    used.insert(name);
    return name;
}

void _apply_retention(const fs::path& dir, size_t keep) {
    struct Archive {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Archive> archives;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename().string().size() <= 4 || p.extension() != ".zip" || !it->is_regular_file(ec)) continue;
        // A broken archive restores nothing; it must not push a whole one out.
        if (!_is_whole_archive(p)) continue;
        archives.push_back({p, it->last_write_time(ec)});
    }
    std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.path.filename() > b.path.filename();
    });
    for (size_t i = keep; i < archives.size(); ++i) {
        if (fs::remove(archives[i].path, ec)) log()->info("Altes Backup gelöscht: {}", archives[i].path.string());
    }
}

fs::path make_photo_backup(const std::vector<fs::path>& photo_paths, const fs::path& backup_dir,
                           const std::string& label, const CancelCheck& should_cancel,
                           const BackupProgress& on_progress) {
    std::error_code ec;
    fs::create_directories(backup_dir, ec);
    if (ec) throw BackupError(Msg("geotag.backup_folder_failed", {{"path", backup_dir.string()}, {"reason", ec.message()}}));
    // Archives of backups that were killed are never finished; they go
    // before this one starts, so they neither fill the disk nor linger.
    for (const fs::path& p : remove_leftovers(backup_dir, unfinished_archive_owner))
        log()->info("Unfertiges Backup eines beendeten Vorgangs entfernt: {}", p.string());
    // Written under a temporary name and renamed when complete: an archive
    // under its final name is always a whole one.
    const std::string stem = label + "_" + local_stamp();
    const fs::path archive = unique_temp_path(backup_dir / (stem + ".zip"));

    bool cancelled = false;
    std::exception_ptr failure;
    std::vector<std::unique_ptr<Entry>> entries;
    std::set<std::string> used;
    zip_t* za = nullptr;

    // Removes what was written so far before the failure reaches the caller:
    // a half archive looks like a backup but restores nothing.
    auto abandon = [&] {
        if (za) zip_discard(za);
        za = nullptr;
        remove_quietly(archive);
    };
    auto check_cancel = [&] {
        if (should_cancel && should_cancel()) cancelled = true;
        return cancelled;
    };

    try {
        int zerr = 0;
        za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
        if (!za) {
            zip_error_t e;
            zip_error_init_with_code(&e, zerr);
            std::string msg = zip_error_strerror(&e);
            zip_error_fini(&e);
            throw BackupError(Msg("geotag.backup_not_opened", {{"archive", archive.string()}, {"reason", msg}}));
        }
        for (size_t i = 0; i < photo_paths.size(); ++i) {
            if (check_cancel()) break;
            const fs::path& p = photo_paths[i];
            if (!fs::is_regular_file(p, ec)) continue;
            auto e = std::make_unique<Entry>();
            e->path = p;
            e->index = i;
            e->total = photo_paths.size();
            e->base = p.filename().string();
            e->should_cancel = &should_cancel;
            e->on_progress = &on_progress;
            e->cancelled = &cancelled;
            e->failure = &failure;
            zip_source_t* src = zip_source_function(za, &Entry::callback, e.get());
            if (!src) throw BackupError(Msg("geotag.backup_entry_failed", {{"reason", zip_strerror(za)}}));
            std::string name = _unique_entry_name(e->base, used);
            zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) {
                zip_source_free(src);
                throw BackupError(Msg("geotag.backup_entry_failed_for", {{"name", name}, {"reason", zip_strerror(za)}}));
            }
            zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
            entries.push_back(std::move(e));
        }
        if (!cancelled) {
            if (entries.empty()) {
                zip_discard(za);
                za = nullptr;
                write_empty_archive(archive);
            } else if (zip_close(za) != 0) {
                std::string msg = zip_strerror(za);
                for (const auto& e : entries)
                    if (zip_error_code_zip(&e->error) != ZIP_ER_OK) msg = e->path.string() + ": " + zip_error_strerror(&e->error);
                if (!cancelled && !failure) throw BackupError(Msg("geotag.backup_not_written", {{"reason", msg}}));
            } else {
                za = nullptr;
            }
        }
    } catch (...) {
        abandon();
        throw;
    }
    if (failure) {
        abandon();
        std::rethrow_exception(failure);
    }
    if (cancelled) {
        abandon();
        log()->info("Backup abgebrochen, unfertiges Archiv entfernt: {}", archive.string());
        throw BackupCancelled();
    }
    fs::path published;
    try {
        published = publish_archive(archive, backup_dir, stem);
    } catch (...) {
        remove_quietly(archive);
        throw;
    }
    log()->info("Backup geschrieben: {} ({} Dateien)", published.string(), entries.size());
    _apply_retention(backup_dir);
    return published;
}

}  // namespace lt::backup
