#pragma once
// The desktop window: a GTK 3 window with a menu bar above a WebKitGTK view
// that shows one local page and nothing else. The page reaches the program
// through a script object injected before any of the page's own scripts run;
// each of its methods returns a promise of a JSON value computed on a worker
// thread. Only this folder includes GTK or WebKit headers.
//
// Threads: init_gui, Window's constructor, run, pump_until, geometry and the
// destructor belong to the GUI (main) thread. evaluate, close and
// run_file_dialog may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lt::platform {

struct WindowGeometry {
    int width = -1;
    int height = -1;
    int x = -1;
    int y = -1;
};

// One menu entry; an empty label is a separator.
struct MenuItem {
    std::string label;
    std::string script;  // evaluated in the page when the entry is chosen
    // A GTK accelerator ("<Control>q", "F1"): the key chooses the entry
    // and is shown beside its label.
    std::string accel;
    // Instead of a script: closes the window as the user would.
    bool closes_window = false;
};

// Asked before the window closes (a job would be lost); the user may stay.
struct CloseQuestion {
    std::string title;
    std::string text;
    std::string quit;    // button labels; "_" marks the mnemonic
    std::string cancel;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // shell-style patterns; GTK matches them case-sensitively
};

struct FileDialog {
    enum class Kind { open, folder, save };
    Kind kind = Kind::open;
    std::string title;
    std::vector<FileFilter> filters;  // none: every file (ignored for folders)
    bool multiple = false;            // open only
    std::string current_name;         // save only
    std::string current_folder;       // when it exists
};

struct DroppedFile {
    std::string name;
    std::string path;
};

// Answers one call of the page: the method name and the JSON text of its
// argument array in, the JSON text of the result out. Runs on a worker
// thread; several run at once. An exception becomes {"ok":false,"error":…}.
using BridgeHandler = std::function<std::string(const std::string& method, const std::string& args_json)>;

struct WindowOptions {
    std::string title;
    std::string page_uri;  // the only document the view may show
    // The page sees window.<bridge_object>.api.<method>(...args) for every
    // name in `methods`.
    std::string bridge_object = "lumotrek";
    std::vector<std::string> methods;
    BridgeHandler handler;

    WindowGeometry geometry;  // size and, when x and y are >= 0, position
    bool maximized = false;
    int min_width = 1100;
    int min_height = 720;
    std::string background = "#0e1116";
    bool inspector = false;
    // SIGINT and SIGTERM close the window as the user would (without the
    // close question: nobody may be there to answer it).
    bool close_on_signals = false;
    std::vector<Menu> menus;
    // The window's title follows the page's document title while that is
    // not empty.
    bool title_from_page = false;
    std::string icon_name;  // from the icon theme
    std::string icon_file;  // when the theme has no icon_name
    // Asked on GUI thread when the user closes the window: a question to
    // confirm first, or nothing to close at once.
    std::function<std::optional<CloseQuestion>()> close_question;

    // All on the GUI thread. on_loaded after every finished page load;
    // on_closing when the user closes the window, while its geometry can
    // still be read (closing is never refused); on_drop with the files of a
    // drop, before the page's drop event.
    std::function<void()> on_loaded;
    std::function<void()> on_closing;
    std::function<void(const std::vector<DroppedFile>&)> on_drop;
};

// Opens the display. False (with the reason) when there is none; GTK is then
// left alone and no Window may be made. Safe to call again.
bool init_gui(std::string* reason = nullptr);
// The program's name for the desktop (window class, application id of the
// window); before init_gui.
void set_program_name(const std::string& name);

// Runs the GUI loop until `done` returns true or the time is up; returns
// whether `done` came true (tests and short waits on the GUI thread).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class Window {
public:
    explicit Window(WindowOptions options);
    // Answers open dialogs empty, waits for running calls, destroys the window.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Loads the page and runs the GUI loop until the window is closed.
    void run();
    // Shows the window and starts loading the page without running the loop.
    void show();
    bool is_open() const;

    // Evaluates `script` in the page; failures are ignored.
    void evaluate(const std::string& script);
    // Runs `body` as the body of an async function in the page and hands the
    // JSON text of its awaited result (ok) or the error text (not ok) to
    // `done` on the GUI thread.
    void run_script(const std::string& body, std::function<void(bool ok, const std::string& result)> done);

    // Shows a native file dialog over the window and returns the chosen
    // absolute paths, empty when dismissed or when the window has gone.
    // From a worker thread the dialog is handed to the GUI thread and waited
    // for; on the GUI thread it runs in a nested loop.
    std::vector<std::string> run_file_dialog(const FileDialog& dialog);

    WindowGeometry geometry() const;
    // The URI the view shows now.
    std::string current_uri() const;
    // Closes the window (on_closing runs) without the close question.
    void close();
    // Brings the window to the front (GUI thread).
    void present();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// "*.png" -> "*.[pP][nN][gG]", for GTK's case-sensitive matching.
std::string caseless_pattern(const std::string& pattern);

}  // namespace lt::platform
