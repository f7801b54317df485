#include "app/opener.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "base/text.h"
#include "platform/process/process.h"

namespace lt::app {

namespace {

std::mutex opener_lock;
std::string opener_program = "xdg-open";

}  // namespace

void set_opener_program(const std::string& program) {
    std::lock_guard<std::mutex> g(opener_lock);
    opener_program = program.empty() ? "xdg-open" : program;
}

void open_with_desktop(const std::string& target) {
    platform::SpawnOptions o;
    {
        std::lock_guard<std::mutex> g(opener_lock);
        o.argv = {opener_program, target};
    }
    o.quiet = true;
    platform::Process p = platform::Process::spawn(o);
    if (p.wait_for(std::chrono::seconds(5))) return;
    // Without a desktop session xdg-open may run the browser itself in the
    // foreground; it must neither block the bridge nor be killed, so a
    // thread of its own reaps it whenever it ends.
    auto child = std::make_shared<platform::Process>(std::move(p));
    logger::start_thread("opener", [child] { child->wait(); }).detach();
}

void reveal_in_file_manager(const std::filesystem::path& path) {
    // Always absolute, so the argument can never read as an option.
    open_with_desktop(std::filesystem::absolute(path).parent_path().string());
}

std::optional<std::string> url_refusal(const std::string& url) {
    if (url.empty()) return std::string("Leere URL");
    if (!(starts_with(url, "http://") || starts_with(url, "https://") || starts_with(url, "mailto:")))
        return std::string("Ungültige URL");
    // A link never holds raw control characters; one that does is not
    // passed on to the opener script.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return std::string("Ungültige URL");
    return std::nullopt;
}

std::optional<std::string> open_link(const std::string& url) {
    if (auto refusal = url_refusal(url)) return refusal;
    open_with_desktop(url);
    return std::nullopt;
}

}  // namespace lt::app
