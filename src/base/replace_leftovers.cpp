/*
 * Builds and recognises the names of half-written replacement files and clears away those of dead
 * processes. The template puts the process id into the name, and replace_temp_owner reads it back
 * by undoing the same layout, so the two must change together. The cleanup hands that parser to
 * remove_leftovers and remembers per folder when it last looked.
 */
#include "base/replace_leftovers.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "base/leftovers.h"
#include "base/logger.h"

namespace fs = std::filesystem;

namespace lt {

namespace {

constexpr const char* kMark = ".lt-";
constexpr size_t kRandomChars = 6;  // mkstemp's XXXXXX
constexpr auto kLookAgainAfter = std::chrono::minutes(1);

}  // namespace

// For "/p/a.jpg" and process 42 this gives "/p/.a.jpg.lt-42-XXXXXX".
std::string replace_temp_template(const fs::path& target) {
    std::string name = ".";
    name += target.filename().string().substr(0, 200);
    name += kMark;
    name += std::to_string(::getpid());
    name += "-XXXXXX";
    return (target.parent_path() / name).string();
}

std::optional<pid_t> replace_temp_owner(const std::string& name) {
    // The last mark counts, since the target's own name may contain one. In ".a.lt-42-Ab3dE9" it
    // is at 2, the rest is "42-Ab3dE9", and the six characters after the dash fit, so "42" is read
    // as the process.
    const size_t at = name.rfind(kMark);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) return std::nullopt;
    const std::string rest = name.substr(at + std::char_traits<char>::length(kMark));
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || rest.size() - dash - 1 != kRandomChars) return std::nullopt;
    for (char c : rest.substr(dash + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    return pid_of_text(std::string_view(rest).substr(0, dash));
}

int remove_dead_replace_leftovers(const fs::path& dir) {
    static std::mutex lock;
    static std::map<std::string, std::chrono::steady_clock::time_point> looked;
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lk(lock);
        auto it = looked.find(folder.string());
        if (it != looked.end() && now - it->second < kLookAgainAfter) return 0;
        // The time is noted before the removal starts, so a second thread skips the folder
        // meanwhile and the lock is not held during the disk work.
        looked[folder.string()] = now;
    }
    // This process runs, so its own fresh files stay.
    const int removed = static_cast<int>(remove_leftovers(folder, replace_temp_owner).size());
    if (removed > 0)
        logger::get_logger("app")->info("{} Rest(e) abgebrochener Schreibvorgänge entfernt in {}", removed,
                                        folder.string());
    return removed;
}

}  // namespace lt
