#pragma once
// One program window per user session. The first start that opens a window
// owns the application's name on the session bus (GtkApplication); a later
// start hands its files to that one over D-Bus and ends. Without a session
// bus every start runs on its own.
//
// GUI thread only; init_gui must have run.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lt::platform {

class SingleInstance {
public:
    enum class Role {
        first,        // this process owns the name; later starts come to it
        handed_over,  // another process had it and took the files
        alone,        // no session bus (or it failed): run on its own
    };

    // `app_id` in reverse-DNS form ("app.lumotrek.studio").
    explicit SingleInstance(std::string app_id);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Tries to own the name. When another process owns it, hands `paths`
    // (absolute; none: it only shows its window) to it, waiting at most a
    // few seconds for its answer; a process that does not answer leaves
    // this one alone. `detail` gets a line for the log.
    Role claim(const std::vector<std::string>& paths, std::string* detail = nullptr);

    // For the first start: `handler` runs on the GUI thread with the paths
    // of every later start (empty when it gave none). Set before claim.
    void on_handover(std::function<void(const std::vector<std::string>&)> handler);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace lt::platform
