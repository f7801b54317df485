#include "base/json_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/leftovers.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt {

struct StoreLock::Entry {
    // Recursive so that a change may itself update the same store; only the
    // outermost holder takes the file lock, because a second flock on the
    // same file from another descriptor would wait for the first forever.
    std::recursive_mutex mu;
    int depth = 0;  // guarded by mu
    int fd = -1;    // the lock file while depth > 0
};

namespace {

// Long enough for any writer's read-modify-write; a holder stuck longer than
// this is stopped or hung, and waiting on would hang the caller too.
constexpr auto kLockPatience = std::chrono::seconds(10);

StoreLock::Entry& entry_for(const fs::path& store_file) {
    static std::mutex registry_mu;
    static std::map<std::string, std::unique_ptr<StoreLock::Entry>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(store_file, ec);
    if (ec) key = store_file;
    std::lock_guard lock(registry_mu);
    auto& slot = registry[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<StoreLock::Entry>();
    return *slot;
}

int take_file_lock(const fs::path& store_file) {
    const fs::path lock_file = store_file.string() + ".lock";
    std::error_code ec;
    if (store_file.has_parent_path()) fs::create_directories(store_file.parent_path(), ec);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(Msg("frame.lock_file_failed", {{"path", lock_file.string()}}));
    // Polled rather than blocking so that a holder that never lets go ends
    // in a clear error instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    auto pause = std::chrono::microseconds(200);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw Error(Msg("frame.store_locked", {{"path", store_file.string()}}));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return fd;
}

// Whether `v` nests deeper than `levels` (an object or list is one level);
// stops looking as soon as it does.
bool deeper_than(const Json& v, int levels) {
    if (!v.is_structured()) return false;
    if (levels == 0) return true;
    for (const auto& child : v) {
        if (deeper_than(child, levels - 1)) return true;
    }
    return false;
}

}  // namespace

StoreLock::StoreLock(const fs::path& store_file) : entry_(&entry_for(store_file)) {
    std::unique_lock lock(entry_->mu);
    if (entry_->depth == 0) entry_->fd = take_file_lock(store_file);
    ++entry_->depth;
    lock.release();  // held until the destructor
}

StoreLock::~StoreLock() {
    if (--entry_->depth == 0) {
        ::flock(entry_->fd, LOCK_UN);
        ::close(entry_->fd);
        entry_->fd = -1;
    }
    entry_->mu.unlock();
}

void write_store_text(const fs::path& store_file, std::string_view text) {
    if (store_file.has_parent_path()) fs::create_directories(store_file.parent_path());
    // A writer killed between writing and renaming leaves its temporary file
    // (as large as the store); the next write of the store clears those.
    const std::string name = store_file.filename().string();
    remove_leftovers(store_file.has_parent_path() ? store_file.parent_path() : fs::path("."),
                     [&](const std::string& file) { return unique_temp_owner(file, name); });
    write_file_atomic(store_file, text, unique_temp_path(store_file));
}

std::string dump_store_json(const Json& doc) { return doc.dump(2, ' ', false, Json::error_handler_t::replace); }

Json update_json_store(const fs::path& store_file, const std::function<Json()>& load,
                       const std::function<void(Json&)>& change,
                       const std::function<std::string(const Json&)>& dump) {
    StoreLock lock(store_file);
    Json doc = load();
    change(doc);
    write_store_text(store_file, dump(doc));
    return doc;
}

std::optional<std::string> patch_limit_fault(const Json& patch) {
    if (deeper_than(patch, kMaxPatchDepth))
        return "zu tief verschachtelt (mehr als " + std::to_string(kMaxPatchDepth) + " Ebenen)";
    if (patch.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxPatchBytes)
        return std::string("größer als 1 MiB");
    return std::nullopt;
}

}  // namespace lt
