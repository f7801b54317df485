/*
 * Works out where resources and user data live and keeps one process-wide set of these folders.
 * resources_root finds the program's own files, compute_app_paths derives the other paths from it
 * and the environment, and app_paths stores the result on first use. Computing creates nothing on
 * disk; create_startup_folders does that separately.
 */
#include "app/paths.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {
std::mutex g_paths_mu;
std::optional<AppPaths> g_paths;
}  // namespace

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the working folder stands in.
    return ec ? fs::current_path() : exe.parent_path();
}

fs::path resources_root() {
    std::error_code ec;
    const fs::path exe_dir = executable_dir();
    // For a program in /usr/bin the second candidate becomes /usr/share/lumotrek/resources. With
    // `ec` passed, a missing candidate just counts as no folder.
    for (const fs::path& p : {exe_dir / "resources", exe_dir / ".." / "share" / "lumotrek" / "resources"})
        if (fs::is_directory(p, ec)) return p.lexically_normal();
    return fs::path(LT_SOURCE_RESOURCES);
}

AppPaths compute_app_paths() {
    AppPaths p;
    p.root = resources_root();
    p.ui_dir = p.root / "ui";
    p.modules_dir = p.root / "modules";
    p.i18n_dir = p.root / "i18n";
    p.docs_dir = p.root / "docs";

    auto xdg = env("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME is treated like an unset one.
    fs::path data_home = xdg && !xdg->empty() ? fs::path(*xdg) : home_dir() / ".local" / "share";
    p.app_support = data_home / "Lumotrek Studio";
    p.settings_file = p.app_support / "settings.json";
    p.sessions_file = p.app_support / "sessions.json";
    p.sessions_gpx_dir = p.app_support / "sessions";
    p.imports_dir = p.app_support / "_imports";
    p.renders_dir = p.app_support / "_renders";
    p.backups_dir = p.app_support / "_backups_photos";
    p.drops_dir = p.app_support / "_drops";
    p.thumb_cache_dir = p.app_support / "photo_thumb_cache";
    p.routes_dir = p.app_support / "routes";
    p.tourmaps_dir = home_dir() / "Pictures" / "Lumotrek Tour Maps";
    return p;
}

const AppPaths& app_paths() {
    std::lock_guard lock(g_paths_mu);
    if (!g_paths) g_paths = compute_app_paths();
    // The reference outlives the lock, and set_app_paths writes into the same object, so replace
    // the folders while no other thread is reading them.
    return *g_paths;
}

void set_app_paths(const AppPaths& paths) {
    std::lock_guard lock(g_paths_mu);
    g_paths = paths;
}

std::string detect_edition(const fs::path& root) {
    auto accept = [](const std::string& v) { return v == "geotagger" || v == "full"; };
    if (auto e = env("LT_EDITION")) {
        std::string v = to_lower(trim(*e));
        // An unknown value is passed over and the file is asked next.
        if (accept(v)) return v;
    }
    try {
        std::string v = to_lower(trim(read_file(root / "edition.txt")));
        if (accept(v)) return v;
    } catch (...) {
    }
    return "full";
}

std::string app_name(const std::string& edition) {
    return edition == "geotagger" ? "Lumotrek Geotagger" : "Lumotrek Studio";
}

void create_startup_folders(const AppPaths& p) {
    for (const auto& dir : {p.sessions_gpx_dir, p.imports_dir, p.renders_dir, p.backups_dir,
                            p.drops_dir, p.thumb_cache_dir, p.tourmaps_dir}) {
        // Existing folders are no error; a folder that cannot be made throws.
        fs::create_directories(dir);
    }
}

}  // namespace lt::app
