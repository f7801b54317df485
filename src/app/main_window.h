#pragma once
// The application window: the bridge object behind the page, the menus,
// the native dialogs and drop record of the desktop seam, the window
// geometry kept in the settings, and what closing does.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/desktop.h"
#include "base/json.h"
#include "platform/window/window.h"

namespace lt::app {

// The application's name on the session bus, which keeps one window per
// session, and the name the desktop knows the program by (its desktop
// entry, icon and window class).
inline constexpr const char* APP_ID = "app.lumotrek.studio";
inline constexpr const char* DESKTOP_NAME = "lumotrek";

// Window size at start when none is remembered (the window then opens
// maximised).
inline constexpr int DEFAULT_WINDOW_WIDTH = 1400;
inline constexpr int DEFAULT_WINDOW_HEIGHT = 900;

// The `window` section as read at start; -1 for a missing or unusable value.
struct StartGeometry {
    int width = -1;
    int height = -1;
    int x = -1;
    int y = -1;
    // Reused only when larger than 200 × 200.
    bool remembered() const { return width > 200 && height > 200; }
};

StartGeometry read_start_geometry(const Json& settings);
// The geometry the window opens with, and whether it opens maximised.
platform::WindowGeometry opening_geometry(const StartGeometry& start, bool* maximized);
// What closing stores: the window's report, with the start values where it
// reports nothing (size 0 or -1, position -1); nothing when smaller than
// 200 × 200.
std::optional<platform::WindowGeometry> geometry_to_save(const platform::WindowGeometry& reported,
                                                         const StartGeometry& start);

// Methods the page may call: the bridge table without internal routines
// (leading underscore) and without set_window, which only start-up calls.
std::set<std::string> page_methods();
// Runs one call of the page on the bridge object; any failure becomes
// {ok: false, error}. `args_json` is the argument array as JSON text.
std::string answer_page_call(Api& api, const std::set<std::string>& allowed, const std::string& method,
                             const std::string& args_json);

// The native dialog for a bridge dialog request (filters matched without
// regard to letter case).
platform::FileDialog file_dialog_for(const DialogRequest& request, const Json& strings = Json::object());
// The entries a drop may record: files with a path whose name and path hold
// no control characters (line breaks included).
std::vector<DropEntry> acceptable_drop_entries(const std::vector<platform::DroppedFile>& files);

// The question before closing while a render (of any kind) or a photo
// write runs, texts from the language's `strings`; nothing when neither runs.
std::optional<platform::CloseQuestion> close_question(bool rendering, bool writing, const Json& strings);

// Everything the window needs except what closing does: title, page,
// bridge, geometry, menus, inspector switch, drop capture, the close
// question.
platform::WindowOptions main_window_options(Api& api, const std::filesystem::path& page, const Json& settings);
// Makes the bridge's dialogs run over `window` until `uninstall_dialogs`.
void install_dialogs(platform::Window& window);
void uninstall_dialogs();

// Closing: log, save the geometry, stop the workers, run the shutdown
// steps, and end the process 0.8 s later.
void on_main_window_closing(Api& api, const platform::Window& window, const StartGeometry& start);

}  // namespace lt::app
