#pragma once
// exiftool kept running in its stay-open mode, one process per role:
//   "read"  - metadata reads and embedded previews (RAW, HEIF fallback, video);
//   "write" - GPS and capture-time writes.
// Each role has its own process and lock, so a slow read (a large video, a
// damaged file) never holds up a write, and the reverse. The registry is
// process-wide; shutdown() stops both and a later get() starts afresh.
//
// Protocol: arguments go to exiftool's standard input one per line, then
// "-executeN"; the reply is everything on standard output before "{readyN}".
// N counts the requests of one process from 1. Standard error is read
// alongside, so exiftool can never stall on a full pipe. A request has no
// time limit; a process that dies (or is stopped by shutdown) ends it with
// no data (readers) or not ok (writes), never a hang.
//
// File paths are sent absolute, so no file name can be taken for an option;
// an argument holding a line break cannot be sent and is refused.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/process/process.h"

namespace lt::exif {

inline constexpr const char* EXIFTOOL_MISSING_MESSAGE = "exiftool nicht gefunden. Installation: 'brew install exiftool'";

// A daemon is required and no exiftool executable can be located.
class ExifToolMissingError : public Error {
public:
    explicit ExifToolMissingError(std::source_location where = std::source_location::current())
        : Error(Msg("geotag.exiftool_missing"), where) {}
};

// The exiftool executable: a search of PATH, then /opt/homebrew/bin,
// /usr/local/bin and /usr/bin (these only need to be regular files).
// Evaluated afresh on every call. Callers decide with it whether RAW files
// and videos can be handled at all.
std::optional<std::filesystem::path> find_exiftool();

// Outcome of a write request: ok, and exiftool's message (its summary, with
// its error lines in front when not ok).
struct WriteResult {
    bool ok = false;
    std::string message;
};

class ExifToolDaemon {
public:
    // The running daemon of `role` ("read" or "write"), started on first use;
    // nullptr when exiftool cannot be located. The first call of a program
    // run sweeps away daemons an earlier, crashed run left behind. A daemon
    // whose process died stays registered (and its requests fail) until
    // shutdown(). Throws platform::ProcessError when exiftool cannot start.
    static std::shared_ptr<ExifToolDaemon> get(const std::string& role = "read");
    // Stops every daemon and empties the registry; harmless when repeated.
    // Also runs at normal program exit.
    static void shutdown();
    // Kills leftover "-stay_open" exiftool processes started from the
    // located executable by a run of this program that has ended (never
    // this program, never its running daemons, never the daemons of another
    // run still going, never ones without the owner's mark). Returns how
    // many were killed.
    static int reap_orphan_daemons();

    // The first object of `exiftool -TAG... [OPTION...] -j [-n] PATH`, or
    // nullopt (no reply, no file, invalid JSON, the process gone).
    std::optional<Json> read_tags_json(const std::filesystem::path& path, const std::vector<std::string>& tags,
                                       bool numeric = true, const std::vector<std::string>& options = {});
    // The raw bytes of `exiftool -TAG -b PATH` when longer than 500 bytes
    // (shorter replies are no real image), else nullopt.
    std::optional<std::string> read_binary_tag(const std::filesystem::path& path, const std::string& tag);
    // One write: "-overwrite_original", tag assignments and, last, the file
    // path (made absolute here). ok when exiftool reports the file updated
    // and says nothing of "error" or "0 image files updated".
    WriteResult write_args(std::vector<std::string> args);

    const std::string& role() const { return role_; }
    const std::filesystem::path& exiftool() const { return exiftool_; }
    pid_t pid() const { return pid_; }

    ~ExifToolDaemon();
    ExifToolDaemon(const ExifToolDaemon&) = delete;
    ExifToolDaemon& operator=(const ExifToolDaemon&) = delete;

    // --- building blocks, public for tests ---
    struct Reply {
        bool complete = false;  // the end marker arrived
        std::string out;        // standard output before the marker, trailing CR/LF removed
        std::string err;        // what exiftool wrote to standard error meanwhile
        std::string failure;    // why the request could not be sent or finished
    };
    // One request under the daemon's lock.
    Reply _send(const std::vector<std::string>& args);
    // Asks exiftool to stop, waits 2 s, then kills its process group.
    // Does not wait for a request in progress: that one sees its stream end.
    void _close();

private:
    ExifToolDaemon(std::string role, std::filesystem::path exiftool);
    static int reap_except(const std::vector<pid_t>& ours);

    std::string role_;
    std::filesystem::path exiftool_;
    platform::Process proc_;
    pid_t pid_ = -1;
    std::mutex lock_;     // one request at a time: counter, request and whole reply
    std::mutex io_lock_;  // standard input: a request's write versus _close
    std::mutex close_lock_;
    long req_counter_ = 0;
};

// The "read" / "write" daemon, or ExifToolMissingError.
std::shared_ptr<ExifToolDaemon> _ensure_daemon();
std::shared_ptr<ExifToolDaemon> _ensure_write_daemon();

// The first hit of the locating rule, from the PATH search result and the
// fixed candidates (accepted when they are regular files).
std::optional<std::filesystem::path> _find_exiftool_in(const std::optional<std::filesystem::path>& on_path,
                                                       const std::vector<std::filesystem::path>& fixed);

// The mark a daemon carries of the program run that started it: the
// owner's pid and start time ("lumotrek_owner=1234:98765"), passed to
// exiftool as a user parameter.
std::string _owner_mark(pid_t pid);
// Whether the daemon with this command line carries a mark whose program
// run has ended (no process with that pid, or one started at another time).
bool _orphaned_by_mark(const std::string& command_line);

// Test seams. _set_exiftool_locator makes find_exiftool answer from
// `locator` (an empty function restores the real search), so tests can use
// a fake exiftool or simulate a machine without one. _skip_orphan_sweep
// marks the once-per-run sweep as done: test programs running side by side
// must not kill each other's daemons.
void _set_exiftool_locator(std::function<std::optional<std::filesystem::path>()> locator);
void _skip_orphan_sweep();

}  // namespace lt::exif
