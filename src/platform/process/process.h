#pragma once
// Child processes started with an argument vector (never through a shell),
// with optional pipes. A Process owns its child: destroying it while the
// child runs kills the child (and its process group) and reaps it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lt::platform {

LT_DECLARE_ERROR(ProcessError);

struct SpawnOptions {
    std::vector<std::string> argv;            // argv[0] is the program (path or name on PATH)
    bool pipe_stdin = false;                  // else /dev/null
    bool pipe_stdout = false;                 // else inherited (or /dev/null when quiet)
    bool pipe_stderr = false;                 // else inherited (or /dev/null when quiet)
    bool quiet = false;                       // unpiped stdout/stderr go to /dev/null
    std::vector<std::pair<int, int>> fd_map;  // {child fd, parent fd} duplicated into the child
    std::map<std::string, std::string> env_set;  // added to / replacing the current environment
    std::filesystem::path cwd;                // empty: inherit
    bool new_process_group = true;            // so a kill reaches grandchildren too
};

class Process {
public:
    Process() = default;
    static Process spawn(const SpawnOptions& opts);  // throws ProcessError
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // Exit code (128 + signal when killed by one), or nullopt while running.
    std::optional<int> try_wait();
    int wait();
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Sends `sig` to the child (its group when it has one).
    void signal(int sig);
    // Reads whatever is available on the piped standard output (into `out`)
    // and standard error (into `err`); a null sink leaves that stream unread.
    // Waits up to `timeout` for the first byte (negative: without limit), so
    // a child that writes to both streams can never stall on a full pipe.
    // A stream at its end is closed. Returns false once standard output has
    // ended (or was never piped).
    bool read_available(std::string* out, std::string* err,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(-1),
                        size_t max_chunk = 65536);
    // SIGTERM, then SIGKILL after `grace`; always reaps.
    int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    pid_t pid_ = -1;
    bool group_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
};

// Kills every child this process started and has not reaped yet (with its
// process group), for a command that must end now while a worker still
// holds some: nothing may outlive it. Reaps them (waiting up to a second);
// a Process of a reaped child then reports status -1.
void kill_all_children();

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs a program to its end, capturing both output streams. On timeout the
// child is killed and `timed_out` set.
RunResult run_capture(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(60000),
                      const std::map<std::string, std::string>& env_set = {});

// The absolute path of `name` on PATH, or nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Writes all of `data` to `fd`; false when the reader went away. A reader
// that went away surfaces as false on this thread, never as SIGPIPE ending
// the program.
bool write_all(int fd, const void* data, size_t size);

// Sends `sig` to the process `pid` (not necessarily a child); true when the
// signal was delivered.
bool send_signal(pid_t pid, int sig);
// Sends `sig` to every process of the group `group` (a child spawned with
// its own group: the child and all it started); true when delivered.
bool send_group_signal(pid_t group, int sig);

// When process `pid` started (clock ticks since boot, from /proc), or
// nullopt when no such process runs. A pid and its start time name one
// process for good: a later process given the same pid starts later.
std::optional<unsigned long long> process_start_time(pid_t pid);

}  // namespace lt::platform
