/*
 * Checks what Api reports about the Chromium headless shell, with an empty temporary folder as the
 * browser path in both tests. The first switches the system shell off and expects a missing
 * browser and a failed install; the second allows it and expects both calls to succeed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/api.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;

namespace {

using lt::testing::sample_track;
using lt::testing::ScopedEnv;

}  // namespace

TEST(ApiBrowser, CheckWithEmptyFolderReportsMissingBrowser) {
    lt::testing::TempDir dir;
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", dir.path().string());
    ScopedEnv off("LT_NO_SYSTEM_BROWSER", "1");
    Api api;
    Json r = api.call("playwright_check");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["browser_present"], false);
    EXPECT_EQ(r["browsers_path"], dir.path().string());
    EXPECT_EQ(r["error"], "Kein chromium_headless_shell in " + dir.path().string());

    Json inst = api.call("playwright_install_chromium");
    EXPECT_EQ(inst["ok"], false);
    EXPECT_NE(inst["error"].get<std::string>().find("chromium-headless-shell"), std::string::npos);
    EXPECT_TRUE(inst.contains("log"));
}

TEST(ApiBrowser, CheckFindsSystemHeadlessShell) {
    // Depends on the machine: without the shell at this path the checks below cannot hold, so the
    // test is skipped.
    if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no system headless shell";
    lt::testing::TempDir dir;
    ScopedEnv pw("PLAYWRIGHT_BROWSERS_PATH", dir.path().string());
    // No value here, where the test above sets "1", so the system shell may stand in for the empty
    // folder.
    ScopedEnv off("LT_NO_SYSTEM_BROWSER", std::nullopt);
    Api api;
    Json r = api.call("playwright_check");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["browser_present"], true);
    EXPECT_EQ(r["executable"], lt::platform::SYSTEM_HEADLESS_SHELL);
    EXPECT_EQ(r["version"], "system-chromium-headless-shell");
    EXPECT_EQ(api.call("playwright_install_chromium")["ok"], true);
}
