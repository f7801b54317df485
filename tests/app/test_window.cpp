// The application window on a real X display: the bridge object with the
// real methods, menus activated through GTK, native dialogs behind the
// bridge's dialog seam, drops, and closing the running program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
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
        // The menu labels looked up in these tests come from the strings in the source tree, so
        // this has to be set before a window is built.
        lt::i18n::set_i18n_dir(lt::testing::source_dir() / "resources" / "i18n");
    }
    void TearDown() override {
        // The dialogs and the drop record live outside the fixture. By now the window of the test
        // body is destroyed, so dialogs installed for it must go, and paths left over from a drop
        // must not reach the next test.
        lt::app::uninstall_dialogs();
        lt::app::take_drop_entries();
    }

    // Writes the page, opens the window on it and returns once the page has loaded, so page_eval
    // can be used at once. The caller owns the window, and it has to go before the fixture does,
    // since it was built with the fixture's api.
    std::unique_ptr<Window> open(const std::string& body, const std::string& language = "en") {
        fs::path page = dir / "index.html";
        lt::testing::write_text(page, "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" + body +
                                          "</body></html>");
        // Language and geometry are changed in this copy only and handed to the window; nothing is
        // saved here. The fixed size and position keep a stored geometry from affecting the tests.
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
    // Promise.all keeps the order of its array whatever finishes first, and passes plain values
    // through, so r[0] to r[4] match the five entries. The last two are no calls: they look at
    // which names the bridge has.
    Json r = page_eval(*w, "const a = window.lumotrek.api;"
                           "return await Promise.all([a.get_paths(), a.i18n_get_strings(), a.settings_set(42),"
                           "  a.no_such_method ? 1 : 0, typeof a.set_window]);");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_TRUE(r[0].contains("renders")) << r[0].dump();
    EXPECT_EQ(r[1]["strings"]["menu.file"], "File");
    // The page's engine may hand an object's keys back in any order.
    nlohmann::json refused(r[2]);
    EXPECT_EQ(refused["error_id"], "frame.settings_patch_not_object");
    // The id was checked above and the arguments are left out of the comparison, so the rest can
    // be compared as a whole object. nlohmann::json sorts its keys, which makes their order
    // irrelevant.
    refused.erase("error_id");
    refused.erase("error_args");
    EXPECT_EQ(refused, (nlohmann::json{{"ok", false}, {"error", "Einstellungen: Patch muss ein Objekt sein"}}));
    // A name that does not exist is undefined in the page, not a stub that fails when called.
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[4], "undefined");  // start-up's own method is not the page's
    // Set while the window was opened; the test itself does not touch it.
    EXPECT_TRUE(api.native_drop_ready);
}

TEST_F(AppWindow, MenuItemsCallTheirPageFunctions) {
    // The page replaces its functions with recorders that store the name followed by the
    // arguments, for example ["exportCurrent", "kml"]. The error listener has to be there before
    // the first item is activated, because the last step relies on it.
    auto w = open(
        "<script>window.calls = []; window.errors = [];"
        "window.addEventListener('error', e => errors.push(String(e.message)));"
        "for (const n of ['pickGpx', 'exportCurrentGpx', 'exportCurrent', 'exportCurrentCsv', 'openSettingsModal',"
        "  'openMapboxHelpModal', 'openBugReportModal', 'openAboutModal'])"
        "  window[n] = (...a) => calls.push([n, ...a]);</script>",
        "de");
    // These are the labels of the German menu, where some entries are in English too. Two entries
    // lead to the same openAboutModal.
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
        // The page's list is never cleared, so after the n-th item it must hold exactly n calls. A
        // missing call runs into the timeout, and a doubled one fails the size check.
        ++n;
        Json calls;
        // The item reaches the page asynchronously, so the event loop has to run until the call
        // shows up. The list last read stays in calls for the checks below.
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
    // There is no event to wait for when nothing is meant to happen, so the page gets a fixed time
    // in which a wrong call or an error could appear.
    lt::testing::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(page_eval(*w, "return [calls.length, errors];"), (Json{n, Json::array()}));
}

TEST_F(AppWindow, SaveDialogOfThePageIsNativeAndCanBeCancelledOrAnswered) {
    auto w = open("");
    lt::app::install_dialogs(*w);
    // The directory goes through Json::dump, which turns it into a quoted and escaped string that
    // the script can contain whatever characters the path has.
    const std::string call = "return await window.lumotrek.api.pick_save_path('tour.gpx', " +
                             Json(dir.path().string()).dump() + ", ['GPX (*.gpx)', 'Alle Dateien (*.*)']);";

    // Both rounds use the same window, so this also shows that a cancelled dialog does not stand
    // in the way of the next one.
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "answered" : "cancelled");
        // Shared with the callback, which may outlive a failed assertion.
        auto answer = std::make_shared<std::optional<std::string>>();
        // The script waits for the dialog, so its result comes later through the callback. Until
        // then the optional is empty; a failed script leaves a text starting with "failed: ",
        // which the comparison at the end shows.
        w->run_script(call, [answer](bool ok, const std::string& text) { *answer = ok ? text : "failed: " + text; });
        GtkFileChooserDialog* dlg = lt::testing::wait_for_file_dialog();
        ASSERT_NE(dlg, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
        EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_SAVE);
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(fc));
        // The dialog belongs to the application window, so the window manager keeps it in front of
        // it.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dlg)), lt::testing::find_window("Lumotrek Studio"));
        char* name = gtk_file_chooser_get_current_name(fc);
        EXPECT_STREQ(name, "tour.gpx");
        // GTK returns a newly allocated string here, which the caller has to free.
        g_free(name);
        // The filter matches the extension in any letter case.
        GtkFileFilter* filter = gtk_file_chooser_get_filter(fc);
        ASSERT_NE(filter, nullptr);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "GPX (*.gpx)");
        for (auto [file, match] : {std::pair{"a.gpx", true}, {"B.GPX", true}, {"c.Gpx", true}, {"d.gpx.txt", false}}) {
            GtkFileFilterInfo info{};
            // Tells GTK which fields of the struct are filled in. A filter that needed another
            // field, such as the MIME type, could not match here.
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = file;
            EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, match) << file;
        }
        // As the user would: the button; the chooser checks the name first.
        lt::testing::pump_for(std::chrono::milliseconds(300));
        gtk_button_clicked(GTK_BUTTON(
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL)));
        // Clicking only starts the way back to the page. The event loop must run until the promise
        // is resolved and the callback has stored the text.
        ASSERT_TRUE(lt::platform::pump_until([&] { return answer->has_value(); }, std::chrono::seconds(10)));
        // The script's result arrives as JSON text, so the path is expected in quotes and a
        // cancelled dialog as a pair of quotes with nothing between.
        EXPECT_EQ(**answer, Json(accept ? (dir / "tour.gpx").string() : "").dump());
    }
}

TEST_F(AppWindow, DroppedFilesFillTheDropRecord) {
    // A page gets a drop event only if it cancels dragover, and the accept flag switches that on
    // and off. The drop handler also cancels the event, so the view does not open the file itself.
    auto w = open("<script>window.drops = 0; window.accept = true;"
                  "document.addEventListener('dragover', e => { if (accept) e.preventDefault(); });"
                  "document.addEventListener('drop', e => { drops++; e.preventDefault();"
                  "  window.lumotrek.api.consume_drop_paths().then(r => { window.consumed = r; }); });</script>"
                  "<div style='height: 600px'>drop here</div>");
    // The space and the umlaut must survive the way through the file URIs of the drag. The second
    // file lies in a folder of its own, yet the record is keyed by the bare file name.
    lt::testing::write_text(dir / "a b.gpx", "x");
    fs::create_directories(dir / "ä");
    lt::testing::write_text(dir / "ä" / "Foto.JPG", "y");
    // Kept for the end of the test: a view that treats a dropped file as a link would have left
    // this address.
    const std::string page = w->current_uri();
    GtkWidget* view = lt::testing::find_widget(GTK_WIDGET(lt::testing::find_window("Lumotrek Studio")), "WebKitWebView");
    ASSERT_NE(view, nullptr);

    lt::testing::drag_files_onto(view, {dir / "a b.gpx", dir / "ä" / "Foto.JPG"});
    // The page's drop handler asks for the paths at once: the record is
    // complete before the page hears of the drop.
    Json consumed;
    lt::platform::pump_until(
        [&] {
            // Until the promise is resolved window.consumed is undefined; "|| null" turns that
            // into a value the test can check for.
            consumed = page_eval(*w, "return window.consumed || null;");
            return !consumed.is_null();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(consumed["ok"], true) << consumed.dump();
    EXPECT_EQ(consumed["count"], 2);
    EXPECT_EQ(consumed["paths"]["a b.gpx"], (dir / "a b.gpx").string());
    EXPECT_EQ(consumed["paths"]["Foto.JPG"], (dir / "ä" / "Foto.JPG").string());
    EXPECT_EQ(page_eval(*w, "return drops;"), 1);
    // Reading the paths from the page empties the record, so the same drop cannot be taken twice.
    EXPECT_TRUE(lt::app::take_drop_entries().empty());

    // A page that does not take the drop gets no drop event; the paths are
    // recorded all the same and the view stays on its page.
    page_eval(*w, "accept = false; return true;");
    lt::testing::drag_files_onto(view, {dir / "a b.gpx"});
    // The page did not ask this time, so the entry is still there and is taken directly.
    std::vector<lt::app::DropEntry> entries = lt::app::take_drop_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, (dir / "a b.gpx").string());
    EXPECT_EQ(w->current_uri(), page);
    // Still the one drop from before; the second drag caused no event in the page.
    EXPECT_EQ(page_eval(*w, "return drops;"), 1);
}

// The menus' keys work while the page has the focus, and F10 opens the bar.
TEST_F(AppWindow, KeysOfTheMenusWorkFromThePage) {
    auto w = open("<script>window.calls = [];"
                  "for (const n of ['pickGpx', 'exportCurrentGpx', 'renderCurrent']) window[n] = () => calls.push(n);"
                  "</script><input id='field'>");
    // The focus is in a text field, the place where the page would be most likely to keep the keys
    // for itself.
    page_eval(*w, "document.getElementById('field').focus(); return true;");
    size_t n = 0;
    for (auto [keys, call] : {std::pair{"ctrl+o", "pickGpx"}, {"ctrl+e", "exportCurrentGpx"}, {"ctrl+r", "renderCurrent"}}) {
        SCOPED_TRACE(keys);
        // The keys go through the X server to the window with this title, so the whole way from
        // the keyboard to the page function is covered.
        ASSERT_TRUE(lt::testing::x_press_keys("Lumotrek Studio", keys));
        ++n;
        Json calls;
        lt::platform::pump_until(
            [&] {
                calls = page_eval(*w, "return calls;");
                return calls.size() >= n;
            },
            std::chrono::seconds(5));
        ASSERT_EQ(calls.size(), n);
        EXPECT_EQ(calls.back(), call);
    }
    // The keys are bound to their entries, shown beside the labels.
    GtkWidget* bar = lt::testing::find_widget(GTK_WIDGET(lt::testing::find_window("Lumotrek Studio")), "GtkMenuBar");
    ASSERT_NE(bar, nullptr);
    struct Shown {
        const char* label;
        guint key;
        GdkModifierType mods;
    } shown[] = {{"Quit", GDK_KEY_q, GDK_CONTROL_MASK}, {"Close Window", GDK_KEY_w, GDK_CONTROL_MASK},
                 {"Open Track…", GDK_KEY_o, GDK_CONTROL_MASK}, {"User Guide", GDK_KEY_F1, GdkModifierType(0)}};
    for (const auto& e : shown) {
        SCOPED_TRACE(e.label);
        GtkMenuItem* item = lt::testing::find_menu_item(e.label);
        ASSERT_NE(item, nullptr);
        // The key bound to the entry with the flag that shows it.
        guint key = 0;
        GdkModifierType mods{};
        // An entry can have more than one key bound to it, so the whole list is searched. The list
        // itself belongs to the caller and is freed below; the closures in it do not.
        GList* closures = gtk_widget_list_accel_closures(GTK_WIDGET(item));
        for (GList* l = closures; l; l = l->next) {
            auto* closure = static_cast<GClosure*>(l->data);
            // GTK has no direct way from a closure to its key, so the group is searched for the
            // entry with the same closure. The lambda captures nothing, since it has to be a plain
            // function pointer; the closure travels as the data argument.
            GtkAccelKey* k = gtk_accel_group_find(
                gtk_accel_group_from_accel_closure(closure),
                +[](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, closure);
            // Keys without the visible flag work but are not shown in the menu. If none is
            // visible, key stays 0 and the comparison below fails.
            if (k && (k->accel_flags & GTK_ACCEL_VISIBLE)) {
                key = k->accel_key;
                mods = k->accel_mods;
            }
        }
        g_list_free(closures);
        EXPECT_EQ(key, e.key);
        EXPECT_EQ(mods, e.mods);
    }
    // Checked before the key is pressed, so that a selected item afterwards can only come from
    // F10.
    EXPECT_EQ(gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar)), nullptr);
    ASSERT_TRUE(lt::testing::x_press_keys("Lumotrek Studio", "F10"));
    EXPECT_TRUE(lt::platform::pump_until(
        [&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar)) != nullptr; }, std::chrono::seconds(5)))
        << "F10 did not open the menu bar";
    // An open menu takes the keyboard, and the ctrl+w further down has to reach the window.
    gtk_menu_shell_cancel(GTK_MENU_SHELL(bar));

    // The page names what is open; the window shows it.
    page_eval(*w, "document.title = 'mountain_loop — Lumotrek Studio'; return true;");
    EXPECT_TRUE(lt::platform::pump_until(
        [&] {
            GtkWindow* top = lt::testing::find_window("mountain_loop — Lumotrek Studio");
            return top != nullptr;
        },
        std::chrono::seconds(5)));
    // Ctrl+W closes the window; with no job running nothing is asked.
    ASSERT_TRUE(lt::testing::x_press_keys("mountain_loop — Lumotrek Studio", "ctrl+w"));
    EXPECT_TRUE(lt::platform::pump_until([&] { return !w->is_open(); }, std::chrono::seconds(5)));
}

// --- the running program ---

bool file_has(const fs::path& p, const std::string& text) {
    // With the error code, exists() reports a failure as false instead of throwing. An empty text
    // is found in every readable file, so file_has(p, "") asks only whether the file is there.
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
    // 300 seconds at 10 frames per second make 3000 frames, so the render is still far from its
    // end when the window is closed. The small picture and the offline map keep the start quick.
    Json req = {{"gpx_path", lt::testing::sample_track().string()},
                {"map_style", "offline"},
                {"width", 320},
                {"height", 180},
                {"fps", 10},
                {"duration_s", 300},
                {"output_path", (home / "out.mp4").string()}};
    // The script runs while the page loads, so the render begins without any input from the test.
    lt::testing::write_text(app / "resources" / "ui" / "index.html",
                            "<!DOCTYPE html><html><body><script>window.lumotrek.api.animator_start_render(" +
                                req.dump() + ");</script></body></html>");
    fs::path support = home / "data" / "Lumotrek Studio";
    fs::create_directories(support);
    // 200 × 200 is stored, but too small to be used again: the window opens
    // at its default size.
    lt::testing::write_text(support / "settings.json",
                            R"({"language": "en", "window": {"width": 200, "height": 200, "x": 5, "y": 5}})");

    lt::platform::SpawnOptions opts;
    opts.argv = {(app / "lumotrek").string()};
    opts.quiet = true;
    // Settings, log and cache all go below the temporary home. TMPDIR gets a directory of its own,
    // so what is found there at the end comes from this program.
    opts.env_set = {{"HOME", home.path().string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CACHE_HOME", (home / "cache").string()},
                    {"TMPDIR", tmp.path().string()}};
    lt::platform::Process proc = lt::platform::Process::spawn(opts);

    const fs::path log = support / "logs" / "app.log";
    // The log is the only view into the other process. The wait also ends when the program has
    // exited, so that a crash does not cost the full 90 seconds; the second assertion below tells
    // the two apart.
    bool rendering = lt::platform::pump_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (proc.try_wait()) return true;
            if (!file_has(log, "Render gestartet")) return false;
            std::string text = lt::testing::read_text(log);
            // Searched from the start message onwards, so a "%]" earlier in the log does not
            // count. The first progress line after it shows that frames are really being made.
            return text.find("%]", text.find("Render gestartet")) != std::string::npos;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(rendering) << (file_has(log, "") ? lt::testing::read_text(log) : "no log");
    ASSERT_FALSE(proc.try_wait()) << lt::testing::read_text(log);

    // Closing during a render asks first; the answer is to quit.
    ASSERT_TRUE(lt::testing::x_request_close("Lumotrek Studio", std::chrono::seconds(10)));
    ASSERT_TRUE(lt::testing::x_wait_for_window("Quit Lumotrek Studio?", std::chrono::seconds(10)));
    // Taken once the question is on the screen, so the time measured covers the key press and the
    // shutdown but not the wait for the dialog.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(lt::testing::x_press_keys("Quit Lumotrek Studio?", "alt+q"));
    std::optional<int> code = proc.wait_for(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // Together the two limits show that the program does not wait for the render, which would take
    // far longer, and that it does not skip its waiting time either.
    EXPECT_LT(seconds, 2.0);
    EXPECT_GT(seconds, 0.7);  // the forced exit waits its 0.8 s

    // Read after the process has ended, so the file is no longer being written. The default 1400 ×
    // 900 must have replaced the stored 200 × 200.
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

// A program started as the launcher starts it (`lumotrek FILE`), in a home
// of its own with a page that skips the release check.
class ProgramWindow : public ::testing::Test {
protected:
    // The settings have to be in place before start(), since the program reads them on its own.
    // The language decides the window titles and the question the tests wait for.
    void SetUp() override {
        LT_REQUIRE_GUI();
        fs::create_directories(support());
        lt::testing::write_text(support() / "settings.json",
                                R"({"language": "en", "update_check_enabled": false,
                                    "window": {"width": 1200, "height": 800, "x": 0, "y": 0}})");
    }
    fs::path support() const { return home / "data" / "Lumotrek Studio"; }
    fs::path log() const { return support() / "logs" / "app.log"; }
    // Entries of extra_env are written last and win over the defaults. A test has to fill it
    // before start(), because the environment is fixed when the process is spawned.
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = {{"HOME", home.path().string()},
                                                {"XDG_DATA_HOME", (home / "data").string()},
                                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                                {"TMPDIR", tmp.path().string()}};
        for (const auto& [k, v] : extra_env) e[k] = v;
        return e;
    }
    // Returns at once; the window comes later and has to be waited for. Two starts within one test
    // share the same home and so the same settings and log.
    lt::platform::Process start(const fs::path& file) {
        lt::platform::SpawnOptions opts;
        opts.argv = {(lt::testing::binary_dir() / "lumotrek").string(), file.string()};
        opts.quiet = true;
        opts.env_set = env();
        return lt::platform::Process::spawn(opts);
    }
    // Searches the whole log each time, so a line written before the call counts as well. The
    // pause keeps the file from being read without a break.
    bool log_has(const std::string& text, std::chrono::seconds within) {
        return lt::platform::pump_until(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return file_has(log(), text);
            },
            within);
    }
    // For the messages of failed checks: a log that was never created gives "no log" instead of an
    // error while reading.
    std::string log_text() { return file_has(log(), "") ? lt::testing::read_text(log()) : "no log"; }

    TempDir home, tmp;
    std::map<std::string, std::string> extra_env;
};

// Counts titles that end in the name, with or without a track in front. The question "Quit
// Lumotrek Studio?" ends in a question mark and is not counted.
size_t studio_windows() {
    size_t n = 0;
    for (const std::string& t : lt::testing::x_window_titles()) n += lt::ends_with(t, "Lumotrek Studio");
    return n;
}

TEST_F(ProgramWindow, OpensItsTrackAndTakesTheFileOfALaterStart) {
    lt::platform::Process first = start(lt::testing::sample_track());
    ASSERT_TRUE(lt::testing::x_wait_for_window("mountain_loop — Lumotrek Studio", std::chrono::seconds(90)))
        << log_text();
    // The page loaded the track and remembers it.
    EXPECT_TRUE(lt::platform::pump_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The program may not have written the file yet, or may be writing it just now.
            // Reading or parsing then throws, which only means to look again.
            try {
                return Json::parse(lt::testing::read_text(support() / "settings.json")).value("last_gpx_path", "") ==
                       lt::testing::sample_track().string();
            } catch (...) {
                return false;
            }
        },
        std::chrono::seconds(20)));

    // A second start hands its track to the open window and ends.
    const fs::path other = lt::testing::data_path("heightanim/hill.gpx");
    // The same environment as the first start, so that the second finds the running program.
    // run_capture waits for it to end: a second start that opened its own window would run into
    // the time limit.
    auto second = lt::platform::run_capture({(lt::testing::binary_dir() / "lumotrek").string(), other.string()},
                                            std::chrono::seconds(30), env());
    EXPECT_EQ(second.code, 0) << second.err;
    ASSERT_TRUE(lt::testing::x_wait_for_window("hill — Lumotrek Studio", std::chrono::seconds(30))) << log_text();
    // The track changed in the window that was already open; no other one was added.
    EXPECT_EQ(studio_windows(), 1u);
    EXPECT_NE(log_text().find("Weiterer Start: 1 Datei(en) übernommen"), std::string::npos);

    // Ctrl+Q with nothing running quits at once.
    ASSERT_TRUE(lt::testing::x_press_keys("hill — Lumotrek Studio", "ctrl+q"));
    std::optional<int> code = first.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << log_text();
    EXPECT_EQ(*code, 0);
}

// A folder of photos opens in the geotagger, which takes the photos in it.
TEST_F(ProgramWindow, AFolderOfPhotosOpensTheGeotagger) {
    // The space in the name checks that the path reaches the program and its settings in one
    // piece.
    const fs::path photos = home / "Fotos Juni";
    fs::create_directories(photos);
    lt::testing::write_text(photos / "IMG_0001.jpg", "not really a photo");
    lt::platform::Process proc = start(photos);
    ASSERT_TRUE(lt::testing::x_wait_for_window("Lumotrek Studio", std::chrono::seconds(90))) << log_text();
    // Declared outside the wait so that a failure can print the settings as they were last read.
    Json settings;
    EXPECT_TRUE(lt::platform::pump_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            try {
                settings = Json::parse(lt::testing::read_text(support() / "settings.json"));
            } catch (...) {
                return false;
            }
            // The order matters: only when "geotagger" is known to be there is value() called on
            // it. On a missing member it would throw, and this line lies outside the try.
            return settings.value("active_module", "") == "geotagger" && settings.contains("geotagger") &&
                   settings["geotagger"].value("last_photos_dir", "") == photos.string();
        },
        std::chrono::seconds(30)))
        << settings.dump() << "\n" << log_text();
    ASSERT_TRUE(lt::testing::x_press_keys("Lumotrek Studio", "ctrl+q"));
    std::optional<int> code = proc.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// Without a session bus every start opens its own window; quitting while a
// render runs asks first, and staying keeps the render going.
TEST_F(ProgramWindow, AsksBeforeQuittingWhileARenderRuns) {
    // The address names a socket that does not exist, so connecting to the bus fails. Removing the
    // variable would not be enough, as a default bus might still be found.
    extra_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp / "no-bus").string();
    lt::platform::Process proc = start(lt::testing::sample_track());
    const std::string title = "mountain_loop — Lumotrek Studio";
    ASSERT_TRUE(lt::testing::x_wait_for_window(title, std::chrono::seconds(90))) << log_text();
    EXPECT_NE(log_text().find("kein Session-Bus"), std::string::npos) << log_text();

    // Ctrl+R renders in the active module once its render button is ready.
    ASSERT_TRUE(lt::platform::pump_until(
        [&] {
            // A key press before the button is ready is lost, so it is repeated. Each round gives
            // the log three seconds to show the start before the key is sent again.
            lt::testing::x_press_keys(title, "ctrl+r");
            return log_has("Render gestartet", std::chrono::seconds(3));
        },
        std::chrono::seconds(60)))
        << log_text();

    const std::string question = "Quit Lumotrek Studio?";
    ASSERT_TRUE(lt::testing::x_press_keys(title, "ctrl+q"));
    ASSERT_TRUE(lt::testing::x_wait_for_window(question, std::chrono::seconds(10)));
    // Escape stands for staying. The title must then vanish from the list of windows, which shows
    // that the question was closed and not merely covered.
    ASSERT_TRUE(lt::testing::x_press_keys(question, "Escape"));
    EXPECT_TRUE(lt::platform::pump_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto titles = lt::testing::x_window_titles();
            return std::find(titles.begin(), titles.end(), question) == titles.end();
        },
        std::chrono::seconds(10)));
    // Gives a shutdown that was started by mistake the time to show itself, either by the process
    // ending or by the line in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(proc.try_wait()) << log_text();
    EXPECT_EQ(log_text().find("Window closing"), std::string::npos);

    // The window's close button asks too; this time the answer is to quit.
    ASSERT_TRUE(lt::testing::x_request_close(title, std::chrono::seconds(10)));
    ASSERT_TRUE(lt::testing::x_wait_for_window(question, std::chrono::seconds(10)));
    ASSERT_TRUE(lt::testing::x_press_keys(question, "alt+q"));
    std::optional<int> code = proc.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << log_text();
    EXPECT_EQ(*code, 0);
    // The line that was absent after Escape is now there: the shutdown begins only once quitting
    // is confirmed.
    EXPECT_NE(log_text().find("Window closing → stoppe Background-Worker"), std::string::npos);
}

}  // namespace
