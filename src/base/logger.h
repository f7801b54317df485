#pragma once
// One rotating log file (support folder/logs/app.log) plus standard error,
// shared by named loggers. Loggers obtained before setup_logging write
// nowhere until it runs.
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace lt::logger {

// app.log is shifted to app.log.1 before a record would bring it to this size.
inline constexpr std::size_t LOG_MAX_BYTES = 1000000;
inline constexpr std::size_t LOG_BACKUP_COUNT = 5;

// Sets up the file and stderr handlers once; later calls only return the path.
std::filesystem::path setup_logging(const std::filesystem::path& support_dir);
// Threshold of the standard-error handler (INFO unless changed). The
// command line raises it so log lines do not run through its progress bar;
// the log file keeps everything.
void set_stderr_level(spdlog::level::level_enum level);
// The path recorded by setup_logging (empty before).
std::filesystem::path log_path();
// The named logger ("app", "animator.render", ...).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
// "Linux Debian GNU/Linux 12 (x86_64) · kernel 6.1.0-..." and so on.
std::string get_os_label();
// Version text of the runtime ("C++20 · GCC 12.2.0 · libstdc++ 20220819").
std::string runtime_version();

// Every thread the system starts goes through here: an exception escaping
// `fn` is logged on "uncaught.thread" with the thread's name.
std::thread start_thread(std::string name, std::function<void()> fn);

// --- building blocks, public for tests ---

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string level_name(spdlog::level::level_enum level);
// "YYYY-mm-dd HH:MM:SS [LEVEL] name: message" plus a line break, local time.
std::unique_ptr<spdlog::formatter> make_line_formatter();
// A file sink appending to `file` that shifts file -> file.1 -> ... ->
// file.<backups> before a record would bring `file` to `max_bytes` or more.
// Throws spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& file,
                                                             std::size_t max_bytes = LOG_MAX_BYTES,
                                                             std::size_t backups = LOG_BACKUP_COUNT);
// The Linux OS label from the text of an os-release file, the machine type
// and the kernel release; every missing part is "?".
std::string linux_os_label(const std::string& os_release, const std::string& machine,
                           const std::string& kernel);

}  // namespace lt::logger
