/*
 * Finds a headless browser executable on disk and reports the result. At start-up,
 * setup_pw_browsers_path() picks a folder and publishes it through the PLAYWRIGHT_BROWSERS_PATH
 * environment variable. check_browser() reads that variable again through pw_browsers_folder(), so
 * the variable is the only link between the two and the setup has to run before the first check. A
 * check searches the folder's revision subfolders first and, on Linux, then the fixed system
 * paths. install_browser() rests on the same check and turns its answer into a message for the
 * user.
 */
#include "platform/browser/provision.h"
#include "platform/browser/provision_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/logger.h"
#include "base/error.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::platform {

namespace {

constexpr const char* REVISION_PREFIX = "chromium_headless_shell-";

struct PlatformLayout {
    std::vector<std::string> folders;  // in the order tried
    std::string executable;
};

// Both macOS layouts are listed on either architecture, the native one first, so a build for the
// other architecture is taken only when the native one is absent from that revision.
PlatformLayout platform_layout() {
#if defined(__APPLE__)
#if defined(__aarch64__) || defined(__arm64__)
    return {{"chrome-headless-shell-mac-arm64", "chrome-headless-shell-mac"}, "chrome-headless-shell"};
#else
    return {{"chrome-headless-shell-mac", "chrome-headless-shell-mac-arm64"}, "chrome-headless-shell"};
#endif
#elif defined(_WIN32)
    return {{"chrome-headless-shell-win64", "chrome-headless-shell-win32"}, "chrome-headless-shell.exe"};
#else
    return {{"chrome-headless-shell-linux"}, "chrome-headless-shell"};
#endif
}

// The file type is tested as well because access() with X_OK also succeeds on a directory that may
// be entered. With the error_code overload a missing path gives false instead of an exception.
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Both gates must be open: the caller's option and the environment. Unset, empty and "0" allow the
// system browsers; other values, even "false", turn them off.
bool system_browsers_allowed(const CheckOptions& opts) {
    if (!opts.allow_system) return false;
    auto v = env(NO_SYSTEM_BROWSER_ENV);
    return !v || v->empty() || *v == "0";
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The browsers folder's answer alone (steps of the check without the system
// fallback).
void check_folder(BrowserCheck& r, const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        r.error = "Browser-Cache-Ordner existiert nicht: " + folder.string();
        return;
    }
    std::vector<std::string> candidates;
    // This iterator takes no error_code, so a folder that exists but cannot be listed throws;
    // check_browser() turns that into ok=false, unlike the plain "not found" answers here, which
    // leave ok true.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (starts_with(name, REVISION_PREFIX) && entry.is_directory()) candidates.push_back(name);
    }
    if (candidates.empty()) {
        r.error = "Kein chromium_headless_shell in " + folder.string();
        return;
    }
    // Sorting through reverse iterators gives descending text order: of the endings -1140 and
    // -1148, -1148 is tried first.
    std::sort(candidates.rbegin(), candidates.rend());
    PlatformLayout layout = platform_layout();
    // A revision folder without the executable, such as one left by a broken download, does not
    // end the search; the next lower name gets its turn.
    for (const auto& c : candidates) {
        for (const auto& pf : layout.folders) {
            fs::path exe = folder / c / pf / layout.executable;
            if (fs::exists(exe, ec)) {
                r.browser_present = true;
                r.version = c;
                r.executable = exe.string();
                return;
            }
        }
    }
    r.error = "chrome-headless-shell-Binärdatei nicht im Cache gefunden (gesucht in: " +
              join(layout.folders, ", ") + " unter " + folder.string() + ")";
}

}  // namespace

fs::path pw_browsers_folder() {
    if (auto v = env("PLAYWRIGHT_BROWSERS_PATH"); v && !v->empty()) return fs::path(*v);
#if defined(__APPLE__)
    return home_dir() / "Library" / "Caches" / "ms-playwright";
#elif defined(_WIN32)
    auto local = env("LOCALAPPDATA");
    return (local && !local->empty() ? fs::path(*local) : home_dir() / "AppData" / "Local") / "ms-playwright";
#else
    auto cache = env("XDG_CACHE_HOME");
    return (cache && !cache->empty() ? fs::path(*cache) : home_dir() / ".cache") / "ms-playwright";
#endif
}

PwBrowsersPath _resolve_pw_browsers_path(const fs::path& resources_dir, bool packaged) {
    if (packaged) {
        try {
            fs::path carried = resources_dir / "pw-browsers";
            if (fs::is_directory(carried)) {
                for (const auto& entry : fs::directory_iterator(carried))
                    if (starts_with(entry.path().filename().string(), REVISION_PREFIX))
                        return {carried, true};
            }
        } catch (...) {
            // An unreadable resources folder counts as carrying no browser.
        }
    }
#if defined(__APPLE__)
    return {home_dir() / "Library" / "Caches" / "ms-playwright", false};
#elif defined(_WIN32)
    return {home_dir() / "AppData" / "Local" / "ms-playwright", false};
#else
    return {home_dir() / ".cache" / "ms-playwright", false};
#endif
}

PwBrowsersPath setup_pw_browsers_path(const fs::path& resources_dir, bool packaged) {
    PwBrowsersPath p = _resolve_pw_browsers_path(resources_dir, packaged);
    if (p.carried) {
        ::setenv("PLAYWRIGHT_BROWSERS_PATH", p.folder.c_str(), 1);
#if !defined(_WIN32)
        // Packaging (zip, copies) can drop the execute bits.
        std::error_code ec;
        // Errors are kept in error codes, one per level, so a folder that cannot be read stops
        // neither the start-up nor the work on its siblings. A failed increment ends its loop
        // through the ec test.
        for (fs::directory_iterator rev(p.folder, ec), end; !ec && rev != end; rev.increment(ec)) {
            if (!starts_with(rev->path().filename().string(), REVISION_PREFIX)) continue;
            std::error_code ec2;
            for (fs::directory_iterator pf(rev->path(), ec2), end2; !ec2 && pf != end2; pf.increment(ec2)) {
                if (!starts_with(pf->path().filename().string(), "chrome-headless-shell-")) continue;
                fs::path exe = pf->path() / "chrome-headless-shell";
                std::error_code ec3;
                if (fs::is_regular_file(exe, ec3))
                    fs::permissions(exe,
                                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                    fs::perm_options::add, ec3);
            }
        }
#endif
    } else if (!env("PLAYWRIGHT_BROWSERS_PATH")) {
        ::setenv("PLAYWRIGHT_BROWSERS_PATH", p.folder.c_str(), 0);
    }
    return p;
}

std::string pw_browsers_log_line(const PwBrowsersPath& p) {
    return "Playwright-Browser: " + p.folder.string() + " (gebündelt=" + (p.carried ? "true" : "false") + ")";
}

// A missing browser is reported with ok still true, so readers must look at browser_present.
// version and executable appear only with a browser, error only without one.
Json BrowserCheck::to_json() const {
    Json j{{"ok", ok}, {"browser_present", browser_present}, {"browsers_path", browsers_path}};
    if (browser_present) {
        j["version"] = version;
        j["executable"] = executable;
    } else if (!error.empty()) {
        j["error"] = error;
    }
    if (!trace.empty()) j["trace"] = trace;
    return j;
}

BrowserCheck check_browser(const CheckOptions& opts) {
    BrowserCheck r;
    try {
        fs::path folder = pw_browsers_folder();
        r.browsers_path = folder.string();
        check_folder(r, folder);
#if defined(__linux__)
        if (!r.browser_present && system_browsers_allowed(opts)) {
            if (is_executable_file(SYSTEM_HEADLESS_SHELL)) {
                r.browser_present = true;
                r.version = "system-chromium-headless-shell";
                r.executable = SYSTEM_HEADLESS_SHELL;
            } else if (is_executable_file(SYSTEM_CHROMIUM)) {
                r.browser_present = true;
                r.version = "system-chromium";
                r.executable = SYSTEM_CHROMIUM;
            }
            // check_folder() has already stored its reason for failing; with a system browser
            // found, that text no longer applies.
            if (r.browser_present) r.error.clear();
        }
#endif
    } catch (const std::exception& e) {
        r.ok = false;
        // Reset in case the exception came after the flag was set, so that to_json() gives the
        // error and not a half-filled result.
        r.browser_present = false;
        r.error = e.what();
        r.trace = trace_of(e);
    }
    return r;
}

Json InstallResult::to_json() const {
    Json j{{"ok", ok}};
    if (!ok) j["error"] = error;
    j["log"] = log;
    return j;
}

// Success means a browser is already there, on Linux also the system's own, since the check runs
// with its default options. Otherwise error carries the instruction for the user and log the
// check's own reason.
InstallResult install_browser() {
    auto log = logger::get_logger("app");
    InstallResult r;
    BrowserCheck c = check_browser();
    if (c.ok && c.browser_present) {
        r.ok = true;
        r.log = "Headless-Browser bereits vorhanden: " + c.executable + " (" + c.version + ")";
        log->info("{}", r.log);
        return r;
    }
    // The system's package manager owns the browser here; fetching a build
    // from the internet next to it would go stale without updates.
    r.error = "Kein Headless-Browser gefunden. Bitte das Systempaket chromium-headless-shell installieren "
              "(z. B. sudo apt install chromium-headless-shell) und die Prüfung wiederholen.";
    r.log = c.error;
    log->warn("{}", r.error);
    return r;
}

}  // namespace lt::platform
