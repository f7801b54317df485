#pragma once
// Internals shared by the window shell's units (window, bridge, file
// dialogs). Not for use outside src/platform/window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.h"

namespace lt::platform {

// Worker threads for the page's calls. Threads are added while every worker
// is busy, up to `max_threads`; beyond that calls wait in order. A call that
// blocks for minutes (a dialog, an install) so never holds up the others.
class CallPool {
public:
    explicit CallPool(size_t max_threads);
    ~CallPool();
    void submit(std::function<void()> job);
    // Lets running calls finish, drops queued ones, joins every worker.
    void stop();

private:
    void work();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t max_threads_;
    bool stopping_ = false;
};

// A dialog handed from a worker to the GUI thread, and its answer.
struct DialogWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> result;
    void finish(std::vector<std::string> paths);
};

// A reply the page waits for, with the script context its value is made in.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

struct Window::State {
    WindowOptions options;
    std::string page_base;  // page_uri without its fragment

    // GUI thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;
    bool closing_ran = false;
    bool close_confirmed = false;        // the close question is answered (or not to be asked)
    GtkWidget* close_dialog = nullptr;  // the close question while it is shown
    std::vector<GtkWidget*> open_dialogs;
    std::vector<guint> signal_sources;
    uint64_t next_call = 1;
    std::map<uint64_t, PendingReply> replies;

    // Drop in progress: the data arrives during the drag, the drop itself
    // later (or, for some sources, the other way round).
    GdkDragContext* drag_context = nullptr;
    std::vector<DroppedFile> drag_files;
    bool drag_has_data = false;
    bool drag_dropped = false;

    std::unique_ptr<CallPool> pool;

    // Dialogs waited for by workers; answered empty when the window goes.
    std::mutex dialog_mu;
    bool dialogs_closed = false;
    std::vector<std::shared_ptr<DialogWait>> dialog_waits;
};

// Runs `fn` on the GUI thread from any thread, always queued (never inline).
void post_to_gui(std::function<void()> fn);
bool on_gui_thread();

// True when `uri`, without its fragment, is the page's own document.
bool is_page_uri(const Window::State& s, const std::string& uri);

// Bridge: the script object injected into the page and the message handler
// behind it.
void install_bridge(const std::shared_ptr<Window::State>& s, WebKitUserContentManager* content);
// Rejects every reply still open (the view is going away).
void drop_pending_replies(Window::State& s);

// Builds and shows a file dialog on the GUI thread; `done` gets the chosen
// paths (empty when dismissed or destroyed).
void show_file_dialog(Window::State& s, const FileDialog& d, std::function<void(std::vector<std::string>)> done);
// Closes the window as the user would; open dialogs go first, since GTK
// ignores a close request while a modal dialog holds the input. Without
// `ask` the close question is skipped.
void request_close(Window::State& s, bool ask = false);
// Runs one on the GUI thread in a nested loop.
std::vector<std::string> run_file_dialog_modal(Window::State& s, const FileDialog& d);

}  // namespace lt::platform
