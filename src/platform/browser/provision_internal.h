#pragma once
// The browsers-folder choice without its effects, for the tests.
#include "platform/browser/provision.h"

namespace lt::platform {

// Start-up choice of the browsers folder: `resources_dir`/pw-browsers when
// the application runs packaged and that folder holds a
// chromium_headless_shell-* entry, else the per-user cache folder.
PwBrowsersPath _resolve_pw_browsers_path(const std::filesystem::path& resources_dir, bool packaged);

}  // namespace lt::platform
