/*
 * Starts a headless Chromium, talks to it over two pipes in zero-terminated JSON messages, and
 * offers pages that navigate, run scripts and take pictures. Browser prepares a temporary folder,
 * spawns the process and hands process, pipe ends and folder to a Connection, which it shares with
 * its pages. Callers write requests on their own threads and sleep on a condition variable, while
 * one reader thread matches replies by id and records page events. Closing must end the process
 * and the reader before the descriptors and the folder go.
 */
#include "platform/browser/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/logger.h"
#include "base/text.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace lt::platform {

namespace {

// The oldest bytes are dropped first: with 3900 held and 300 more read, the first 200 go.
constexpr size_t STDERR_TAIL = 4000;
// How often a wait asks its interrupt test.
constexpr Millis INTERRUPT_POLL{50};

// Setting -1 makes a second call do nothing, so owners can close early and again in their
// destructor.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves `fd` above the low numbers so that mapping it onto the child's fd 3
// and 4 can never clobber the other pipe end.
int raise_fd(int fd) {
    // F_DUPFD_CLOEXEC returns the lowest free descriptor from 10 upwards and keeps it from leaking
    // into other programs this process starts.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (high < 0) throw BrowserError(Msg("frame.fcntl_failed", {{"reason", std::strerror(errno)}}));
    return high;
}

// Closes whatever ends it still holds. Browser takes an end over by exchanging the field with -1,
// which the destructor then skips.
struct PipePair {
    int rd = -1, wr = -1;
    PipePair() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw BrowserError(Msg("frame.pipe_failed", {{"reason", std::strerror(errno)}}));
        rd = raise_fd(fds[0]);
        wr = raise_fd(fds[1]);
    }
    ~PipePair() {
        close_fd(rd);
        close_fd(wr);
    }
};

constexpr const char* TEMP_PREFIX = "lt_browser_";
// Inside each temporary folder: the pids of the process that made it and of
// its browser, one "owner PID" / "browser PID" line each, so that a later
// start can tell a folder whose processes are gone (after a crash) from one
// in use.
constexpr const char* OWNERS_FILE = "lumotrek.pids";

// Called twice per folder: at creation with -1, which writes the owner line alone, and after the
// spawn with the real pid. Mode "w" replaces the first text, and the owner stays on the first
// line, where remove_own_browser_folders looks for it.
void write_owners(const fs::path& folder, pid_t browser) {
    std::string text = "owner " + std::to_string(::getpid()) + "\n";
    if (browser > 0) text += "browser " + std::to_string(browser) + "\n";
    const fs::path file = folder / OWNERS_FILE;
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return;  // the folder is then only swept once it is old
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Owns the browser's temporary folder from before the launch, so a failed
// launch leaves nothing behind either.
struct TempFolder {
    fs::path path;
    void create() {
        std::string tmpl = (fs::temp_directory_path() / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
        // mkdtemp replaces the six X in place, so it needs the writable buffer of tmpl and leaves
        // the final name there.
        if (!::mkdtemp(tmpl.data()))
            throw BrowserError(Msg("render.browser_folder_failed", {{"reason", std::string(std::strerror(errno))}}));
        path = tmpl;
        write_owners(path, -1);
    }
    ~TempFolder() { remove(); }
    // An empty path means nothing is owned, so a folder handed on or already removed is left
    // alone. Errors are dropped because this also runs from the destructor.
    void remove() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
        path.clear();
    }
};

std::string dump_json(const Json& j) {
    // One line of pure ASCII, with broken UTF-8 replaced instead of throwing. A zero character
    // inside a string comes out as an escape, so the zero byte that send appends can be found as
    // the end of the message.
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Console arguments as one line: strings as they are, other values by
// their JSON or the description the browser gives.
std::string console_text(const Json& args) {
    std::string out;
    if (!args.is_array()) return out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        // The order matters: a plain value wins, then values JSON cannot hold, such as NaN, then
        // the description of an object. Arguments "n" and 3 give the line "n 3".
        if (a.contains("value")) {
            const Json& v = a["value"];
            out += v.is_string() ? v.get<std::string>() : dump_json(v);
        } else if (a.contains("unserializableValue")) {
            out += a["unserializableValue"].get<std::string>();
        } else if (a.contains("description")) {
            out += a["description"].get<std::string>();
        } else if (a.contains("type")) {
            out += a["type"].get<std::string>();
        }
    }
    return out;
}

// The text of a thrown exception without the stack lines below it.
std::string exception_text(const Json& details) {
    std::string text;
    if (details.contains("exception")) {
        const Json& ex = details["exception"];
        // For a thrown Error the description holds name, message and stack; a thrown plain value,
        // as in throw "x", has just a value. The general text of the details is the last resort.
        if (ex.contains("description") && ex["description"].is_string())
            text = ex["description"].get<std::string>();
        else if (ex.contains("value"))
            text = ex["value"].is_string() ? ex["value"].get<std::string>() : dump_json(ex["value"]);
    }
    if (text.empty() && details.contains("text")) text = details["text"].get<std::string>();
    // Cuts at the first stack line: "Error: x" followed by a line "    at f" becomes "Error: x",
    // while further lines of the message itself stay.
    auto stack = text.find("\n    at ");
    if (stack != std::string::npos) text.erase(stack);
    return text.empty() ? "Unbekannter Fehler im Seitenskript" : text;
}

std::string seconds_text(Millis ms) { return fmt::format("{:.1f}", ms.count() / 1000.0); }

}  // namespace

namespace detail {

// One pipe connection to one browser process: request/reply matching by id,
// events routed to the page sessions, and the process and temporary folder.
class Connection {
public:
    Connection(Process proc, int to_fd, int from_fd, int err_fd, TempFolder&& temp)
        : proc_(std::move(proc)), to_fd_(to_fd), from_fd_(from_fd), err_fd_(err_fd) {
        // The source path is cleared explicitly because a moved-from path has no guaranteed
        // content, and the source's destructor would otherwise delete the folder now in use here.
        temp_.path = std::move(temp.path);
        temp.path.clear();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw BrowserError(Msg("frame.pipe_failed", {{"reason", std::strerror(errno)}}));
        // The wake pipe exists for close: the reader sleeps in poll without a time limit, and a
        // byte written here gets it out.
        wake_rd_ = fds[0];
        wake_wr_ = fds[1];
        // Writes must honour the call's time limit even when the browser
        // stops reading.
        ::fcntl(to_fd_, F_SETFL, ::fcntl(to_fd_, F_GETFL) | O_NONBLOCK);
        // Started last, in the body: the thread uses the descriptors at once, and also m_ and cv_,
        // which are declared after reader_ and so would not exist yet in the initialiser list.
        reader_ = logger::start_thread("browser.pipe", [this] { read_loop(); });
    }

    ~Connection() { close(); }

    // Sends one request and blocks until its reply comes, the connection dies, the page of the
    // session crashes, the deadline passes or the interrupt test says yes. Everything but a reply
    // ends in an exception, and so does a reply carrying an error. An empty session addresses the
    // browser itself. It must not be called on the reader thread, which is the one that delivers
    // the reply.
    Json send(const std::string& method, const Json& params, const std::string& session, Millis timeout,
              const Interrupt& interrupt = {}) {
        // One deadline covers writing and waiting: if the write takes 1 s of a 30 s limit, 29 s
        // are left for the reply.
        auto deadline = Clock::now() + timeout;
        int id;
        {
            std::lock_guard lk(m_);
            if (dead_) throw BrowserError(death_message(method));
            if (!session.empty()) {
                auto it = sessions_.find(session);
                if (it != sessions_.end() && it->second.crashed)
                    throw BrowserError(Msg("render.browser_page_crashed_at", {{"method", method}}));
            }
            id = next_id_++;
            // The entry must exist before the message is written, since the reply may arrive
            // before this thread gets to wait, and dispatch drops replies without an entry.
            pending_[id];
        }
        // A null params value is sent as an empty object.
        Json msg{{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
        if (!session.empty()) msg["sessionId"] = session;
        std::string wire = dump_json(msg);
        wire.push_back('\0');
        if (!write_until(wire, deadline)) {
            std::lock_guard lk(m_);
            pending_.erase(id);
            // write_until leaves its reason in errno: EPIPE when the browser's end is gone,
            // ETIMEDOUT when the deadline passed.
            if (dead_ || errno == EPIPE) throw BrowserError(death_message(method));
            throw BrowserTimeout(Msg("render.browser_no_answer", {{"method", method}, {"timeout", seconds_text(timeout)}}));
        }
        std::unique_lock lk(m_);
        bool crashed = false;
        // The test runs with m_ held, on each wake-up. Since all callers share cv_, it looks at
        // its own id and session and sleeps on when the news was for another call.
        bool done = wait_interruptible(lk, deadline, interrupt, [&] {
            if (pending_[id].done || dead_) return true;
            if (!session.empty()) {
                auto it = sessions_.find(session);
                crashed = it != sessions_.end() && it->second.crashed;
            }
            return crashed;
        }, [&] { pending_.erase(id); }, method);
        // The entry is taken out while the lock is held, so the map does not grow with finished
        // calls.
        Pending p = std::move(pending_[id]);
        pending_.erase(id);
        // A reply that did arrive counts even if the browser died or the page crashed right after
        // it; the causes are examined just when there is none.
        if (!p.done) {
            if (dead_) throw BrowserError(death_message(method));
            if (crashed) throw BrowserError(Msg("render.browser_page_crashed_at", {{"method", method}}));
            if (!done)
                throw BrowserTimeout(Msg("render.browser_no_answer", {{"method", method}, {"timeout", seconds_text(timeout)}}));
        }
        lk.unlock();
        if (p.reply.contains("error")) {
            const Json& e = p.reply["error"];
            std::string text = e.contains("message") ? e["message"].get<std::string>() : dump_json(e);
            throw BrowserError(Msg("render.browser_error_at", {{"method", method}, {"text", text}}));
        }
        return p.reply.contains("result") ? p.reply["result"] : Json::object();
    }

    void add_session(const std::string& sid, std::shared_ptr<spdlog::logger> log,
                     std::function<std::string(const std::string&)> filter = {}) {
        // new_page registers the session before it enables any events, because dispatch finds the
        // logger and the load record through this entry.
        std::lock_guard lk(m_);
        sessions_[sid].log = std::move(log);
        sessions_[sid].filter = std::move(filter);
    }

    void remove_session(const std::string& sid) {
        std::lock_guard lk(m_);
        sessions_.erase(sid);
    }

    // Waits for the load event of the navigation `loader_id` started.
    void wait_load(const std::string& sid, const std::string& loader_id, Clock::time_point deadline,
                   const std::string& what, const Interrupt& interrupt = {}) {
        // Waits on the loader id and not on any load event, so the event of an earlier document in
        // the same page does not end the wait. The event may also come before this call: its id is
        // then already in the set and the first test succeeds.
        std::unique_lock lk(m_);
        bool crashed = false;
        bool ok = wait_interruptible(lk, deadline, interrupt, [&] {
            if (dead_) return true;
            auto it = sessions_.find(sid);
            if (it == sessions_.end()) return true;
            crashed = it->second.crashed;
            return crashed || it->second.loaded.count(loader_id) > 0;
        }, [] {}, "Laden der Seite");
        // Death is tested first because it explains more than a crash or a timeout does.
        if (dead_) throw BrowserError(death_message("Laden der Seite"));
        if (crashed) throw BrowserError(Msg("render.browser_page_crashed_loading"));
        if (!ok) throw BrowserTimeout(Msg("render.page_not_finished", {{"what", what}}));
    }

    std::string next_page_file() {
        fs::path dir = temp_.path / "pages";
        fs::create_directories(dir);
        // The counter gives each call a new name, from page_1.html on, so a page still showing an
        // earlier file is not changed under it. The files go with the temporary folder.
        return (dir / ("page_" + std::to_string(++page_counter_) + ".html")).string();
    }

    // Shuts down in a fixed order: ask the browser to quit, wait for the process or terminate it,
    // stop the reader, close the descriptors, delete the folder. Just the first call does the
    // work; a second returns at once, even while the first is still busy.
    void close() {
        {
            std::lock_guard lk(close_m_);
            if (closed_) return;
            closed_ = true;
        }
        bool running;
        {
            std::lock_guard lk(m_);
            running = !dead_;
        }
        if (running) {
            try {
                // Bounded to 2 s. A browser that quits before it answers closes the pipe, which
                // makes the reader mark the connection dead and ends this wait early.
                send("Browser.close", Json::object(), "", Millis(2000));
            } catch (...) {
                // It may already be on its way out; the wait below decides.
            }
        }
        {
            std::lock_guard lk(proc_m_);
            // Up to 3 s for an orderly exit before the process is terminated. It has to be gone
            // before the folder with its profile is removed below.
            if (proc_.valid() && !proc_.wait_for(Millis(3000))) proc_.terminate(Millis(1000));
        }
        // The byte stays in the pipe, so it works whether the reader is in poll now or gets there
        // later. Without it the join would hang if the browser's pipe stayed open.
        char b = 1;
        (void)!::write(wake_wr_, &b, 1);
        if (reader_.joinable()) reader_.join();
        {
            std::lock_guard lk(m_);
            // A reason recorded earlier by the reader is kept, as it tells why the browser really
            // ended.
            if (!dead_) {
                dead_ = true;
                death_reason_ = "geschlossen";
            }
        }
        cv_.notify_all();
        // Closed after the join, since the reader polls these numbers until then and the system
        // may hand a closed number to another file.
        close_fd(to_fd_);
        close_fd(from_fd_);
        close_fd(err_fd_);
        close_fd(wake_rd_);
        close_fd(wake_wr_);
        temp_.remove();
    }

    // Asks both sources: the pipe state, and then the process, which may have ended before the
    // reader noticed. The two locks are taken one after the other, not nested.
    bool alive() {
        {
            std::lock_guard lk(m_);
            if (dead_) return false;
        }
        std::lock_guard lk(proc_m_);
        return proc_.valid() && !proc_.try_wait();
    }

    // Reports just the pipe state and does not touch proc_m_, which close can hold for seconds
    // while it waits for the process.
    bool dead() {
        std::lock_guard lk(m_);
        return dead_;
    }

    pid_t pid() {
        std::lock_guard lk(proc_m_);
        return proc_.pid();
    }

    fs::path temp_dir() const { return temp_.path; }

    std::string stderr_tail() {
        std::lock_guard lk(m_);
        return stderr_;
    }

private:
    // Waits on cv_ until `done` holds or the deadline passes. With an
    // interrupt test, wakes every INTERRUPT_POLL to ask it (without holding
    // the lock, since the test may take locks of its own); a yes runs
    // `forget` under the lock and throws CallInterrupted.
    template <class Done, class Forget>
    bool wait_interruptible(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, const Interrupt& interrupt,
                            Done done, Forget forget, const std::string& what) {
        if (!interrupt) return cv_.wait_until(lk, deadline, done);
        for (;;) {
            // Sleeps to the nearer of the two times: with 120 ms left, the waits end at about 50,
            // 100 and 120 ms.
            const auto slice = std::min(deadline, Clock::now() + INTERRUPT_POLL);
            if (cv_.wait_until(lk, slice, done)) return true;
            // Tested before the interrupt is asked, so a wait that is out of time reports a
            // timeout and not a cancellation.
            if (Clock::now() >= deadline) return false;
            lk.unlock();
            bool stop = false;
            try {
                stop = interrupt();
            } catch (...) {
                // A test that throws counts as a yes. Letting the exception through would leave
                // with the lock released and the pending entry still in the map.
                stop = true;
            }
            lk.lock();
            if (stop) {
                // For send this erases the pending entry, so a reply that comes later finds none
                // and is dropped.
                forget();
                throw CallInterrupted(Msg("render.browser_wait_cancelled", {{"what", what}}));
            }
        }
    }

    // Lives from just before the request is written until its caller takes the reply or gives up.
    // The reader fills an existing entry but does not create one.
    struct Pending {
        bool done = false;
        Json reply;
    };
    // What dispatch records for one page. Once crashed is set it stays set, so further calls on
    // that session fail at once; a new page is needed.
    struct SessionState {
        std::shared_ptr<spdlog::logger> log;
        std::function<std::string(const std::string&)> filter;  // applied to logged page messages
        std::set<std::string> loaded;  // loader ids whose load event came
        bool crashed = false;
    };

    // Caller holds m_.
    std::string death_message(const std::string& during) {
        std::string out = "Browser beendet";
        // Gives, for example, "Browser beendet (geschlossen) bei Page.navigate"; without a reason
        // the parentheses are left out.
        if (!death_reason_.empty()) out += " (" + death_reason_ + ")";
        return out + " bei " + during;
    }

    // Writes the whole message or returns false with the reason in errno. The lock is held for all
    // of it, because a long message goes out in several pieces and another caller's bytes must not
    // land between them.
    bool write_until(const std::string& data, Clock::time_point deadline) {
        std::lock_guard lk(write_m_);
        const char* p = data.data();
        size_t left = data.size();
        while (left > 0) {
            ssize_t n = ::write(to_fd_, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means the pipe is full because the browser is not reading; the code below
            // then waits for room. Other errors end the write.
            if (n < 0 && errno != EAGAIN) return false;
            auto ms = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (ms <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            // Waits at most 1000 ms at a time, which also keeps the value within an int; the loop
            // then tries the write again and recomputes what is left.
            pollfd pfd{to_fd_, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, 1000)));
            // On a pipe's write end this shows that nobody holds the read end any more, so waiting
            // for room would be pointless.
            if (pfd.revents & (POLLERR | POLLHUP)) {
                errno = EPIPE;
                return false;
            }
        }
        return true;
    }

    // Body of the reader thread, the one place that reads from the browser. It collects stderr and
    // cuts the message stream at zero bytes; a message may arrive in pieces, or several in one
    // read. It ends when woken by close, or after marking the connection dead.
    void read_loop() {
        std::string buf;
        size_t scan = 0;
        char chunk[1 << 16];
        for (;;) {
            // Rebuilt each round because err_fd_ can close on the way. Stderr stands last so that
            // poll can leave it out by count alone.
            pollfd pfd[3] = {{from_fd_, POLLIN, 0}, {wake_rd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            int n = ::poll(pfd, err_fd_ >= 0 ? 3 : 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                mark_dead("Lesefehler");
                return;
            }
            // Just close writes to this pipe, and it sets the dead state itself after the join, so
            // nothing is marked here.
            if (pfd[1].revents) return;
            // Stderr comes before the message pipe: if both are ready in one round, the last words
            // of a dying browser are stored before mark_dead wakes the caller that will quote
            // them.
            if (err_fd_ >= 0 && pfd[2].revents) {
                ssize_t got = ::read(err_fd_, chunk, sizeof chunk);
                if (got > 0) {
                    std::lock_guard lk(m_);
                    stderr_.append(chunk, static_cast<size_t>(got));
                    if (stderr_.size() > STDERR_TAIL) stderr_.erase(0, stderr_.size() - STDERR_TAIL);
                } else if (got == 0 || errno != EINTR) {
                    // Ends the stderr part alone; the browser may close it and go on answering.
                    close_fd(err_fd_);
                }
            }
            if (pfd[0].revents) {
                ssize_t got = ::read(from_fd_, chunk, sizeof chunk);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // Zero bytes means end of file: no process holds the write end any more.
                if (got <= 0) {
                    mark_dead("Verbindung geschlossen");
                    return;
                }
                buf.append(chunk, static_cast<size_t>(got));
                size_t start = 0;
                for (;;) {
                    // scan skips the bytes already searched, so a large screenshot reply arriving
                    // in many pieces is not searched from its beginning each time.
                    size_t nul = buf.find('\0', scan);
                    if (nul == std::string::npos) break;
                    try {
                        dispatch(std::string_view(buf).substr(start, nul - start));
                    } catch (const std::exception&) {
                        // A message of an unexpected shape must not end the
                        // reader; the call waiting for it runs into its limit.
                    }
                    start = nul + 1;
                    scan = start;
                }
                // Keeps the unfinished rest. From A, zero, B, C, the message A is dispatched with
                // start = 2, BC stays, and scan = 2 points at the next byte to come.
                buf.erase(0, start);
                scan = buf.size();
            }
        }
    }

    void mark_dead(const std::string& reason) {
        {
            std::lock_guard lk(m_);
            // The first reason stays. All waiting calls are woken, since none of them can get a
            // reply any more.
            if (!dead_) {
                dead_ = true;
                death_reason_ = reason;
            }
        }
        cv_.notify_all();
    }

    void dispatch(std::string_view text) {
        // Parsing without exceptions gives a discarded value for broken text, which is ignored. A
        // message with an id is a reply; the rest are events named by their method.
        Json msg = Json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) return;
        if (msg.contains("id")) {
            int id = msg["id"].get<int>();
            {
                std::lock_guard lk(m_);
                auto it = pending_.find(id);
                if (it == pending_.end()) return;  // the caller gave up on it
                it->second.done = true;
                it->second.reply = std::move(msg);
            }
            cv_.notify_all();
            return;
        }
        std::string method = msg.value("method", "");
        std::string sid = msg.value("sessionId", "");
        const Json& params = msg.contains("params") ? msg["params"] : Json::object();
        std::shared_ptr<spdlog::logger> log;
        std::function<std::string(const std::string&)> filter;
        {
            std::lock_guard lk(m_);
            auto it = sessions_.find(sid);
            if (it == sessions_.end()) {
                // A detach notice carries the lost session in its params, while its own sessionId
                // may be absent or unknown here. The session counts as crashed, so that its
                // waiting calls end.
                if (method == "Target.detachedFromTarget") {
                    auto d = sessions_.find(params.value("sessionId", ""));
                    if (d != sessions_.end()) d->second.crashed = true;
                }
            } else {
                // Copied under the lock so that filtering and logging below can run without it,
                // even if remove_session erases the entry meanwhile.
                log = it->second.log;
                filter = it->second.filter;
                if (method == "Page.lifecycleEvent" && params.value("name", "") == "load")
                    it->second.loaded.insert(params.value("loaderId", ""));
                else if (method == "Inspector.targetCrashed")
                    it->second.crashed = true;
            }
        }
        // These change what send and wait_load wait for. Console events do not, so they wake
        // nobody.
        if (method == "Page.lifecycleEvent" || method == "Inspector.targetCrashed" ||
            method == "Target.detachedFromTarget") {
            cv_.notify_all();
            return;
        }
        if (!log) return;
        // The filter runs on the reader thread without m_ held. While it runs no replies are
        // delivered, so it should be quick and must not call the browser.
        auto shown = [&filter](std::string text) { return filter ? filter(text) : text; };
        if (method == "Runtime.consoleAPICalled") {
            log->info("page.console [{}] {}", params.value("type", "log"),
                      shown(console_text(params.value("args", Json()))));
        } else if (method == "Runtime.exceptionThrown") {
            log->error("page.pageerror: {}", shown(exception_text(params.value("exceptionDetails", Json::object()))));
        }
    }

    // Guards proc_ apart from m_, because close holds it while it waits for the process, and the
    // reader needs m_ in that time to record what the browser still sends.
    std::mutex proc_m_;
    Process proc_;
    int to_fd_, from_fd_, err_fd_;
    int wake_rd_ = -1, wake_wr_ = -1;
    TempFolder temp_;
    std::thread reader_;

    // Separate from m_ so that a writer waiting for room in the pipe does not stop the reader.
    // Under one lock, a browser blocked on its own output and a blocked writer could hold each
    // other up.
    std::mutex write_m_;
    std::mutex close_m_;
    bool closed_ = false;

    // Guards the members from next_id_ to stderr_. cv_ is signalled after replies, page state
    // changes and the end of the connection.
    std::mutex m_;
    std::condition_variable cv_;
    int next_id_ = 1;
    std::map<int, Pending> pending_;
    std::map<std::string, SessionState> sessions_;
    bool dead_ = false;
    std::string death_reason_;
    std::string stderr_;
    std::atomic<int> page_counter_{0};
};

}  // namespace detail

// Looks at the file name alone, not the folder: "chrome-headless-shell" needs no switch, "chrome"
// does.
bool needs_headless_switch(const fs::path& executable) {
    return executable.filename().string().find("headless") == std::string::npos;
}

bool supports_begin_frame_control(const fs::path& executable) { return !needs_headless_switch(executable); }

namespace {

// A target created for begin-frame control must answer one begin frame;
// browsers without the protocol domain refuse the call.
bool probe_begin_frames(detail::Connection& conn, Millis timeout) {
    // Declared outside the try block so that the handler can close a target that was created
    // before a later step failed.
    std::string target;
    try {
        Json t = conn.send("Target.createTarget", Json{{"url", "about:blank"}, {"enableBeginFrameControl", true}},
                           "", timeout);
        target = t.value("targetId", "");
        Json a = conn.send("Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}, "", timeout);
        // The call that decides: it goes to the session of the new target, and an error reply
        // makes send throw, which turns into false below.
        conn.send("HeadlessExperimental.beginFrame", Json::object(), a.value("sessionId", ""), timeout);
        conn.send("Target.closeTarget", Json{{"targetId", target}}, "", timeout);
        return true;
    } catch (const BrowserError&) {
        if (!target.empty()) {
            try {
                conn.send("Target.closeTarget", Json{{"targetId", target}}, "", Millis(2000));
            } catch (const BrowserError&) {
            }
        }
        return false;
    }
}

}  // namespace

// Builds the arguments from the executable's name, the profile folder and the options, without
// touching the disk. Browser may call it a second time with the path of a linked copy.
std::vector<std::string> browser_command_line(const fs::path& executable, const fs::path& profile_dir,
                                              const BrowserOptions& opts) {
    std::vector<std::string> a{executable.string()};
    if (needs_headless_switch(executable)) a.push_back("--headless=new");
    // With this switch Chromium reads commands from descriptor 3 and writes answers to 4, which is
    // why the constructor maps the pipe ends there.
    a.push_back("--remote-debugging-pipe");
    // Each browser needs a profile of its own, since Chromium hands a second start on the same
    // profile to the instance already running.
    a.push_back("--user-data-dir=" + profile_dir.string());
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) a.push_back("--no-sandbox");
    for (const char* s : {
             // No outside connections of its own (updates, sync, field trials).
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-first-run", "--no-default-browser-check", "--disable-quic",
             "--hide-scrollbars", "--mute-audio",
             // A page that is never shown must still animate at full pace.
             "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
             "--disable-backgrounding-occluded-windows",
             // WebGL for the map library. Machines without a GPU get no
             // context unless the software rasteriser is allowed explicitly.
             "--use-angle=default", "--enable-webgl", "--ignore-gpu-blocklist", "--disable-gpu-sandbox",
             "--enable-unsafe-swiftshader"})
        a.emplace_back(s);
    if (opts.allow_file_access_from_files) a.push_back("--allow-file-access-from-files");
    if (opts.begin_frame_control && supports_begin_frame_control(executable)) {
        // Every stage, up to the composited picture, runs inside the begin
        // frame, so the frame's screenshot shows what the page just drew.
        a.push_back("--enable-begin-frame-control");
        a.push_back("--run-all-compositor-stages-before-draw");
    }
    for (const auto& x : opts.extra_args) a.push_back(x);
    return a;
}

namespace {

// A zombie (killed, not yet reaped by its parent) counts as ended.
bool process_exists(pid_t pid) {
    // Signal 0 delivers nothing and just tests the pid. EPERM means the process exists but belongs
    // to another user.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    // Without a readable entry the process counts as alive, because the other answer could delete
    // a folder in use.
    if (!f) return true;
    char state = '?';
    // "PID (COMM) STATE ...": COMM may hold spaces and parentheses.
    std::string text(512, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    // The last parenthesis ends the name, whatever the name contains: in "812 (a) b) S 1" it is
    // the one before S, and two characters further stands the state.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Returns the pids in file order, the owner first. A missing file gives an empty list, and reading
// stops at the first line of another shape.
std::vector<pid_t> owners_of(const fs::path& folder) {
    std::vector<pid_t> pids;
    if (FILE* f = std::fopen((folder / OWNERS_FILE).c_str(), "r")) {
        // The field width of 15 leaves room for the closing zero.
        char role[16];
        long pid = 0;
        while (std::fscanf(f, "%15s %ld", role, &pid) == 2) pids.push_back(static_cast<pid_t>(pid));
        std::fclose(f);
    }
    return pids;
}

}  // namespace

// Removes the folders whose first recorded pid is this process and returns how many went. It does
// not ask whether their browsers still run, so it belongs where none of them is needed any more.
size_t remove_own_browser_folders(const fs::path& temp_dir) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        // rfind with position 0 can match just at the start, so this tests for the prefix.
        if (folder.filename().string().rfind(TEMP_PREFIX, 0) != 0) continue;
        const std::vector<pid_t> pids = owners_of(folder);
        if (pids.empty() || pids.front() != ::getpid()) continue;
        std::error_code fec;
        fs::remove_all(folder, fec);
        if (!fec) ++removed;
    }
    return removed;
}

size_t remove_stale_browser_folders(const fs::path& temp_dir, std::chrono::seconds unowned_age) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        if (folder.filename().string().rfind(TEMP_PREFIX, 0) != 0) continue;
        std::error_code fec;
        // A symbolic link is skipped even when it points to a folder; just real directories are
        // candidates.
        if (!it->is_directory(fec) || it->is_symlink(fec)) continue;
        if (::access(folder.c_str(), W_OK) != 0) continue;  // another user's
        bool stale = false;
        const std::vector<pid_t> pids = owners_of(folder);
        if (!pids.empty()) {
            // All recorded processes must be gone. A browser that outlived its owner still uses
            // the profile and keeps the folder.
            stale = std::none_of(pids.begin(), pids.end(), process_exists);
        } else {
            // Made by an older build, or this instant by a start that has not
            // written its pids yet: only an old one is taken for stale.
            const auto written = fs::last_write_time(folder, fec);
            // If the time cannot be read, the folder stays.
            stale = !fec && fs::file_time_type::clock::now() - written > unowned_age;
        }
        if (!stale) continue;
        fs::remove_all(folder, fec);
        if (!fec) {
            ++removed;
            lt::logger::get_logger("app")->info("Verwaister Browser-Ordner entfernt: {}", folder.string());
        }
    }
    return removed;
}

// Builds a folder that looks like the browser's own, with links to its entries but its own
// SwiftShader.ini, so the thread count can be set without changing the installation. Returns the
// executable's path in it, or an empty path on failure, after which the caller starts the
// original.
fs::path rasteriser_shell(const fs::path& folder, const fs::path& executable, int threads) {
    std::error_code ec;
    const fs::path source = fs::canonical(executable, ec);
    // create_directories returns false for a folder that already exists, and that ends it here
    // too. The clean-up at the end can therefore remove just a folder made by this call.
    if (ec || !fs::create_directories(folder, ec) || ec) return {};
    bool ok = true;
    for (fs::directory_iterator it(source.parent_path(), ec), end; ok && !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        // Must not be linked: the settings are written by opening this name in the new folder, and
        // through a link that would overwrite the browser's own file.
        if (name == "SwiftShader.ini") continue;
        // The executable itself must not be a symbolic link: the browser
        // resolves its own path to find its folder.
        if (name == source.filename()) fs::create_hard_link(it->path(), folder / name, ec);
        else fs::create_symlink(it->path(), folder / name, ec);
        // Kept in ok because the increment that follows resets ec. A hard link across file systems
        // fails, for example, and the loop must then stop.
        ok = !ec;
    }
    if (ec) ok = false;
    if (ok && write_rasteriser_settings(folder, threads)) return folder / source.filename();
    fs::remove_all(folder, ec);
    return {};
}

// Replaces the file's content. With threads = 4 it holds the section line and "ThreadCount=4".
bool write_rasteriser_settings(const fs::path& folder, int threads) {
    const std::string text = "[Processor]\nThreadCount=" + std::to_string(threads) + "\n";
    const fs::path file = folder / "SwiftShader.ini";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // errors of the buffered data, such as a full disk.
    return std::fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------- Browser

Browser::Browser(const BrowserOptions& opts) {
    // Launches in steps: find the executable, make the folder, spawn, hand all to the Connection,
    // then wait for the first answer. An exception before the hand-over is cleaned up by the
    // destructors of temp and the pipe pairs.
    executable_ = opts.executable;
    if (executable_.empty()) {
        BrowserCheck c = check_browser();
        if (!c.ok || !c.browser_present)
            throw BrowserError(Msg("render.no_headless_browser", {{"error", (c.error.empty() ? c.browsers_path : c.error)}}));
        executable_ = c.executable;
    }
    // Folders of browsers that died with their owner (a crash, a kill) are
    // cleared once per process, before the first of its own is made.
    static std::once_flag swept;
    std::call_once(swept, [] {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (!ec) remove_stale_browser_folders(tmp);
    });
    TempFolder temp;
    temp.create();
    fs::create_directories(temp.path / "profile");
    PipePair to_browser, from_browser;
    SpawnOptions so;
    so.argv = browser_command_line(executable_, temp.path / "profile", opts);
    if (opts.rasteriser_threads > 0) {
        const fs::path linked = rasteriser_shell(temp.path / "shell", executable_, opts.rasteriser_threads);
        if (!linked.empty()) so.argv = browser_command_line(linked, temp.path / "profile", opts);
        else
            lt::logger::get_logger("app")->info(
                "Browser-Ordner nicht verlinkbar ({}) — Rasterizer zeichnet mit seiner Standard-Threadzahl",
                executable_.parent_path().string());
    }
    so.pipe_stderr = true;
    // Seen from the child: it reads commands on 3 and writes answers on 4.
    so.fd_map = {{3, to_browser.rd}, {4, from_browser.wr}};
    Process proc = Process::spawn(so);  // throws ProcessError (an lt::Error)
    // Adds the browser's pid. Until here the owner line alone protects the folder from another
    // process's sweep.
    write_owners(temp.path, proc.pid());
    int err_fd = proc.stderr_fd();
    // The connection owns the parent's ends from here on.
    int to_fd = std::exchange(to_browser.wr, -1);
    int from_fd = std::exchange(from_browser.rd, -1);
    // The parent must drop the child's ends. If it kept the write end of from_browser, the reader
    // would see no end of file when the browser dies.
    close_fd(to_browser.rd);
    close_fd(from_browser.wr);
    // The stderr descriptor moves to the connection too.
    int err_copy = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
    // The copy made above is a descriptor of its own, so closing the original leaves the reader's
    // end open.
    proc.close_stderr();
    conn_ = std::make_shared<detail::Connection>(std::move(proc), to_fd, from_fd, err_copy, std::move(temp));
    try {
        // The first round trip shows that the browser is up. A process that exits at once closes
        // its pipe, so the failure shows without waiting out the limit.
        Json v = conn_->send("Browser.getVersion", Json::object(), "", opts.launch_timeout);
        product_ = v.value("product", "");
    } catch (const BrowserError& e) {
        std::string tail = trim(conn_->stderr_tail());
        // Ends the process and removes the folder before the error goes to the caller; the stderr
        // text was fetched for the message.
        conn_->close();
        throw BrowserError(Msg("render.browser_start_failed", {{"executable", executable_.string()}, {"reason", e.what()}, {"tail", (tail.empty() ? "" : "\n" + tail)}}));
    }
    if (opts.begin_frame_control && supports_begin_frame_control(executable_)) {
        begin_frames_ = probe_begin_frames(*conn_, opts.launch_timeout);
        if (!begin_frames_) {
            // Started with switches it does not honour: start again without
            // them, so its pages draw on their own.
            conn_->close();
            BrowserOptions plain = opts;
            // The executable is already settled, so the second start does not search again. With
            // begin_frame_control off it cannot come back to this branch either, so there is one
            // retry at most.
            plain.executable = executable_;
            plain.begin_frame_control = false;
            Browser fallback(plain);
            // Taking the connection leaves fallback with a null pointer, so its destructor does
            // not close the browser just started. begin_frames_ is false here and stays so.
            conn_ = std::move(fallback.conn_);
            product_ = fallback.product_;
        }
    }
}

Browser::~Browser() { close(); }

// Pages share the connection, so the object can outlive this call; their later calls then fail
// with the recorded reason instead of reaching closed pipes.
void Browser::close() {
    if (conn_) conn_->close();
}

pid_t Browser::pid() const { return conn_ ? conn_->pid() : -1; }
bool Browser::alive() const { return conn_ && conn_->alive(); }
fs::path Browser::temp_dir() const { return conn_ ? conn_->temp_dir() : fs::path(); }

Page Browser::new_page(const PageOptions& opts) {
    Json create{{"url", "about:blank"}};
    // Can be chosen just when the target is created, so it follows what the probe found for this
    // browser.
    if (begin_frames_) create["enableBeginFrameControl"] = true;
    Json t = conn_->send("Target.createTarget", create, "", opts.timeout);
    std::string target = t.value("targetId", "");
    // With flatten, messages of the page travel over the same pipe and carry a sessionId, by which
    // dispatch finds the page.
    Json a = conn_->send("Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}, "", opts.timeout);
    std::string session = a.value("sessionId", "");
    conn_->add_session(session, opts.log, opts.message_filter);
    // From here on p owns the target: if one of the calls below throws, its destructor closes the
    // page and removes the session.
    Page p(conn_, target, session);
    p.begin_frames_ = begin_frames_;
    p.interrupt_ = opts.interrupt;
    p.send("Page.enable", Json::object(), opts.timeout);
    // navigate depends on this: without lifecycle events no loader id is recorded and wait_load
    // would run into its deadline.
    p.send("Page.setLifecycleEventsEnabled", Json{{"enabled", true}}, opts.timeout);
    p.send("Runtime.enable", Json::object(), opts.timeout);
    p.set_viewport(opts.width, opts.height, opts.device_scale_factor, opts.timeout);
    return p;
}

// ---------------------------------------------------------------- Page

Page::Page(std::shared_ptr<detail::Connection> conn, std::string target_id, std::string session_id)
    : conn_(std::move(conn)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

// Assigning to the new object works because its conn_ starts out null, so the release inside finds
// nothing to close.
Page::Page(Page&& o) noexcept { *this = std::move(o); }

Page& Page::operator=(Page&& o) noexcept {
    if (this != &o) {
        // The page held so far is closed first, or its target would stay open in the browser with
        // nobody to close it. The source ends with a null conn_, so its destructor does nothing.
        release();
        conn_ = std::move(o.conn_);
        target_id_ = std::move(o.target_id_);
        session_id_ = std::move(o.session_id_);
        width_ = o.width_;
        height_ = o.height_;
        dsf_ = o.dsf_;
        transparent_ = o.transparent_;
        interrupt_ = std::move(o.interrupt_);
        begin_frames_ = o.begin_frames_;
    }
    return *this;
}

Page::~Page() { release(); }

void Page::release() noexcept {
    if (!conn_) return;
    if (!conn_->dead()) {
        try {
            // Goes to the connection directly, without the interrupt test, so that a cancelled job
            // still closes its page. The short limit keeps a destructor from hanging for long.
            conn_->send("Target.closeTarget", Json{{"targetId", target_id_}}, "", Millis(2000));
        } catch (...) {
            // Closing the browser ends the page anyway.
        }
    }
    conn_->remove_session(session_id_);
    conn_.reset();
}

// Adds the session and the interrupt test to a request, so page calls made through it can be
// cancelled while they wait.
Json Page::send(const std::string& method, Json params, Millis timeout) {
    if (!conn_) throw BrowserError(Msg("render.browser_page_closed"));
    return conn_->send(method, params, session_id_, timeout, interrupt_);
}

void Page::navigate(const std::string& url, Millis timeout) {
    // Shared by both steps: the reply says that the navigation was accepted, and the load event
    // gets what time is left.
    auto deadline = Clock::now() + timeout;
    Json r = send("Page.navigate", Json{{"url", url}}, timeout);
    std::string err = r.value("errorText", "");
    if (!err.empty()) throw BrowserError(Msg("render.page_not_loaded", {{"err", err}, {"url", url}}));
    conn_->wait_load(session_id_, r.value("loaderId", ""), deadline, url, interrupt_);
}

void Page::set_content(const std::string& html, Millis timeout) {
    if (!conn_) throw BrowserError(Msg("render.browser_page_closed"));
    // The text goes through a file and not through the protocol, so the page gets a file address
    // and loads like any other, including the wait for its load event.
    fs::path file = conn_->next_page_file();
    write_file_atomic(file, html);
    navigate(lt::file_url(file), timeout);
}

// Waits for a promise to settle and returns its result as JSON. An exception in the script becomes
// PageScriptError; a result without a value, such as undefined, becomes null.
Json Page::evaluate(const std::string& expression, Millis timeout) {
    Json r = send("Runtime.evaluate",
                  Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, timeout);
    if (r.contains("exceptionDetails")) throw PageScriptError(exception_text(r["exceptionDetails"]));
    const Json& v = r.contains("result") ? r["result"] : Json::object();
    return v.contains("value") ? v["value"] : Json();
}

Json Page::call(const std::string& function_expr, const Json& argument, Millis timeout) {
    // Builds a call expression: the function "x => x + 1" with argument 2 gives "(x => x + 1)(2)".
    // The first parentheses are needed to call an arrow function on the spot.
    return evaluate("(" + function_expr + ")(" + dump_json(argument) + ")", timeout);
}

std::string Page::screenshot(const ScreenshotOptions& opts) {
    Json p{{"format", opts.format == ImageFormat::jpeg ? "jpeg" : "png"}};
    // Quality is sent for JPEG alone and held within 1 to 100, so 0 becomes 1 and 150 becomes 100.
    if (opts.format == ImageFormat::jpeg) p["quality"] = std::clamp(opts.quality, 1, 100);
    p["optimizeForSpeed"] = true;
    p["captureBeyondViewport"] = false;
    Json r = send("Page.captureScreenshot", p, opts.timeout);
    std::string data = base64_decode(r.value("data", ""));
    if (data.empty()) throw BrowserError(Msg("render.empty_screenshot"));
    return data;
}

// Makes the page draw exactly one frame, with a picture if shot is given. It needs a page created
// for begin-frame control; without shot the default time limit applies.
BeginFrameResult Page::begin_frame(const ScreenshotOptions* shot) {
    if (!begin_frames_) throw BrowserError(Msg("render.no_begin_frame"));
    Json p = Json::object();
    Millis timeout = DEFAULT_CALL_TIMEOUT;
    if (shot) {
        Json s{{"format", shot->format == ImageFormat::jpeg ? "jpeg" : "png"}, {"optimizeForSpeed", true}};
        if (shot->format == ImageFormat::jpeg) s["quality"] = std::clamp(shot->quality, 1, 100);
        p["screenshot"] = s;
        timeout = shot->timeout;
    }
    Json r = send("HeadlessExperimental.beginFrame", p, timeout);
    BeginFrameResult out;
    out.has_damage = r.value("hasDamage", false);
    // No picture is no error here, unlike in screenshot: image then stays empty and the caller has
    // to check it.
    if (r.contains("screenshotData") && r["screenshotData"].is_string())
        out.image = base64_decode(r["screenshotData"].get<std::string>());
    return out;
}

void Page::set_transparent_background(bool on, Millis timeout) {
    if (transparent_ == on) return;
    // Empty parameters remove the override, so switching off restores the normal background;
    // switching on sets a colour with alpha 0.
    Json p = Json::object();
    if (on) p["color"] = Json{{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}};
    send("Emulation.setDefaultBackgroundColorOverride", p, timeout);
    // Updated after the call, so that a failed one is not taken for done and the next attempt
    // sends it again.
    transparent_ = on;
}

void Page::set_viewport(int width, int height, double device_scale_factor, Millis timeout) {
    send("Emulation.setDeviceMetricsOverride",
         Json{{"width", width}, {"height", height}, {"deviceScaleFactor", device_scale_factor}, {"mobile", false}},
         timeout);
    // Stored once the browser has accepted the size. The size is in CSS pixels: 1280 by 720 with a
    // factor of 2 is drawn as 2560 by 1440.
    width_ = width;
    height_ = height;
    dsf_ = device_scale_factor;
}

}  // namespace lt::platform
