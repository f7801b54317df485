#pragma once
// Start-up of the process and the page preparation for the window.
#include <filesystem>
#include <string>
#include <vector>

#include "app/api.h"

namespace lt::app {

// Edition and name, read once at start.
const std::string& app_edition();
const std::string& app_name_current();

// Folders, logging, language folder: everything before the bridge exists.
void startup();

// Opens the desktop window with `open_paths` (tracks, photos, folders) and
// runs it until it closes (main_window.cpp); returns the process exit code.
// With a window of this program open already, hands the paths to it and
// returns 0 at once.
int run_window(Api& api, const std::vector<std::string>& open_paths = {});

// Cache stamp over every file below ui_dir and modules_dir (sum of
// modification times in ms, low 32 bits, lower-case hex).
std::string cache_stamp(const std::filesystem::path& ui_dir, const std::filesystem::path& modules_dir);
// Rewrites local css/js/img references of `html` to file:// URLs carrying ?v=stamp.
std::string rewrite_asset_urls(const std::string& html, const std::filesystem::path& ui_dir,
                               const std::string& stamp);

}  // namespace lt::app
