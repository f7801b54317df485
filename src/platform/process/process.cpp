/*
 * Starts child processes with posix_spawnp, exchanges data with them over pipes and makes sure
 * they are reaped. A child's pid enters a mutex-guarded table when it is spawned and leaves it
 * when its status is collected, which lets kill_all_children reach children whose Process objects
 * belong to other threads. Each Process caches the exit status once known, and that cache decides
 * whether the pid may still be waited for or signalled. run_capture builds on this to collect both
 * output streams under one deadline, and the remaining functions search PATH, write to pipes
 * without dying of SIGPIPE, and signal or identify processes by pid.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace lt::platform {

namespace {

// Children not yet reaped, with whether each leads its own process group,
// for kill_all_children.
std::mutex g_children_mu;
std::map<pid_t, bool> g_children;

void note_child(pid_t pid, bool group) {
    std::lock_guard lock(g_children_mu);
    g_children[pid] = group;
}

void forget_child(pid_t pid) {
    std::lock_guard lock(g_children_mu);
    g_children.erase(pid);
}

// Follows the shell convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A child that
// itself exits with 137 looks the same.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Resetting to -1 makes a second call harmless; closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes whichever ends it still holds, so a throw halfway through spawn() leaks nothing. An end
// that is handed over must be replaced by -1.
struct Pipe {
    int rd = -1, wr = -1;
    void open() {
        int fds[2];
        // Without close-on-exec, children started meanwhile by other threads would inherit the
        // ends, and a reader would not see the end of the stream until they exited too.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(Msg("frame.pipe_failed", {{"reason", std::strerror(errno)}}));
        rd = fds[0];
        wr = fds[1];
    }
    ~Pipe() {
        close_fd(rd);
        close_fd(wr);
    }
};

}  // namespace

Process Process::spawn(const SpawnOptions& opts) {
    if (opts.argv.empty()) throw ProcessError(Msg("frame.empty_command_line"));
    Pipe in, out, err;
    if (opts.pipe_stdin) in.open();
    if (opts.pipe_stdout) out.open();
    if (opts.pipe_stderr) err.open();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The attributes set below take effect only for the flags named here.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered like the child's own pid, which is why kill(-pid)
        // reaches it later.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec. Clearing both keeps the child from inheriting, for
    // example, the SIGPIPE block that write_all() sets, or an ignored SIGTERM.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    // The file actions run in the child in the order added. The copy made by dup2 loses
    // close-on-exec, so it stays open while the pipe's original ends vanish at exec.
    if (opts.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in.rd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out.wr, 1);
    else if (opts.quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (opts.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, err.wr, 2);
    else if (opts.quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Runs after the standard streams are set up, so a mapping may replace them. A parent
    // descriptor of 0 to 2 therefore means the stream as already redirected, not the parent's own.
    for (auto [child_fd, parent_fd] : opts.fd_map) posix_spawn_file_actions_adddup2(&fa, parent_fd, child_fd);
    // The directory changes before the program is executed, so a relative argv[0] containing a
    // slash is resolved from cwd.
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Replaced variables are left out, since a duplicate name would make the result depend on
        // which entry the child finds first. With LANG=C in env_set, an inherited LANG=de_DE is
        // skipped here and LANG=C is added after the loop.
        if (eq != std::string::npos && opts.env_set.count(kv.substr(0, eq))) continue;
        env_store.push_back(std::move(kv));
    }
    for (const auto& [k, v] : opts.env_set) env_store.push_back(k + "=" + v);
    // Pointers are taken only once env_store is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The program is looked up on this
    // process's PATH; a PATH in env_set affects only the child.
    int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw ProcessError(Msg("frame.program_not_started", {{"program", opts.argv[0]}, {"reason", std::strerror(rc)}}));

    Process p;
    p.pid_ = pid;
    p.group_ = opts.new_process_group;
    note_child(pid, p.group_);
    // Each swap leaves -1 in the Pipe, whose destructor then closes just the child's end. If the
    // parent kept the write end of stdout open, reading would never reach the end of the stream.
    if (opts.pipe_stdin) std::swap(p.in_, in.wr);
    if (opts.pipe_stdout) std::swap(p.out_, out.rd);
    if (opts.pipe_stderr) std::swap(p.err_, err.rd);
    return p;
}

Process::~Process() {
    // An empty status_ means the child has not been reaped. Destruction can therefore block for
    // the 500 ms grace period and for the final wait.
    if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(500));
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// The default member values make this an object without a child, so the assignment finds nothing
// to end or close.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended before the other one is taken over; otherwise its pid
        // would be lost and it could not be reaped through this object.
        if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(500));
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = std::exchange(o.pid_, -1);
        group_ = o.group_;
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        // A moved-from optional keeps its value, so the source is reset explicitly; with pid -1 as
        // well, it no longer acts on the child.
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

// A child that reads its input to the end finishes only after this, as the open write end keeps
// its stdin alive.
void Process::close_stdin() { close_fd(in_); }
void Process::close_stdout() { close_fd(out_); }
void Process::close_stderr() { close_fd(err_); }

std::optional<int> Process::try_wait() {
    // A child can be reaped once, and its pid may then be reused, so the stored status must be
    // answered without asking the kernel again.
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = decode_status(st);
    else if (r < 0 && errno == ECHILD) status_ = -1;
    if (status_) forget_child(pid_);
    return status_;
}

int Process::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Any failure other than an interruption also settles the status, so later calls return -1 at
    // once.
    status_ = r == pid_ ? decode_status(st) : -1;
    forget_child(pid_);
    return *status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so even a zero timeout notices a child that has already
        // exited. Polling means an exit may be seen about 10 ms late.
        if (auto s = try_wait()) return s;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::signal(int sig) {
    // After reaping, the pid may name an unrelated process, so nothing is sent.
    if (pid_ <= 0 || status_) return;
    if (group_) ::kill(-pid_, sig);
    else ::kill(pid_, sig);
}

bool Process::read_available(std::string* out, std::string* err, std::chrono::milliseconds timeout,
                             size_t max_chunk) {
    pollfd pfd[2];
    int* owner[2];
    std::string* sink[2];
    int n = 0;
    if (out && out_ >= 0) {
        pfd[n] = {out_, POLLIN, 0};
        // Remembers which member the descriptor came from, so that closing it at end of stream
        // also sets that member to -1.
        owner[n] = &out_;
        sink[n++] = out;
    }
    if (err && err_ >= 0) {
        pfd[n] = {err_, POLLIN, 0};
        owner[n] = &err_;
        sink[n++] = err;
    }
    if (n == 0) return out_ >= 0;
    // poll() takes an int, so longer waits are capped at INT32_MAX milliseconds and any negative
    // timeout becomes -1, which waits without limit.
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT32_MAX));
    int pr = ::poll(pfd, static_cast<nfds_t>(n), ms);
    if (pr < 0 && errno != EINTR) {
        // Closing stdout makes this and later calls return false, so a loop that reads until false
        // ends.
        close_fd(out_);
        return false;
    }
    if (pr <= 0) return out_ >= 0;
    std::unique_ptr<char[]> buf(new char[max_chunk]);
    for (int k = 0; k < n; ++k) {
        // A hang-up counts as readable because the pipe may still hold data. Reading goes on over
        // later calls until read() returns 0.
        if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        ssize_t got = ::read(pfd[k].fd, buf.get(), max_chunk);
        if (got > 0) sink[k]->append(buf.get(), static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(*owner[k]);
    }
    return out_ >= 0;
}

int Process::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    signal(SIGTERM);
    if (auto s = wait_for(grace)) return *s;
    signal(SIGKILL);
    return wait();
}

void kill_all_children() {
    std::lock_guard lock(g_children_mu);
    // All are signalled before any is waited for, so they die in parallel and share the one
    // second. The lock is held throughout, so other threads registering or forgetting a child wait
    // meanwhile.
    for (const auto& [pid, group] : g_children) ::kill(group ? -pid : pid, SIGKILL);
    // Reaped here, so that none stays a zombie that looks alive to others
    // (a later start deciding whether a browser folder is still in use).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto it = g_children.begin(); it != g_children.end();) {
        int st = 0;
        const pid_t r = ::waitpid(it->first, &st, WNOHANG);
        if (r == it->first || (r < 0 && errno == ECHILD)) {
            it = g_children.erase(it);
        } else if (std::chrono::steady_clock::now() < until) {
            // The iterator stays put to retry the same child. Once the time is up, each remaining
            // child gets a single try, and those still unreaped stay in the table.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            ++it;
        }
    }
}

RunResult run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::map<std::string, std::string>& env_set) {
    SpawnOptions o;
    o.argv = argv;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.env_set = env_set;
    Process p = Process::spawn(o);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int fds[2] = {p.stdout_fd(), p.stderr_fd()};
    std::string* sinks[2] = {&r.out, &r.err};
    bool open[2] = {true, true};
    char buf[65536];
    // Both streams are served in one loop, since a child blocked on a full stderr pipe would never
    // finish stdout. A grandchild holding a stream open keeps the loop going until the deadline.
    while (open[0] || open[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd pfd[2];
        int n = 0;
        int idx[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                pfd[n] = {fds[i], POLLIN, 0};
                idx[n++] = i;
            }
        int pr = ::poll(pfd, n, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < n; ++k) {
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(pfd[k].fd, buf, sizeof buf);
            if (got > 0) sinks[idx[k]]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) open[idx[k]] = false;
        }
    }
    if (r.timed_out) {
        p.terminate(std::chrono::milliseconds(1000));
        // Output collected before the timeout is kept in the result.
        r.code = -1;
        return r;
    }
    // Closed streams do not mean the child has exited, so it gets what is left of the deadline, at
    // least 1 ms.
    auto s = p.wait_for(std::chrono::milliseconds(std::max<long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())));
    if (!s) {
        r.timed_out = true;
        p.terminate(std::chrono::milliseconds(1000));
        return r;
    }
    r.code = *s;
    return r;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
        return std::nullopt;
    }
    std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // The comparison includes the end so that a trailing empty element counts: for "/usr/bin:" of
    // length 9, the second round starts at 9, finds an empty element and searches the current
    // directory.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::filesystem::path dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        auto candidate = dir / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

bool write_all(int fd, const void* data, size_t size) {
    // SIGPIPE is blocked on this thread for the write, and one raised by it
    // is taken off again, so a vanished reader shows as EPIPE only.
    sigset_t pipe_sig, old_mask;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already pending before the write is not ours, so it is noted here and left for its
    // owner.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const char* p = static_cast<const char*>(data);
    bool ok = true;
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A pipe may accept only part of the data; the rest is sent in the next round.
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (!ok && !was_pending) {
        timespec zero{};
        // The zero timeout keeps this from blocking. It must run before the mask is restored, or
        // the pending signal would be delivered at that moment.
        while (sigtimedwait(&pipe_sig, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

// kill() reads 0 as the caller's own group and -1 as nearly every process, so only positive pids
// are passed on.
bool send_signal(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool send_group_signal(pid_t group, int sig) { return group > 0 && ::kill(-group, sig) == 0; }

std::optional<unsigned long long> process_start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses;
    // the start time is the 20th field after it.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    // The loop leaves the 20th field in place, which is field 22 of the whole line, as pid and
    // name come before it.
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return std::nullopt;
    // Digits only, so that std::stoull below cannot fail on text that is not a number.
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // A zombie has ended; only its entry is left for its parent.
    std::istringstream state(stat.substr(name_end + 1));
    std::string st;
    state >> st;
    if (st == "Z" || st == "X") return std::nullopt;
    return std::stoull(field);
}

}  // namespace lt::platform
