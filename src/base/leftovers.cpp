/*
 * Finds temporary files whose writer has died and deletes them. remove_leftovers asks the owner
 * callback for the process id in each file name, and unique_temp_owner supplies it for names with
 * a target, id and counter; process_running then decides whether the file may go.
 */
#include "base/leftovers.h"

#include <signal.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace lt {

bool process_running(pid_t pid) {
    // For kill, 0 and negative ids mean process groups, not one process.
    if (pid <= 0) return false;
    // EPERM: it exists but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<pid_t> pid_of_text(std::string_view digits) {
    // Nine digits reach at most 999999999, which fits a 32-bit pid_t, so the sum below cannot
    // overflow.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Read from the right, because the target may contain dots: "a.json.12.3.tmp" loses ".tmp", then
// counter 3, then yields id 12 with target "a.json".
std::optional<pid_t> unique_temp_owner(std::string_view name, std::string_view target_name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
    std::string_view rest = name.substr(0, name.size() - suffix.size());
    // The counter, then the process id, each after a dot.
    const size_t counter_dot = rest.rfind('.');
    if (counter_dot == std::string_view::npos || !pid_of_text(rest.substr(counter_dot + 1))) return std::nullopt;
    rest = rest.substr(0, counter_dot);
    const size_t pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    if (!target_name.empty() && rest.substr(0, pid_dot) != target_name) return std::nullopt;
    return pid_of_text(rest.substr(pid_dot + 1));
}

std::vector<fs::path> remove_leftovers(const fs::path& dir, const LeftoverOwner& owner) {
    std::vector<fs::path> removed;
    std::error_code ec;
    // A folder that cannot be opened sets ec and gives an empty result.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<pid_t> pid = owner(it->path().filename().string());
        if (!pid || process_running(*pid)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code rm_ec;
        if (fs::remove(it->path(), rm_ec)) removed.push_back(it->path());
    }
    return removed;
}

}  // namespace lt
