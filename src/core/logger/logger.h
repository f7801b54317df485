#pragma once
// One rotating log file (support folder/logs/app.log) plus standard error,
// shared by named loggers. Loggers obtained before setup_logging write
// nowhere until it runs.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace lt::logger {

// Sets up the file and stderr handlers once; later calls only return the path.
std::filesystem::path setup_logging(const std::filesystem::path& support_dir);
// The path recorded by setup_logging (empty before).
std::filesystem::path log_path();
// The named logger ("app", "animator.render", ...).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);
// "Linux Debian GNU/Linux 12 (x86_64) · kernel 6.1.0-..." and so on.
std::string get_os_label();
// Version text of the runtime ("C++ runtime: GCC 12.2.0, libstdc++ ...").
std::string runtime_version();

// Every thread the system starts goes through here: an exception escaping
// `fn` is logged on "uncaught.thread" with the thread's name.
std::thread start_thread(std::string name, std::function<void()> fn);

}  // namespace lt::logger
