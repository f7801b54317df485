#pragma once
// The page preparation the window runs at start, and its tests.
#include "app/startup.h"

namespace lt::app {

// Writes the prepared copy of ui/index.html to a temporary lumotrek_studio_*.html
// file and returns its path. Throws when index.html cannot be read.
std::filesystem::path _prepare_html_with_cache_busting(const std::filesystem::path& ui_dir,
                                                       const std::filesystem::path& modules_dir);

}  // namespace lt::app
