#pragma once
// The open, folder and save dialogs the interface asks for, built on the
// window shell's dialog runner (desktop.h). Without a window every dialog
// answers empty.
#include <string>
#include <vector>

#include "base/json.h"

namespace lt::app {

// `dialog_type` "open" (the default for anything else), "folder" or "save";
// a folder dialog ignores the filter and `multiple`. The chosen absolute
// paths, empty when dismissed.
std::vector<std::string> pick_file(const std::string& dialog_type, const Json& file_types, bool multiple);

// The chosen path of a save dialog, or "" when dismissed.
std::string pick_save_path(const std::string& default_name, const std::string& default_dir, const Json& file_types);

}  // namespace lt::app
