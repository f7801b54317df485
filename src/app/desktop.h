#pragma once
// What the desktop window shell provides to the bridge: native file dialogs
// and the record of the last drop of files on the window. Without a window
// (the `lumotrek` command, tests) no dialog runner is installed and every
// dialog answers empty; the drop record stays empty.
#include <functional>
#include <string>
#include <vector>

namespace lt::app {

enum class DialogKind { open, folder, save };

struct DialogRequest {
    DialogKind kind = DialogKind::open;
    // Lower-case extensions without the dot; empty allows every file.
    std::vector<std::string> extensions;
    // The filter texts as the interface gave them ("PNG (*.png)").
    std::vector<std::string> file_types;
    bool multiple = false;
    std::string default_name;  // save dialogs
    std::string default_dir;   // save dialogs
};

// Runs one native dialog and returns the chosen absolute paths (empty when
// dismissed). Called on a bridge worker thread; the runner hands the dialog
// to the GUI thread itself.
using DialogRunner = std::function<std::vector<std::string>(const DialogRequest&)>;

// Installed by the window shell at start-up and removed (empty function) when
// the window closes.
void set_dialog_runner(DialogRunner runner);
// Empty result when no runner is installed.
std::vector<std::string> run_dialog(const DialogRequest& request);

// One dropped file: the name the drop carried and its absolute path.
struct DropEntry {
    std::string name;
    std::string path;
};

// Replaces the drop record with the entries of the latest drop (the window
// shell calls this before the page's drop event fires).
void record_drop(std::vector<DropEntry> entries);
// Copies and clears the record in one step, so two callers never get the
// same entries.
std::vector<DropEntry> take_drop_entries();

}  // namespace lt::app
