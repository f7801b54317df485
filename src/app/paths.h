#pragma once
// Where the program's own files and the user's data live.
#include <filesystem>
#include <string>

namespace lt::app {

// The project's version (CMakeLists.txt), so that the program, its package
// and its metadata name the same one.
inline constexpr const char* APP_VERSION = LT_VERSION;

struct AppPaths {
    std::filesystem::path root;          // resources beside the program
    std::filesystem::path ui_dir;        // root/ui
    std::filesystem::path modules_dir;   // root/modules
    std::filesystem::path i18n_dir;      // root/i18n
    std::filesystem::path docs_dir;      // root/docs
    std::filesystem::path app_support;   // per-user support folder
    std::filesystem::path settings_file;
    std::filesystem::path sessions_file;
    std::filesystem::path sessions_gpx_dir;
    std::filesystem::path imports_dir;
    std::filesystem::path renders_dir;
    std::filesystem::path backups_dir;
    std::filesystem::path drops_dir;
    std::filesystem::path thumb_cache_dir;
    std::filesystem::path routes_dir;
    std::filesystem::path tourmaps_dir;
};

// Computes the folders from the environment (XDG_DATA_HOME, HOME) and the
// program's location.
AppPaths compute_app_paths();
// Process-wide folders, computed on first use.
const AppPaths& app_paths();
// Replaces the process-wide folders (tests, or a changed environment).
void set_app_paths(const AppPaths& paths);

// The folder of the running program.
std::filesystem::path executable_dir();

// The resources folder: `resources` beside the executable when present,
// else ../share/lumotrek/resources of an installed program, else the source
// tree's copy (a build-tree run).
std::filesystem::path resources_root();

// "full" or "geotagger": LT_EDITION, else root/edition.txt, else full.
std::string detect_edition(const std::filesystem::path& root);
std::string app_name(const std::string& edition);

// Creates the folders made at start (support sub-folders and the tour-map
// folder) with any missing parents.
void create_startup_folders(const AppPaths& paths);

}  // namespace lt::app
