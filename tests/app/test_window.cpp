// The application window on a real X display: the bridge object with the
// real methods, menus activated through GTK, native dialogs behind the
// bridge's dialog seam, drops, and closing the running program.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/api.h"
#include "app/desktop.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "core/i18n/i18n.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/gui_testing.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::platform::Window;
using lt::testing::page_eval;
using lt::testing::TempDir;

namespace {

class AppWindow : public ::testing::Test {
protected:
    void SetUp() override {
        LT_REQUIRE_GUI();
        lt::i18n::set_i18n_dir(lt::testing::source_dir() / "resources" / "i18n");
    }
    void TearDown() override {
        lt::app::uninstall_dialogs();
        lt::app::take_drop_entries();
    }

    std::unique_ptr<Window> open(const std::string& body, const std::string& language = "en") {
        fs::path page = dir / "index.html";
        lt::testing::write_text(page, "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" + body +
                                          "</body></html>");
        Json settings = lt::app::load_settings();
        settings["language"] = language;
        settings["window"] = Json{{"width", 1100}, {"height", 760}, {"x", 0}, {"y", 0}};
        auto w = std::make_unique<Window>(lt::app::main_window_options(api, page, settings));
        w->show();
        lt::testing::wait_for_page(*w);
        return w;
    }

    Api api;
    TempDir dir;
};

TEST_F(AppWindow, PageCallsThreeBridgeMethodsAtOnce) {
    auto w = open("");
    Json r = page_eval(*w, "const a = window.lumotrek.api;"
                           "return await Promise.all([a.get_paths(), a.i18n_get_strings(), a.settings_set(42),"
                           "  a.no_such_method ? 1 : 0, typeof a.set_window]);");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_TRUE(r[0].contains("renders")) << r[0].dump();
    EXPECT_EQ(r[1]["strings"]["menu.file"], "File");
    // The page's engine may hand an object's keys back in any order.
    EXPECT_EQ(nlohmann::json(r[2]), (nlohmann::json{{"ok", false}, {"error", "Einstellungen: Patch muss ein Objekt sein"}}));
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[4], "undefined");  // start-up's own method is not the page's
    EXPECT_TRUE(api.native_drop_ready);
}

TEST_F(AppWindow, MenuItemsCallTheirPageFunctions) {
    auto w = open(
        "<script>window.calls = []; window.errors = [];"
        "window.addEventListener('error', e => errors.push(String(e.message)));"
        "for (const n of ['pickGpx', 'exportCurrentGpx', 'exportCurrent', 'exportCurrentCsv', 'openSettingsModal',"
        "  'openMapboxHelpModal', 'openBugReportModal', 'openAboutModal'])"
        "  window[n] = (...a) => calls.push([n, ...a]);</script>",
        "de");
    struct Case {
        const char* label;
        Json call;
    } cases[] = {
        {"Track öffnen…", {"pickGpx"}},
        {"Als GPX exportieren…", {"exportCurrentGpx"}},
        {"Als KML exportieren…", {"exportCurrent", "kml"}},
        {"Als KMZ exportieren…", {"exportCurrent", "kmz"}},
        {"Als TCX exportieren…", {"exportCurrent", "tcx"}},
        {"Als GeoJSON exportieren…", {"exportCurrent", "geojson"}},
        {"Als CSV exportieren…", {"exportCurrentCsv"}},
        {"Settings…", {"openSettingsModal"}},
        {"Mapbox Token Help", {"openMapboxHelpModal"}},
        {"Feedback / Fehler melden…", {"openBugReportModal", "Feedback (Menü)"}},
        {"Entwicklung unterstützen ☕", {"openAboutModal"}},
        {"About Lumotrek Studio", {"openAboutModal"}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(lt::testing::activate_menu_item(c.label));
        ++n;
        Json calls;
        lt::platform::pump_until(
            [&] {
                calls = page_eval(*w, "return calls;");
                return calls.size() >= n;
            },
            std::chrono::seconds(5));
        ASSERT_EQ(calls.size(), n);
        EXPECT_EQ(calls.back(), c.call);
    }
    // Without the page function the item does nothing, and fails nowhere.
    page_eval(*w, "delete window.pickGpx; return true;");
    ASSERT_TRUE(lt::testing::activate_menu_item("Track öffnen…"));
    lt::testing::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(page_eval(*w, "return [calls.length, errors];"), (Json{n, Json::array()}));
}

TEST_F(AppWindow, SaveDialogOfThePageIsNativeAndCanBeCancelledOrAnswered) {
    auto w = open("");
    lt::app::install_dialogs(*w);
    const std::string call = "return await window.lumotrek.api.pick_save_path('tour.gpx', " +
                             Json(dir.path().string()).dump() + ", ['GPX (*.gpx)', 'Alle Dateien (*.*)']);";

    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "answered" : "cancelled");
        // Shared with the callback, which may outlive a failed assertion.
        auto answer = std::make_shared<std::optional<std::string>>();
        w->run_script(call, [answer](bool ok, const std::string& text) { *answer = ok ? text : "failed: " + text; });
        GtkFileChooserDialog* dlg = lt::testing::wait_for_file_dialog();
        ASSERT_NE(dlg, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
        EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SAVE);
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dlg)), lt::testing::find_window("Lumotrek Studio"));
        char* name = gtk_file_chooser_get_current_name(fc);
        EXPECT_STREQ(name, "tour.gpx");
        g_free(name);
        // The filter matches the extension in any letter case.
        GtkFileFilter* filter = gtk_file_chooser_get_filter(fc);
        ASSERT_NE(filter, nullptr);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "GPX (*.gpx)");
        for (auto [file, match] : {std::pair{"a.gpx", true}, {"B.GPX", true}, {"c.Gpx", true}, {"d.gpx.txt", false}}) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = file;
            EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, match) << file;
        }
        // As the user would: the button; the chooser checks the name first.
        lt::testing::pump_for(std::chrono::milliseconds(300));
        gtk_button_clicked(GTK_BUTTON(
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL)));
        ASSERT_TRUE(lt::platform::pump_until([&] { return answer->has_value(); }, std::chrono::seconds(10)));
        EXPECT_EQ(**answer, Json(accept ? (dir / "tour.gpx").string() : "").dump());
    }
}

TEST_F(AppWindow, DroppedFilesFillTheDropRecord) {
    auto w = open("<script>window.drops = 0; window.accept = true;"
                  "document.addEventListener('dragover', e => { if (accept) e.preventDefault(); });"
                  "document.addEventListener('drop', e => { drops++; e.preventDefault();"
                  "  window.lumotrek.api.consume_drop_paths().then(r => { window.consumed = r; }); });</script>"
                  "<div style='height: 600px'>drop here</div>");
    lt::testing::write_text(dir / "a b.gpx", "x");
    fs::create_directories(dir / "ä");
    lt::testing::write_text(dir / "ä" / "Foto.JPG", "y");
    const std::string page = w->current_uri();
    GtkWidget* view = lt::testing::find_widget(GTK_WIDGET(lt::testing::find_window("Lumotrek Studio")), "WebKitWebView");
    ASSERT_NE(view, nullptr);

    lt::testing::drag_files_onto(view, {dir / "a b.gpx", dir / "ä" / "Foto.JPG"});
    // The page's drop handler asks for the paths at once: the record is
    // complete before the page hears of the drop.
    Json consumed;
    lt::platform::pump_until(
        [&] {
            consumed = page_eval(*w, "return window.consumed || null;");
            return !consumed.is_null();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(consumed["ok"], true) << consumed.dump();
    EXPECT_EQ(consumed["count"], 2);
    EXPECT_EQ(consumed["paths"]["a b.gpx"], (dir / "a b.gpx").string());
    EXPECT_EQ(consumed["paths"]["Foto.JPG"], (dir / "ä" / "Foto.JPG").string());
    EXPECT_EQ(page_eval(*w, "return drops;"), 1);
    EXPECT_TRUE(lt::app::take_drop_entries().empty());

    // A page that does not take the drop gets no drop event; the paths are
    // recorded all the same and the view stays on its page.
    page_eval(*w, "accept = false; return true;");
    lt::testing::drag_files_onto(view, {dir / "a b.gpx"});
    std::vector<lt::app::DropEntry> entries = lt::app::take_drop_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, (dir / "a b.gpx").string());
    EXPECT_EQ(w->current_uri(), page);
    EXPECT_EQ(page_eval(*w, "return drops;"), 1);
}

// --- the running program ---

bool file_has(const fs::path& p, const std::string& text) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return false;
    return lt::testing::read_text(p).find(text) != std::string::npos;
}

TEST(MainWindowProgram, ClosingSavesGeometryAndEndsWhileARenderRuns) {
    LT_REQUIRE_GUI();
    // The program takes its resources from beside itself: a copy with a page
    // that starts a long render at once.
    TempDir app, home, tmp;
    fs::copy_file(lt::testing::binary_dir() / "lumotrek", app / "lumotrek");
    fs::create_directories(app / "resources" / "ui");
    fs::copy(lt::testing::source_dir() / "resources" / "i18n", app / "resources" / "i18n",
             fs::copy_options::recursive);
    Json req = {{"gpx_path", lt::testing::sample_track().string()},
                {"map_style", "offline"},
                {"width", 320},
                {"height", 180},
                {"fps", 10},
                {"duration_s", 300},
                {"output_path", (home / "out.mp4").string()}};
    lt::testing::write_text(app / "resources" / "ui" / "index.html",
                            "<!DOCTYPE html><html><body><script>window.lumotrek.api.animator_start_render(" +
                                req.dump() + ");</script></body></html>");
    fs::path support = home / "data" / "Lumotrek Studio";
    fs::create_directories(support);
    // 200 × 200 is stored, but too small to be used again: the window opens
    // at its default size.
    lt::testing::write_text(support / "settings.json",
                            R"({"window": {"width": 200, "height": 200, "x": 5, "y": 5}})");

    lt::platform::SpawnOptions opts;
    opts.argv = {(app / "lumotrek").string()};
    opts.quiet = true;
    opts.env_set = {{"HOME", home.path().string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CACHE_HOME", (home / "cache").string()},
                    {"TMPDIR", tmp.path().string()}};
    lt::platform::Process proc = lt::platform::Process::spawn(opts);

    const fs::path log = support / "logs" / "app.log";
    bool rendering = lt::platform::pump_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (proc.try_wait()) return true;
            if (!file_has(log, "Render gestartet")) return false;
            std::string text = lt::testing::read_text(log);
            return text.find("%]", text.find("Render gestartet")) != std::string::npos;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(rendering) << (file_has(log, "") ? lt::testing::read_text(log) : "no log");
    ASSERT_FALSE(proc.try_wait()) << lt::testing::read_text(log);

    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(lt::testing::x_request_close("Lumotrek Studio", std::chrono::seconds(10)));
    std::optional<int> code = proc.wait_for(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_LT(seconds, 2.0);
    EXPECT_GT(seconds, 0.7);  // the forced exit waits its 0.8 s

    Json settings = Json::parse(lt::testing::read_text(support / "settings.json"));
    EXPECT_EQ(settings["window"]["width"], 1400);
    EXPECT_EQ(settings["window"]["height"], 900);
    std::string text = lt::testing::read_text(log);
    for (const char* line : {"Window closing → stoppe Background-Worker", "Fenster-Geometrie gespeichert: 1400×900",
                             "Force-Exit nach Window-Close"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The prepared page went with the window.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(lt::starts_with(e.path().filename().string(), "lumotrek_studio_")) << e.path();
}

}  // namespace
