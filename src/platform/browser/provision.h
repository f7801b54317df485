#pragma once
// Where the headless browser comes from: the browsers folder (carried by the
// application or the per-user cache, named by PLAYWRIGHT_BROWSERS_PATH), and
// on Linux the system's own headless shell as a fallback.
#include <filesystem>
#include <string>

#include "base/json.h"

namespace lt::platform {

// The system browsers tried on Linux when the browsers folder has none, in
// this order. The full Chromium needs --headless=new.
inline constexpr const char* SYSTEM_HEADLESS_SHELL = "/usr/lib/chromium/chromium-headless-shell";
inline constexpr const char* SYSTEM_CHROMIUM = "/usr/lib/chromium/chromium";
// Set to a non-empty value other than "0" to ignore the system browsers
// (tests that need the "no browser" answer on a machine that has one).
inline constexpr const char* NO_SYSTEM_BROWSER_ENV = "LT_NO_SYSTEM_BROWSER";

struct PwBrowsersPath {
    std::filesystem::path folder;
    bool carried = false;  // shipped among the application's resources
};

// Start-up choice of the browsers folder (the carried one when packaged,
// else the per-user cache folder) plus its effects: a carried folder
// replaces PLAYWRIGHT_BROWSERS_PATH and gets its executables' execute bits
// restored; a cache folder is set only when the variable is unset.
PwBrowsersPath setup_pw_browsers_path(const std::filesystem::path& resources_dir, bool packaged);
// "Playwright-Browser: {folder} (gebündelt={flag})" for the start-up log.
std::string pw_browsers_log_line(const PwBrowsersPath& p);

// The browsers folder a check looks in (PLAYWRIGHT_BROWSERS_PATH, else the
// system's cache folder).
std::filesystem::path pw_browsers_folder();

struct BrowserCheck {
    bool ok = true;
    bool browser_present = false;
    std::string browsers_path;
    std::string version;     // revision folder name, or "system-chromium-headless-shell"
    std::string executable;  // full path when present
    std::string error;       // why none was found
    std::string trace;       // unexpected failure only
    Json to_json() const;
};

struct CheckOptions {
    // The system browsers count when the folder has none (unless
    // LT_NO_SYSTEM_BROWSER is set).
    bool allow_system = true;
};

// Never throws: an unexpected failure is ok=false with error and trace.
BrowserCheck check_browser(const CheckOptions& opts = {});

struct InstallResult {
    bool ok = false;
    std::string error;
    std::string log;
    Json to_json() const;
};

// On Linux no download happens: the answer says which package to install,
// or that a browser is already there.
InstallResult install_browser();

}  // namespace lt::platform
