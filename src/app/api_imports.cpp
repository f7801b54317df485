/*
 * Ties the import converter to the application's own imports folder, so that callers need to pass
 * only a track path.
 */
#include "app/api_imports.h"

#include "app/paths.h"
#include "core/imports/imports.h"

namespace lt::app {

std::filesystem::path _ensure_gpx(const std::filesystem::path& path) {
    return imports::ensure_gpx(path, app_paths().imports_dir);
}

std::filesystem::path _ensure_gpx(const std::filesystem::path& path, std::vector<gpx::TrackWarning>& warnings) {
    return imports::ensure_gpx(path, app_paths().imports_dir, warnings);
}

}  // namespace lt::app
