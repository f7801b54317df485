// The page protocol's call builders and the compiled-in page scripts.
#include "core/pages/page_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/pages/page_scripts.h"
#include "support/testing.h"

namespace lt::pages {
namespace {

TEST(PageCalls, ArgumentsAsScriptText) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"no arguments", call(route::IS_READY), "window.isReady()"},
        {"shortest round trip", call(route::ADVANCE_FRAME, {3ul, 0.1, -10.0, 47.123456789012, 1e-7, 40}),
         "window.advanceFrame(3, 0.1, -10, 47.123456789012, 1e-07, 40)"},
        {"non-finite as 0", call(route::FAITHFUL_CAMERA, {std::numeric_limits<double>::quiet_NaN()}),
         "window.__camFaithful(0)"},
        {"truth values", call(route::ADVANCE_FRAME_MULTI, {0, 2ul, true, false}),
         "window.advanceFrameMulti(0, 2, true, false)"},
        // printf rounding of the binary value: 0.125 is exact, 1.0005 is
        // 1.000499999...
        {"fixed decimals", call(route::OVERLAY_TIMING, {Arg::fixed(0.125, 2), Arg::fixed(1.0005, 3)}),
         "window.__overlayTiming(0.12, 1.000)"},
        {"member of a page global", call(route::MAP_TRIGGER_REPAINT), "window.map.triggerRepaint()"},
        {"guarded", call_if_defined(route::SIGNS_FILTER, {-0.25}),
         "if (typeof window.__signsAnchorFilter === 'function') window.__signsAnchorFilter(-0.25);"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PageCalls, TextsCannotLeaveTheirArgument) {
    const std::string evil = "x\"); alert(1); (\"</script>";
    const std::string got = call(studio::OPEN_BUG_REPORT, {Arg::json(evil)});
    EXPECT_EQ(got.find("</script"), std::string::npos);
    EXPECT_EQ(got.rfind("window.openBugReportModal(\"", 0), 0u);
    // Back from the argument text, the value is the text as given.
    const std::string arg = got.substr(std::string("window.openBugReportModal(").size());
    EXPECT_EQ(Json::parse(arg.substr(0, arg.size() - 1)), evil);
    EXPECT_EQ(page_data_statement(Json{{"name", "</script><!--"}}),
              "window.LT_PAGE = {\"name\":\"\\u003c/script\\u003e\\u003c!--\"};");
}

// The program carries the scripts as they are in resources/pages, each one
// once: a stale or missing embed would render with yesterday's page.
TEST(PageScripts, EmbeddedAsTheFilesAre) {
    std::set<std::string> files;
    for (PageScript s : all_page_scripts()) {
        const std::string file(page_script_file(s));
        EXPECT_TRUE(files.insert(file).second) << file << " twice";
        const std::string on_disk = lt::testing::read_text(std::filesystem::path(LT_PAGES_SOURCE_DIR) / file);
        EXPECT_EQ(std::string(page_script(s)), on_disk) << file;
    }
    size_t on_disk = 0;
    for (const auto& e : std::filesystem::directory_iterator(LT_PAGES_SOURCE_DIR))
        if (e.path().extension() == ".js") ++on_disk;
    EXPECT_EQ(files.size(), on_disk) << "a page script that the program does not carry";
}

}  // namespace
}  // namespace lt::pages
