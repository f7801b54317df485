#pragma once
// Helpers for tests that drive the desktop window on an X display (ctest
// runs them under xvfb-run): GTK start with a skip reason, page scripts,
// widget lookups, menu activation, real drags through the X test extension.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/window/window.h"

namespace lt::testing {

// Starts GTK on the display; the reason when there is none.
std::optional<std::string> gui_unavailable();

#define LT_REQUIRE_GUI()                                                                 \
    do {                                                                                 \
        if (auto why = ::lt::testing::gui_unavailable())                                 \
            GTEST_SKIP() << "no X server (run under xvfb-run): " << *why;                \
    } while (0)

// The awaited result of `body` (the body of an async function) in the
// page; throws with the script error or on timeout.
Json page_eval(platform::Window& w, const std::string& body,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until the page has loaded and its bridge object exists.
void wait_for_page(platform::Window& w, const std::string& bridge_object = "lumotrek");
// Runs the GUI loop for `d`.
void pump_for(std::chrono::milliseconds d);

// Every toplevel GtkWindow now open.
std::vector<GtkWindow*> toplevels();
// The first toplevel with this title, or null.
GtkWindow* find_window(const std::string& title);
// The first widget below `root` (itself included) of the named GType.
GtkWidget* find_widget(GtkWidget* root, const char* type_name);
// Waits for a file chooser dialog among the toplevels.
GtkFileChooserDialog* wait_for_file_dialog(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Activates the menu item with this label in any open menu bar, the way a
// click does; false when no such item exists.
bool activate_menu_item(const std::string& label);
// The menu item with this label in any open menu bar, or null.
GtkMenuItem* find_menu_item(const std::string& label);

// Drags `files` from a small source window onto the middle of `target`
// with real pointer events (X test extension) and drops them there.
void drag_files_onto(GtkWidget* target, const std::vector<std::filesystem::path>& files);

// --- X level, without GTK (another process's window) ---

// Sends the window manager's close request to the first top window named
// `title` on the display; false when none appeared within `timeout`.
bool x_request_close(const std::string& title, std::chrono::milliseconds timeout);

// The titles (UTF-8) of the top windows shown on the display now.
std::vector<std::string> x_window_titles();
// Waits until a top window named `title` is shown.
bool x_wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
// Gives the keyboard to the top window named `title` and types `keys` on
// it with real key events: "ctrl+q", "alt+q", "Escape", "F10" (modifiers
// joined by "+", then one X key name). False when no such window appeared
// within `timeout`.
bool x_press_keys(const std::string& title, const std::string& keys,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace lt::testing
