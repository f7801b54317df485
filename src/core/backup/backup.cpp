#include "core/backup/backup.h"
#include "core/backup/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// "<label>_<stamp>.zip", and the temporary file beside it that libzip wrote
// for earlier versions ("<that>.XXXXXX").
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

// Used while another failure is on its way to the caller, so an error here must not replace that
// one.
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

// With "a.jpg" and "a (2).jpg" in `used`, another "a.jpg" fails at k = 2 and becomes "a (3).jpg".
// The comparison is case-sensitive, and a name without an extension gets the number at its end.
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
    size_t stored = 0;
    // A cancel and a failure of the cancel check itself both stop the copy;
    // the latter reaches the caller as it is.
    std::exception_ptr failure;
    auto stop = [&] {
        if (cancelled || !should_cancel) return cancelled;
        try {
            cancelled = should_cancel();
        } catch (...) {
            failure = std::current_exception();
            return true;
        }
        return cancelled;
    };
    try {
        // The entries' time is when they were written, not the photos' own.
        const std::time_t now = std::time(nullptr);
        // Which files there are is settled before the first is copied: one
        // that goes missing later fails the backup instead of leaving it short.
        std::vector<size_t> present;
        for (size_t i = 0; i < photo_paths.size(); ++i)
            if (fs::is_regular_file(photo_paths[i], ec)) present.push_back(i);
        ZipWriter zip(archive);
        std::set<std::string> used;
        for (const size_t i : present) {
            if (stop()) break;
            const fs::path& p = photo_paths[i];
            const std::string base = p.filename().string();
            if (on_progress) {
                try {
                    on_progress(i, photo_paths.size(), base);
                } catch (...) {
                }
            }
            if (!zip.add_file(p, _unique_entry_name(base, used), now, stop)) break;
            ++stored;
        }
        if (!cancelled && !failure) zip.finish();
    } catch (...) {
        remove_quietly(archive);
        throw;
    }
    if (failure) {
        remove_quietly(archive);
        std::rethrow_exception(failure);
    }
    if (cancelled) {
        remove_quietly(archive);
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
    log()->info("Backup geschrieben: {} ({} Dateien)", published.string(), stored);
    _apply_retention(backup_dir);
    return published;
}

}  // namespace lt::backup
