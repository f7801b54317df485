// Placeholder; the full logging setup replaces this.
#include "core/logger/logger.h"

namespace lt::logger {
namespace {
std::filesystem::path g_path;
}
// Only composes and stores the path: no folder or file is created here, and another call replaces
// the stored value.
std::filesystem::path setup_logging(const std::filesystem::path& support_dir) {
    g_path = support_dir / "logs" / "app.log";
    return g_path;
}
std::filesystem::path log_path() { return g_path; }
std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    auto l = spdlog::get(name);
    if (!l) {
        // Built from a name alone, the logger has no sinks; registering it lets later calls find
        // it.
        l = std::make_shared<spdlog::logger>(name);
        spdlog::register_logger(l);
    }
    return l;
}
std::string get_os_label() { return "Linux"; }
std::string runtime_version() { return "C++"; }
std::thread start_thread(std::string, std::function<void()> fn) { return std::thread(std::move(fn)); }
}  // namespace lt::logger
