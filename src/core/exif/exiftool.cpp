#include "core/exif/exiftool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::exif {

namespace {

using namespace std::chrono_literals;

auto log() { return logger::get_logger("lumotrek.exif"); }

// The user parameter that names the program run a daemon belongs to.
constexpr const char* kOwnerKey = "lumotrek_owner";

// Process-wide state. Never destroyed: the exit handler that stops the
// daemons may run after static destructors.
struct Registry {
    std::mutex instance_lock;  // instances, reaped
    std::map<std::string, std::shared_ptr<ExifToolDaemon>> instances;
    // Set before the first orphan sweep, so get does not repeat it even if it failed.
    bool reaped = false;
    bool exit_handler = false;
    std::mutex locator_lock;
    std::function<std::optional<fs::path>()> locator;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void shutdown_at_exit() { ExifToolDaemon::shutdown(); }

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A daemon keeps the working directory it was started in, and a name such as "-x.jpg" would be
// read as an option; an absolute path avoids both. If it cannot be formed, the path goes out as
// given.
std::string absolute_text(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).string();
}

}  // namespace

// ------------------------------------------------------------------ locating

std::optional<fs::path> _find_exiftool_in(const std::optional<fs::path>& on_path, const std::vector<fs::path>& fixed) {
    // Taken without a check here; find_exiftool has already dropped a result that is not a regular
    // file.
    if (on_path) return on_path;
    for (const auto& p : fixed)
        if (is_regular(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> find_exiftool() {
    {
        auto& r = registry();
        std::lock_guard lk(r.locator_lock);
        // The locator's answer is final, even nullopt. It runs with locator_lock held, so it must
        // not call find_exiftool or _set_exiftool_locator, which would lock the same mutex again.
        if (r.locator) return r.locator();
    }
    // Linux users install exiftool with their package manager; there is no
    // copy beside the program.
    auto on_path = platform::find_on_path("exiftool");
    if (on_path && !is_regular(*on_path)) on_path.reset();
    return _find_exiftool_in(on_path, {"/opt/homebrew/bin/exiftool", "/usr/local/bin/exiftool", "/usr/bin/exiftool"});
}

// An empty function brings back the normal search.
void _set_exiftool_locator(std::function<std::optional<fs::path>()> locator) {
    auto& r = registry();
    std::lock_guard lk(r.locator_lock);
    r.locator = std::move(locator);
}

// Has an effect only before the first call of get.
void _skip_orphan_sweep() {
    auto& r = registry();
    std::lock_guard lk(r.instance_lock);
    r.reaped = true;
}

// ------------------------------------------------------------------ lifecycle

ExifToolDaemon::ExifToolDaemon(std::string role, fs::path exiftool)
    : role_(std::move(role)), exiftool_(std::move(exiftool)) {
    platform::SpawnOptions o;
    // The owner's mark rides along as a user parameter, which exiftool
    // keeps without a use: it tells the sweep of a later program run whose
    // daemon this is.
    o.argv = {exiftool_.string(), "-stay_open", "True", "-@",       "-",
              "-common_args",     "-charset",   "filename=utf8", "-userParam", _owner_mark(::getpid())};
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
    // exiftool is a script whose interpreter may start further children; as
    // leader of its own group the whole group can be killed at once.
    o.new_process_group = true;
    proc_ = platform::Process::spawn(o);
    pid_ = proc_.pid();
}

ExifToolDaemon::~ExifToolDaemon() { _close(); }

// The lock is held through sweep, search and start, so two threads asking for the same role cannot
// start two processes. The returned pointer keeps the object alive even after shutdown has emptied
// the registry.
std::shared_ptr<ExifToolDaemon> ExifToolDaemon::get(const std::string& role) {
    auto& r = registry();
    std::lock_guard lk(r.instance_lock);
    if (!r.reaped) {
        r.reaped = true;
        std::vector<pid_t> ours;
        for (const auto& [name, d] : r.instances) ours.push_back(d->pid());
        try {
            // Calls reap_except directly, because reap_orphan_daemons would lock instance_lock a
            // second time and hang.
            reap_except(ours);
        } catch (...) {
        }
    }
    if (auto it = r.instances.find(role); it != r.instances.end()) return it->second;
    auto exe = find_exiftool();
    if (!exe) {
        log()->warn("ExifToolDaemon[{}]: exiftool NICHT gefunden", role);
        return nullptr;
    }
    std::shared_ptr<ExifToolDaemon> d(new ExifToolDaemon(role, *exe));
    r.instances[role] = d;
    if (!r.exit_handler) {
        r.exit_handler = true;
        std::atexit(shutdown_at_exit);
    }
    log()->info("ExifToolDaemon[{}]: Prozess gestartet ({}, pid={})", role, exe->string(), d->pid());
    return d;
}

void ExifToolDaemon::shutdown() {
    auto& r = registry();
    std::map<std::string, std::shared_ptr<ExifToolDaemon>> stopping;
    {
        std::lock_guard lk(r.instance_lock);
        // Emptying the registry lets a later get start a new daemon. The lock stays held while the
        // old ones stop, so that get waits for them.
        stopping.swap(r.instances);
        for (auto& [role, d] : stopping) {
            try {
                d->_close();
            } catch (...) {
            }
        }
    }
}

void ExifToolDaemon::_close() {
    std::lock_guard closing(close_lock_);
    if (proc_.try_wait()) return;
    {
        std::lock_guard io(io_lock_);
        if (proc_.stdin_fd() >= 0) {
            static const char stop[] = "-stay_open\nFalse\n";
            platform::write_all(proc_.stdin_fd(), stop, sizeof stop - 1);
        }
        // exiftool also ends at the end of its input.
        proc_.close_stdin();
    }
    if (proc_.wait_for(2000ms)) return;
    if (!platform::send_group_signal(pid_, SIGKILL)) platform::send_signal(pid_, SIGKILL);
    proc_.wait_for(3000ms);
}

int ExifToolDaemon::reap_orphan_daemons() {
    std::vector<pid_t> ours;
    {
        auto& r = registry();
        std::lock_guard lk(r.instance_lock);
        for (const auto& [role, d] : r.instances) ours.push_back(d->pid());
    }
    return reap_except(ours);
}

int ExifToolDaemon::reap_except(const std::vector<pid_t>& ours) {
    int count = 0;
    try {
        auto exe = find_exiftool();
        if (!exe) return 0;
        auto found = platform::run_capture({"pgrep", "-f", "exiftool -stay_open"}, 5000ms);
        if (found.timed_out) throw Error(Msg("geotag.pgrep_timeout"));
        std::istringstream tokens(found.out);
        std::string tok;
        while (tokens >> tok) {
            if (tok.find_first_not_of("0123456789") != std::string::npos || tok.size() > 9) continue;
            pid_t pid = static_cast<pid_t>(std::stol(tok));
            if (pid == ::getpid() || std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
            platform::RunResult cmd;
            try {
                cmd = platform::run_capture({"ps", "-o", "command=", "-p", tok}, 3000ms);
            } catch (const std::exception&) {
                continue;
            }
            if (cmd.timed_out || cmd.code != 0) continue;
            // An exiftool the user runs from another installation is left alone.
            if (cmd.out.find(exe->string()) == std::string::npos) continue;
            // So is one whose program still runs: another window, or a
            // command-line run beside this one. A daemon without a mark
            // belongs to no run of this program that can be told.
            if (!_orphaned_by_mark(cmd.out)) continue;
            if (platform::send_signal(pid, SIGKILL)) ++count;
        }
        if (count > 0) log()->info("reap_orphan_daemons: {} verwaiste exiftool-Daemon(s) gekillt", count);
    } catch (const std::exception& e) {
        log()->debug("reap_orphan_daemons: {}", e.what());
    }
    return count;
}

std::string _owner_mark(pid_t pid) {
    const auto start = platform::process_start_time(pid);
    return std::string(kOwnerKey) + "=" + std::to_string(pid) + ":" + std::to_string(start.value_or(0));
}

bool _orphaned_by_mark(const std::string& command_line) {
    const std::string key = std::string(kOwnerKey) + "=";
    const size_t at = command_line.find(key);
    if (at == std::string::npos) return false;
    unsigned long long pid = 0, start = 0;
    char colon = 0;
    std::istringstream mark(command_line.substr(at + key.size()));
    if (!(mark >> pid >> colon >> start) || colon != ':' || pid == 0 || pid > 0x7FFFFFFF) return false;
    const auto now = platform::process_start_time(static_cast<pid_t>(pid));
    if (!now) return true;
    // The same pid with a later start: the owner ended and the pid was given anew.
    return start != 0 && *now != start;
}

// Reading and writing use separate processes with their own locks, so a long write does not hold
// up reads.
std::shared_ptr<ExifToolDaemon> _ensure_daemon() {
    auto d = ExifToolDaemon::get("read");
    if (!d) throw ExifToolMissingError();
    return d;
}

std::shared_ptr<ExifToolDaemon> _ensure_write_daemon() {
    auto d = ExifToolDaemon::get("write");
    if (!d) throw ExifToolMissingError();
    return d;
}

// ------------------------------------------------------------------ requests

ExifToolDaemon::Reply ExifToolDaemon::_send(const std::vector<std::string>& args) {
    Reply reply;
    for (const auto& a : args) {
        // Checked before the lock and the counter, so a refused request reaches neither the
        // process nor the numbering.
        if (has_line_break(a)) {
            // Arguments travel one per line: the rest of such a name would
            // reach exiftool as further arguments.
            reply.failure = "Zeilenumbruch im Argument, nicht an exiftool gesendet: " + utf8_replace_invalid(a);
            return reply;
        }
    }
    std::lock_guard lk(lock_);
    // The number ties a reply to its request: "-execute7" makes exiftool end its output with
    // "{ready7}".
    const long n = ++req_counter_;
    // Left-over error text (there should be none) must not be taken for
    // this request's.
    std::string stale;
    proc_.read_available(nullptr, &stale, 0ms);

    std::string text;
    for (const auto& a : args) {
        text += a;
        text += '\n';
    }
    text += "-execute" + std::to_string(n) + "\n";
    bool sent;
    {
        std::lock_guard io(io_lock_);
        // The descriptor is tested under io_lock_ because _close closes it under the same lock.
        sent = proc_.stdin_fd() >= 0 && platform::write_all(proc_.stdin_fd(), text.data(), text.size());
    }
    if (!sent) {
        reply.failure = "exiftool nimmt keine Anfragen mehr an (Prozess beendet)";
        return reply;
    }

    const std::string marker = "{ready" + std::to_string(n) + "}";
    std::string buf;
    size_t scanned = 0;
    size_t at = std::string::npos;
    for (;;) {
        bool open = proc_.read_available(&buf, &reply.err);
        // A marker can be split between two reads, so the search steps back by its length minus
        // one. With the 8 characters of "{ready7}" and 100 bytes scanned it starts at 93 and still
        // covers the last seven old bytes.
        size_t from = scanned >= marker.size() ? scanned - marker.size() + 1 : 0;
        at = buf.find(marker, from);
        scanned = buf.size();
        // The search comes before the test of `open`, so a marker in the last bytes of an ending
        // process still counts. There is no time limit here; the loop ends with the marker or the
        // end of the output.
        if (at != std::string::npos || !open) break;
    }
    if (at == std::string::npos) {
        reply.failure = "exiftool wurde während der Anfrage beendet";
        // The partial output is handed over, but `complete` stays false, and the callers in this
        // class test that first.
        reply.out = std::move(buf);
        return reply;
    }
    // exiftool writes its messages before the marker, so they are in the
    // pipe by now.
    proc_.read_available(nullptr, &reply.err, 0ms);
    // Cuts off the marker and whatever follows it.
    buf.resize(at);
    while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r')) buf.pop_back();
    reply.out = std::move(buf);
    reply.complete = true;
    return reply;
}

std::optional<Json> ExifToolDaemon::read_tags_json(const fs::path& path, const std::vector<std::string>& tags,
                                                   bool numeric, const std::vector<std::string>& options) {
    std::vector<std::string> args;
    for (const auto& t : tags) args.push_back("-" + t);
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-j");
    // -n asks for plain values instead of exiftool's readable form.
    if (numeric) args.push_back("-n");
    args.push_back(absolute_text(path));
    Reply r = _send(args);
    if (!r.complete) {
        log()->debug("exiftool read_tags_json ohne Antwort ({}): {}", path.string(), r.failure);
        return std::nullopt;
    }
    try {
        // Empty output becomes an empty array and so ends as nullopt. Invalid UTF-8 is replaced
        // first, because the parser would reject the whole reply for it.
        Json arr = Json::parse(r.out.empty() ? std::string("[]") : utf8_replace_invalid(r.out));
        if (!arr.is_array() || arr.empty() || !arr[0].is_object()) return std::nullopt;
        // One file was asked for, so its tags are in the first object.
        return arr[0];
    } catch (const std::exception& e) {
        log()->debug("exiftool read_tags_json: ungültiges JSON ({}): {}", path.string(), e.what());
        return std::nullopt;
    }
}

std::optional<std::string> ExifToolDaemon::read_binary_tag(const fs::path& path, const std::string& tag) {
    Reply r = _send({"-" + tag, "-b", absolute_text(path)});
    // Small results count as absent: 500 bytes give nullopt, 501 are returned.
    if (!r.complete || r.out.size() <= 500) return std::nullopt;
    return std::move(r.out);
}

WriteResult ExifToolDaemon::write_args(std::vector<std::string> args) {
    // The last argument must be the file's path; it is the only one rewritten.
    if (!args.empty()) args.back() = absolute_text(args.back());
    Reply r = _send(args);
    if (!r.complete) return {false, r.failure};
    std::string low = to_lower(r.out);
    // Without a summary exiftool did nothing (an unusable value: only a
    // warning and "Nothing to do." on standard error).
    bool ok = low.find("error") == std::string::npos && low.find("0 image files updated") == std::string::npos &&
              low.find("image files updated") != std::string::npos;
    std::string message = trim(r.out);
    if (!ok) {
        std::string err = trim(utf8_replace_invalid(r.err));
        // Standard error goes first, as it holds the reason: "Warning: ..." and then the summary
        // on the next line. After a success its text is left out.
        if (!err.empty()) message = message.empty() ? err : err + "\n" + message;
    }
    return {ok, message};
}

}  // namespace lt::exif
