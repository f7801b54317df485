// The real studio page in the real desktop window (on a virtual X display):
// its modules start from the prepared file copy, its own code calls the
// bridge, and the route preview's render page comes up inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/api.h"
#include "app/startup.h"
#include "app/startup_internal.h"
#include "app/main_window.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/i18n/i18n.h"
#include "support/gui_testing.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::page_eval;

namespace {

// Polls `probe` (a page function body) until it answers `want`.
bool page_reaches(lt::platform::Window& w, const std::string& probe, const Json& want, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (page_eval(w, probe, std::chrono::seconds(10)) == want) return true;
        } catch (const std::exception&) {
        }
        lt::testing::pump_for(std::chrono::milliseconds(200));
    }
    return false;
}

TEST(StudioWindow, ThePageRunsAndTalksToTheBridge) {
    LT_REQUIRE_GUI();
    const fs::path resources = lt::testing::source_dir() / "resources";
    lt::i18n::set_i18n_dir(resources / "i18n");
    lt::app::create_startup_folders(lt::app::app_paths());
    // No network in tests: the page would ask for releases at start.
    Json settings = lt::app::load_settings();
    settings["language"] = "en";
    settings["update_check_enabled"] = false;
    settings["window"] = Json{{"width", 1100}, {"height", 720}, {"x", 0}, {"y", 0}};
    lt::app::save_settings(settings);

    const fs::path page = lt::app::_prepare_html_with_cache_busting(resources / "ui", resources / "modules");
    lt::app::Api api;
    {
        lt::platform::Window w(lt::app::main_window_options(api, page, settings));
        w.show();
        lt::testing::wait_for_page(w);
        ASSERT_TRUE(page_reaches(w, "return !document.getElementById('app').classList.contains('is-booting');", true,
                                 std::chrono::seconds(30)))
            << "the page's modules did not start";
        EXPECT_EQ(page_eval(w, "return [...document.querySelectorAll('#module-tabs [role=tab]')].map(t => t.textContent);"),
                  (Json{"Route video", "Tour map", "Elevation video", "Geotagger", "GPX inspector", "Route builder"}));

        // The page's own button loads the sample through the bridge.
        page_eval(w, "document.getElementById('btn-sample').click(); return true;");
        EXPECT_TRUE(page_reaches(w, "const e = document.getElementById('track-name'); return e ? e.textContent : '';",
                                 "Rundtour Hochalm", std::chrono::seconds(30)));
        EXPECT_EQ(page_eval(w, "return (await window.lumotrek.api.settings_get()).last_gpx_path.endsWith('mountain_loop.gpx');"),
                  true);
        // The render page runs inside the window's page, with the local map
        // library from its file URL.
        EXPECT_TRUE(page_reaches(w,
                                 "const f = document.querySelector('#module-animator iframe.preview-frame:not(.loading)');"
                                 "return !!(f && f.contentWindow.isReady && f.contentWindow.isReady());",
                                 true, std::chrono::seconds(90)))
            << "the route preview did not become ready";
    }
    std::error_code ec;
    fs::remove(page, ec);
}

}  // namespace
