/*
 * Hands out named spdlog loggers that share one distributing sink, which passes records on to a
 * rotating log file and to stderr. Loggers may be fetched before setup_logging; their records go
 * nowhere until it installs the targets, and then the same loggers start writing. One shared state
 * object keeps the logger map, path and stderr level under a mutex, while the sinks have locks of
 * their own. setup_logging also installs a terminate handler, and start_thread wraps thread
 * bodies, so that uncaught exceptions reach the log with a trace.
 */
#include "base/logger.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/error.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::logger {

namespace {

// Lays a record out as local time, level, logger name and text, ending for example in "[WARNING]
// store: disk full"; line breaks inside the text are kept.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        append(dest, std::string_view(stamp, n));
        append(dest, " [");
        append(dest, level_name(msg.level));
        append(dest, "] ");
        append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        append(dest, ": ");
        append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
        append(dest, "\n");
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }

private:
    static void append(spdlog::memory_buf_t& dest, std::string_view s) {
        dest.append(s.data(), s.data() + s.size());
    }
};

// spdlog's own rotating sink names old files app.1.log and compares with
// ">" only after the write; the log folder's contract is app.log.1 ... .5
// and rotation as soon as a record would reach the limit.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(fs::path file, std::size_t max_bytes, std::size_t backups)
        : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
        set_formatter_(make_line_formatter());
        open_or_throw();
    }
    ~RotatingFileSink() override {
        if (fp_) std::fclose(fp_);
    }

protected:
    // base_sink calls this with its mutex held, so fp_ and size_ need no lock here. With a limit
    // of 1000 and 950 bytes in the file, a 49-byte line is appended, while a 50-byte line rotates
    // first.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // An empty file is never shifted: a single oversized record would
        // otherwise push a blank file into the history and drop the oldest one.
        if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
        // Tried again for each record while no file is open, so logging resumes once opening
        // works; until then this sink drops its records.
        if (!fp_) reopen();
        if (!fp_) return;
        size_t written = std::fwrite(line.data(), 1, line.size(), fp_);
        std::fflush(fp_);
        size_ += written;
    }
    void flush_() override {
        if (fp_) std::fflush(fp_);
    }

private:
    fs::path numbered(std::size_t i) const { return fs::path(file_.string() + "." + std::to_string(i)); }

    void open_or_throw() {
        fp_ = std::fopen(file_.c_str(), "ab");
        if (!fp_) {
            spdlog::throw_spdlog_ex(file_.string() + ": " + std::strerror(errno));
        }
        // Where an append stream stands before its first write is implementation-defined, so seek
        // to the end before asking; an existing log then counts towards the limit.
        std::fseek(fp_, 0, SEEK_END);
        long pos = std::ftell(fp_);
        size_ = pos > 0 ? static_cast<std::size_t>(pos) : 0;
    }

    void reopen() {
        try {
            open_or_throw();
        } catch (...) {
            fp_ = nullptr;
        }
    }

    // Works from the highest number down so that no rename overwrites a file still waiting to
    // move. With 5 backups, .4 replaces .5 and the oldest is lost, then .3 becomes .4, down to .1
    // becoming .2, and last the live file becomes .1.
    void rotate() {
        if (fp_) {
            std::fclose(fp_);
            fp_ = nullptr;
        }
        std::error_code ec;
        // backups_ is unsigned, so for 0 the start value backups_ - 1 would wrap to a huge number.
        if (backups_ > 0) {
            for (std::size_t i = backups_ - 1; i >= 1; --i) {
                fs::path src = numbered(i);
                if (fs::exists(src, ec)) fs::rename(src, numbered(i + 1), ec);
            }
            fs::rename(file_, numbered(1), ec);
            // Reopening measures the file again: 0 after a successful shift, the old size after a
            // failed one, so the next record tries to rotate again.
            reopen();
        } else {
            fp_ = std::fopen(file_.c_str(), "wb");
            size_ = 0;
        }
        // When the shift failed (file still there) the record is appended
        // anyway; losing log lines is worse than an oversized file.
    }

    fs::path file_;
    std::size_t max_bytes_;
    std::size_t backups_;
    std::FILE* fp_ = nullptr;
    std::size_t size_ = 0;
};

// The one sink every named logger writes to; setup_logging fills it. Until
// then records go nowhere, so loggers may be created at any time.
class DistributingSink final : public spdlog::sinks::sink {
public:
    // The lock keeps replace from swapping the list during the loop. The target's level is checked
    // here because spdlog's base_sink does not check it in log.
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mu_);
        for (auto& s : sinks_) {
            if (s->should_log(msg.level)) s->log(msg);
        }
    }
    void flush() override {
        std::lock_guard lock(mu_);
        for (auto& s : sinks_) s->flush();
    }
    // Each target keeps its own line format; a global set_pattern must not reach it.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void replace(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
        std::lock_guard lock(mu_);
        sinks_ = std::move(sinks);
    }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
};

// mu guards the members below except dist, which is set once and locks for itself. It is not
// recursive, so get_logger must not be called while holding it.
struct State {
    std::mutex mu;
    std::shared_ptr<DistributingSink> dist = std::make_shared<DistributingSink>();
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    fs::path path;
    bool configured = false;
    spdlog::level::level_enum stderr_level = spdlog::level::info;
    std::shared_ptr<spdlog::sinks::sink> stderr_sink;
};

State& state() {
    static State* s = new State();  // never destroyed: worker threads may log during exit
    return *s;
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    try {
        std::string trace = "(std::terminate ohne aktive Exception)";
        // Checked first because trace_of_current uses a bare throw, which with no active exception
        // would call std::terminate again from inside this handler.
        if (std::exception_ptr ep = std::current_exception()) {
            try {
                std::rethrow_exception(ep);
            } catch (...) {
                trace = trace_of_current();
            }
        }
        auto log = get_logger("uncaught");
        log->error("Unhandled exception:\n{}", trace);
        log->flush();
    } catch (...) {
    }
    // The runtime's own handler prints the failure on stderr and aborts.
    if (g_previous_terminate) g_previous_terminate();
    // Reached when there was no earlier handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

std::string unquote(std::string v) {
    v = trim(v);
    // Only a matching pair is removed; the length check keeps a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

}  // namespace

std::string level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const fs::path& file, std::size_t max_bytes,
                                                             std::size_t backups) {
    return std::make_shared<RotatingFileSink>(file, max_bytes, backups);
}

fs::path setup_logging(const fs::path& support_dir) {
    State& s = state();
    fs::path path = support_dir / "logs" / "app.log";
    {
        std::lock_guard lock(s.mu);
        s.path = path;
        if (s.configured) return path;
        // Set under the lock and before the work, so two threads calling at once cannot both
        // install targets. The lock ends here because get_logger below takes the same mutex.
        s.configured = true;
    }

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    // A log file that cannot be opened does not stop the program: the failure is printed and
    // logging goes on with stderr alone.
    try {
        auto file = make_rotating_file_sink(path);
        file->set_level(spdlog::level::info);
        sinks.push_back(file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[logger] WARN: file handler init failed: %s\n", e.what());
    }
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_line_formatter());
    {
        // The level is read and the sink published under one lock, so a concurrent
        // set_stderr_level is either seen here or finds the sink. A level chosen before setup
        // applies too.
        std::lock_guard lock(s.mu);
        err->set_level(s.stderr_level);
        s.stderr_sink = err;
    }
    sinks.push_back(err);
    s.dist->replace(std::move(sinks));

    std::terminate_handler prev = std::set_terminate(on_terminate);
    // Saving on_terminate as its own predecessor would make it call itself without end.
    if (prev != on_terminate) g_previous_terminate = prev;

    auto banner = get_logger("logger");
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "\u2500";
    banner->info("{}", rule);
    banner->info("Lumotrek Studio gestartet \u2014 Logdatei: {}", path.string());
    banner->info("OS: {}", get_os_label());
    banner->info("{} \u00b7 PID {}", runtime_version(), static_cast<long>(::getpid()));
    return path;
}

void set_stderr_level(spdlog::level::level_enum level) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.stderr_level = level;
    if (s.stderr_sink) s.stderr_sink->set_level(level);
}

fs::path log_path() {
    State& s = state();
    std::lock_guard lock(s.mu);
    return s.path;
}

// Lookup and insertion share one lock, so two threads asking for a new name get the same logger.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.loggers.find(name);
    if (it != s.loggers.end()) return it->second;
    auto log = std::make_shared<spdlog::logger>(name, s.dist);
    // Records below info stop at the logger, before a target's own level is looked at.
    log->set_level(spdlog::level::info);
    s.loggers.emplace(name, log);
    return log;
}

// Reads KEY=value lines: NAME="Foo" and VERSION_ID="12" with machine x86_64 and kernel 6.1 give
// "Linux Foo 12 (x86_64) · kernel 6.1". Empty parts show as "?".
std::string linux_os_label(const std::string& os_release, const std::string& machine,
                           const std::string& kernel) {
    std::string name, version;
    size_t pos = 0;
    while (pos <= os_release.size()) {
        size_t end = os_release.find('\n', pos);
        if (end == std::string::npos) end = os_release.size();
        std::string line = trim(std::string_view(os_release).substr(pos, end - pos));
        // After the last line this is size + 1, which ends the loop even without a final newline.
        pos = end + 1;
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        if (key == "NAME") name = unquote(line.substr(eq + 1));
        else if (key == "VERSION_ID") version = unquote(line.substr(eq + 1));
    }
    std::string distro = trim(name + " " + version);
    auto or_q = [](const std::string& v) { return v.empty() ? std::string("?") : v; };
    return "Linux " + or_q(distro) + " (" + or_q(machine) + ") \u00b7 kernel " + or_q(kernel);
}

std::string get_os_label() {
    try {
        struct utsname u {};
        std::string machine, kernel;
        if (::uname(&u) == 0) {
            machine = u.machine;
            kernel = u.release;
        }
        std::string os_release;
        // The first file that can be read wins; if neither can, the distribution shows as "?".
        for (const char* f : {"/etc/os-release", "/usr/lib/os-release"}) {
            try {
                os_release = read_file(f);
                break;
            } catch (...) {
            }
        }
        return linux_os_label(os_release, machine, kernel);
    } catch (const std::exception& e) {
        return std::string("(OS-Detection fehlgeschlagen: ") + e.what() + ")";
    }
}

std::string runtime_version() {
    // For 202002, dividing by 100 gives 2020 and the remainder 20, hence "C++20".
    std::string out = "C++" + std::to_string((__cplusplus / 100) % 100);
#if defined(__clang__)
    out += " \u00b7 Clang " __clang_version__;
#elif defined(__GNUC__)
    out += " \u00b7 GCC " __VERSION__;
#endif
#if defined(__GLIBCXX__)
    out += " \u00b7 libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
    out += " \u00b7 libc++ " + std::to_string(_LIBCPP_VERSION);
#endif
    return out;
}

// The caller must join or detach the returned thread, since destroying a joinable std::thread
// calls std::terminate. An ordinary exception leaving fn is logged and ends only this thread; if
// it escaped, it would end the process.
std::thread start_thread(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
        if (!name.empty()) {
            // The kernel keeps at most 15 bytes of a thread name.
            std::string shown = name.substr(0, 15);
            ::pthread_setname_np(::pthread_self(), shown.c_str());
        }
        try {
            fn();
        } catch (abi::__forced_unwind&) {
            throw;  // thread cancellation must keep unwinding
        } catch (...) {
            std::string trace = trace_of_current();
            try {
                get_logger("uncaught.thread")
                    ->error("Unhandled exception in thread {}:\n{}", name.empty() ? "?" : name, trace);
            } catch (...) {
            }
        }
    });
}

}  // namespace lt::logger
