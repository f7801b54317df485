/*
 * Exercises the search for a headless Chromium shell against throwaway folder trees instead of a
 * real download. Tests that need a browser build a fake revision folder with add_revision, point
 * PLAYWRIGHT_BROWSERS_PATH at the tree, and then query the check, path setup or install functions.
 * The environment is the shared input, and setup_pw_browsers_path also writes to it, so a
 * ScopedEnv has to be alive around the calls that depend on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "platform/browser/provision.h"
#include "platform/browser/provision_internal.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::platform;
using lt::testing::TempDir;

namespace {

using lt::testing::sample_track;
using lt::testing::ScopedEnv;

// Builds <folder>/chromium_headless_shell-<rev>/chrome-headless-shell-linux and returns the
// executable's path inside it. With with_exe false the folders exist but the returned path does
// not, which imitates an incomplete revision.
fs::path add_revision(const fs::path& folder, const std::string& rev, bool with_exe) {
    fs::path pf = folder / ("chromium_headless_shell-" + rev) / "chrome-headless-shell-linux";
    fs::create_directories(pf);
    fs::path exe = pf / "chrome-headless-shell";
    if (with_exe) {
        lt::testing::write_text(exe, "#!/bin/sh\n");
        // Replaces the whole mode with 0700, so the execute bit is there whatever mode the file
        // was created with.
        fs::permissions(exe, fs::perms::owner_all);
    }
    return exe;
}

}  // namespace

TEST(BrowserCheck, PicksNewestRevisionThatHasTheExecutable) {
    TempDir dir;
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", dir.path().string());
    add_revision(dir.path(), "1100", true);
    fs::path newest = add_revision(dir.path(), "1200", true);
    // Ruling out the system browser keeps the result independent of what the machine has
    // installed.
    BrowserCheck c = check_browser({.allow_system = false});
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(c.browser_present);
    EXPECT_EQ(c.version, "chromium_headless_shell-1200");
    EXPECT_EQ(c.executable, newest.string());
    EXPECT_EQ(c.browsers_path, dir.path().string());

    // A newer revision without the executable is skipped.
    add_revision(dir.path(), "1300", false);
    c = check_browser({.allow_system = false});
    EXPECT_EQ(c.version, "chromium_headless_shell-1200");
    lt::Json j = c.to_json();
    EXPECT_EQ(j["executable"], newest.string());
    // The key is absent on success, not present with an empty value.
    EXPECT_FALSE(j.contains("error"));
}

TEST(BrowserCheck, MissingBrowserMessages) {
    TempDir dir;
    fs::path missing = dir / "nope";
    fs::path empty = dir / "empty";
    fs::path broken = dir / "broken";
    fs::create_directories(empty);
    // The name starts like a revision, but this is a regular file. It must not count, so the case
    // expects the same message as a folder without any revision.
    lt::testing::write_text(empty / "chromium_headless_shell-9.txt", "not a folder");
    add_revision(broken, "1", false);
    struct Case {
        fs::path folder;
        std::string error;
    } cases[] = {
        {missing, "Browser-Cache-Ordner existiert nicht: " + missing.string()},
        {empty, "Kein chromium_headless_shell in " + empty.string()},
        {broken, "chrome-headless-shell-Binärdatei nicht im Cache gefunden (gesucht in: "
                 "chrome-headless-shell-linux unter " + broken.string() + ")"},
    };
    for (const auto& c : cases) {
        ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", c.folder.string());
        BrowserCheck r = check_browser({.allow_system = false});
        // ok stays true although no browser was found. The absence is told by browser_present and
        // error, so callers can't use ok alone as the answer.
        EXPECT_TRUE(r.ok);
        EXPECT_FALSE(r.browser_present);
        EXPECT_EQ(r.error, c.error);
        lt::Json j = r.to_json();
        EXPECT_EQ(j["error"], c.error);
        EXPECT_EQ(j["browser_present"], false);
        EXPECT_FALSE(j.contains("executable"));
    }
}

TEST(BrowserCheck, SystemFallbackAndItsSwitch) {
    // The fallback can only be observed on machines that have the system shell.
    if (!fs::exists(SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no system headless shell";
    TempDir dir;
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", dir.path().string());
    {
        // Unsets the switch, since a value inherited from the calling shell would turn the
        // fallback off.
        ScopedEnv off("LT_NO_SYSTEM_BROWSER", std::nullopt);
        BrowserCheck c = check_browser();
        EXPECT_TRUE(c.browser_present);
        EXPECT_EQ(c.version, "system-chromium-headless-shell");
        EXPECT_EQ(c.executable, SYSTEM_HEADLESS_SHELL);
        EXPECT_FALSE(c.to_json().contains("error"));
    }
    {
        ScopedEnv off("LT_NO_SYSTEM_BROWSER", "1");
        BrowserCheck c = check_browser();
        EXPECT_FALSE(c.browser_present);
        EXPECT_EQ(c.error, "Kein chromium_headless_shell in " + dir.path().string());
    }
    // A browser in the folder wins over the system one.
    fs::path exe = add_revision(dir.path(), "7", true);
    // Both scoped switch values ended with their blocks; the folder's browser must come first with
    // the fallback on or off.
    EXPECT_EQ(check_browser().executable, exe.string());
}

TEST(BrowserCheck, DefaultFolderIsTheUserCache) {
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", "/tmp/lt-cache-x");
    EXPECT_EQ(pw_browsers_folder(), fs::path("/tmp/lt-cache-x/ms-playwright"));
    // Shadows the earlier XDG_CACHE_HOME value. Locals are destroyed in reverse order, so this one
    // is undone before the outer one.
    ScopedEnv nocache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(pw_browsers_folder(), lt::home_dir() / ".cache" / "ms-playwright");
}

TEST(BrowsersPathSetup, CarriedFolderOverridesUserSettingAndGetsExecuteBits) {
    TempDir res;
    fs::path carried = res / "pw-browsers";
    fs::path exe = add_revision(carried, "1", true);
    // Drops the mode to 0600, so the execute bits checked below can only come from
    // setup_pw_browsers_path.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", "/user/choice");

    PwBrowsersPath p = setup_pw_browsers_path(res.path(), true);
    EXPECT_TRUE(p.carried);
    EXPECT_EQ(p.folder, carried);
    EXPECT_EQ(lt::env("PLAYWRIGHT_BROWSERS_PATH"), carried.string());
    auto perms = fs::status(exe).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(perms & fs::perms::group_exec, fs::perms::none);
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(pw_browsers_log_line(p), "Playwright-Browser: " + carried.string() + " (gebündelt=true)");
}

TEST(BrowsersPathSetup, CacheFolderOnlyWhenUnset) {
    TempDir res;
    fs::create_directories(res / "pw-browsers");  // no revision inside: not carried
    fs::path cache = lt::home_dir() / ".cache" / "ms-playwright";
    {
        ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", "/user/choice");
        // The returned folder is the cache default even though the user's setting stays in force,
        // so p.folder need not equal the variable's value.
        PwBrowsersPath p = setup_pw_browsers_path(res.path(), true);
        EXPECT_FALSE(p.carried);
        EXPECT_EQ(p.folder, cache);
        EXPECT_EQ(lt::env("PLAYWRIGHT_BROWSERS_PATH"), "/user/choice");
    }
    {
        ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", std::nullopt);
        // The return value is ignored because the effect under test is the write to the
        // environment.
        setup_pw_browsers_path(res.path(), false);
        EXPECT_EQ(lt::env("PLAYWRIGHT_BROWSERS_PATH"), cache.string());
    }
    // Unpackaged runs never use a carried folder.
    add_revision(res / "pw-browsers", "1", true);
    // The folder now holds a complete revision, so only the false flag keeps it from being used.
    EXPECT_FALSE(_resolve_pw_browsers_path(res.path(), false).carried);
}

TEST(BrowserInstall, AnswersWithoutDownloading) {
    TempDir dir;
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", dir.path().string());
    {
        // With an empty folder and no system fallback there is nothing to find, which forces the
        // failure answer.
        ScopedEnv off("LT_NO_SYSTEM_BROWSER", "1");
        InstallResult r = install_browser();
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("chromium-headless-shell"), std::string::npos);
        lt::Json j = r.to_json();
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(j.contains("log"));
    }
    // Once a usable revision is in the folder, the same call succeeds.
    add_revision(dir.path(), "5", true);
    InstallResult r = install_browser();
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.to_json().contains("error"));
}
