// Rules of the application window that need no display: geometry kept in
// the settings, dialog filters, what a drop may record, the page's calls.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include "app/api.h"
#include "support/testing.h"

using lt::Json;
using namespace lt::app;

namespace {

// Width and height must both be above 200 to be reused; otherwise the window opens maximized with
// 1400 x 900 as its size. The position is a pair: if x or y is -1, null or not a number, both
// become -1.
TEST(WindowGeometry, ReuseOnlyAboveTwoHundredAndPositionOnlyWhenBothSet) {
    struct Case {
        const char* what;
        Json window;
        int w, h, x, y;
        bool maximized;
    } cases[] = {
        {"remembered with position", {{"width", 1300}, {"height", 850}, {"x", 40}, {"y", 30}}, 1300, 850, 40, 30, false},
        {"x unknown", {{"width", 1300}, {"height", 850}, {"x", -1}, {"y", 30}}, 1300, 850, -1, -1, false},
        {"y null", {{"width", 1300}, {"height", 850}, {"x", 10}, {"y", nullptr}}, 1300, 850, -1, -1, false},
        {"exactly 200 x 200", {{"width", 200}, {"height", 200}, {"x", 5}, {"y", 5}}, 1400, 900, -1, -1, true},
        {"201 x 201", {{"width", 201}, {"height", 201}}, 201, 201, -1, -1, false},
        {"nothing stored", Json::object(), 1400, 900, -1, -1, true},
        {"text and fractions", {{"width", "1280"}, {"height", 720.9}, {"x", "links"}, {"y", 3}}, 1280, 720, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool maximized = false;
        // Stored values are read leniently, as the last case shows: the text "1280" counts as 1280
        // and 720.9 is cut to 720, while "links" is no number and so costs the position, although
        // y is a usable 3.
        auto g = opening_geometry(read_start_geometry(Json{{"window", c.window}}), &maximized);
        EXPECT_EQ(g.width, c.w);
        EXPECT_EQ(g.height, c.h);
        EXPECT_EQ(g.x, c.x);
        EXPECT_EQ(g.y, c.y);
        EXPECT_EQ(maximized, c.maximized);
    }
}

TEST(WindowGeometry, SavedFromTheWindowWithStartValuesForGaps) {
    // Four different start values, so that a gap filled from the wrong member shows up in the
    // comparison.
    StartGeometry start{1000, 700, 12, 34};
    struct Case {
        const char* what;
        lt::platform::WindowGeometry reported;
        std::optional<lt::platform::WindowGeometry> saved;
    } cases[] = {
        {"as reported", {1500, 950, 3, 4}, lt::platform::WindowGeometry{1500, 950, 3, 4}},
        {"200 x 200 is still saved", {200, 200, 0, 0}, lt::platform::WindowGeometry{200, 200, 0, 0}},
        {"too narrow", {199, 900, 0, 0}, std::nullopt},
        {"size unknown", {0, -1, 7, 8}, lt::platform::WindowGeometry{1000, 700, 7, 8}},
        {"nothing reported", {-1, -1, -1, -1}, lt::platform::WindowGeometry{1000, 700, 12, 34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A size of 0 or below counts as unknown and is taken from the start values: {0, -1, 7, 8}
        // is saved as 1000 x 700 at 7, 8. A position of 0 is a real one and stays. A known size
        // under 200, such as 199 x 900, saves nothing at all, rather than being filled up.
        auto s = geometry_to_save(c.reported, start);
        // Stops the test if just one side has a value, so after the next line both can be
        // dereferenced.
        ASSERT_EQ(s.has_value(), c.saved.has_value());
        if (!s) continue;
        EXPECT_EQ(s->width, c.saved->width);
        EXPECT_EQ(s->height, c.saved->height);
        EXPECT_EQ(s->x, c.saved->x);
        EXPECT_EQ(s->y, c.saved->y);
    }
}

TEST(DialogFilters, PatternsMatchAnyLetterCase) {
    DialogRequest req;
    // Five texts give three filters. The one without parentheses and the one with empty ones name
    // no pattern and are dropped. In the last text the pattern with the stray bracket goes, but
    // its neighbour *.gpx keeps the filter alive.
    req.file_types = {"Bilder (*.jpg; *.JPEG;*.png)", "Alle Dateien (*.*)", "ohne Klammern", "Leer ()",
                      "Seltsam (*.g[px;*.gpx)"};
    auto d = file_dialog_for(req);
    ASSERT_EQ(d.filters.size(), 3u);
    EXPECT_EQ(d.filters[0].name, "Bilder (*.jpg; *.JPEG;*.png)");
    // Each letter becomes a bracket pair of its two cases, so *.JPEG in the text also finds .jpeg
    // and .Jpeg. The visible name above stays as it was written.
    EXPECT_EQ(d.filters[0].patterns,
              (std::vector<std::string>{"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[pP][nN][gG]"}));
    // The pattern *.* asks for a dot in the name; turned into *, it also shows files without an
    // ending.
    EXPECT_EQ(d.filters[1].patterns, std::vector<std::string>{"*"});
    EXPECT_EQ(d.filters[2].patterns, std::vector<std::string>{"*.[gG][pP][xX]"});
    EXPECT_EQ(d.kind, lt::platform::FileDialog::Kind::open);

    // Extensions alone (no filter texts) still make a filter.
    DialogRequest only_ext;
    only_ext.kind = DialogKind::save;
    only_ext.extensions = {"gpx", "kml"};
    only_ext.default_name = "tour.gpx";
    only_ext.default_dir = "/tmp";
    auto s = file_dialog_for(only_ext);
    ASSERT_EQ(s.filters.size(), 1u);
    // With no filter text to take a name from, the name is put together from the extensions.
    EXPECT_EQ(s.filters[0].name, "Dateien (*.gpx;*.kml)");
    EXPECT_EQ(s.kind, lt::platform::FileDialog::Kind::save);
    EXPECT_EQ(s.current_name, "tour.gpx");
    EXPECT_EQ(s.current_folder, "/tmp");

    // Neither filter texts nor extensions: the list stays empty instead of holding a filter
    // without patterns.
    EXPECT_TRUE(file_dialog_for(DialogRequest{}).filters.empty());
}

// Titles and the names the program gives filters come from the language
// file of the interface language; German without one, as before.
TEST(DialogTexts, FollowTheInterfaceLanguage) {
    // Reads the language files from the source tree instead of texts made up here, so a title that
    // goes missing or changes there fails this test.
    const Json en = lt::Json::parse(lt::testing::read_text(lt::testing::source_dir() / "resources/i18n/en.json"));
    const Json de = lt::Json::parse(lt::testing::read_text(lt::testing::source_dir() / "resources/i18n/de.json"));
    struct Case {
        DialogKind kind;
        bool multiple;
        const char *en, *de;
    };
    // The flag for several files changes the title of the open dialog: "Open file" becomes "Open
    // files".
    for (const Case& c : std::vector<Case>{{DialogKind::open, false, "Open file", "Datei öffnen"},
                                           {DialogKind::open, true, "Open files", "Dateien öffnen"},
                                           {DialogKind::folder, false, "Choose folder", "Ordner auswählen"},
                                           {DialogKind::save, false, "Save as", "Speichern unter"}}) {
        DialogRequest req;
        req.kind = c.kind;
        req.multiple = c.multiple;
        EXPECT_EQ(file_dialog_for(req, en).title, c.en);
        EXPECT_EQ(file_dialog_for(req, de).title, c.de);
        EXPECT_EQ(file_dialog_for(req).title, c.de);
    }
    DialogRequest req;
    req.file_types = {"Bilder (*.jpg;*.png)", "GPX (*.gpx)"};
    // Extensions are set beside the filter texts on purpose: the texts come first, and the
    // extensions count once the texts are cleared further down.
    req.extensions = {"gpx"};
    // The word before the parentheses is translated and the patterns stay. "GPX" reads the same in
    // English, so it comes through unchanged.
    EXPECT_EQ(file_dialog_for(req, en).filters[0].name, "Images (*.jpg;*.png)");
    EXPECT_EQ(file_dialog_for(req, en).filters[1].name, "GPX (*.gpx)");
    EXPECT_EQ(file_dialog_for(req, de).filters[0].name, "Bilder (*.jpg;*.png)");
    req.file_types.clear();
    EXPECT_EQ(file_dialog_for(req, en).filters[0].name, "Files (*.gpx)");
    EXPECT_EQ(file_dialog_for(req, de).filters[0].name, "Dateien (*.gpx)");
}

// Two of the seven files pass. A line break, a tab and the delete character (0x7f) in the name are
// refused, and so is an empty path. In the last entry the name is fine but a folder on the way
// holds a carriage return, so the whole path counts, not just the name.
TEST(DropRecord, NamesWithControlCharactersAreRefused) {
    std::vector<lt::platform::DroppedFile> files = {
        {"track.gpx", "/data/track.gpx"},
        {"zeile\numbruch.gpx", "/data/zeile\numbruch.gpx"},
        {"tab\t.jpg", "/data/tab\t.jpg"},
        {"del\x7f.jpg", "/data/del\x7f.jpg"},
        {"Grüße.JPG", "/data/ä/Grüße.JPG"},
        {"leer.gpx", ""},
        {"x.gpx", "/data/a\rb/x.gpx"},
    };
    auto entries = acceptable_drop_entries(files);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "/data/track.gpx");
    // Letters outside ASCII are no control characters: the UTF-8 bytes of the umlauts, all above
    // 0x7f, must pass in the name and in the folder.
    EXPECT_EQ(entries[1].name, "Grüße.JPG");
}

// Closing asks first only while work would be lost: a render or a photo
// write; the texts come from the language, the app's name put in.
TEST(CloseQuestion, AskedWhileARenderOrAWriteRuns) {
    // A small table made up here, so the checks don't depend on the wording in the shipped
    // language files.
    const Json en = {{"quit.title", "Quit {app}?"}, {"quit.render", "render runs"}, {"quit.write", "write runs"},
                     {"quit.quit", "_Quit"}, {"quit.cancel", "_Keep"}};
    // Nothing would be lost, so there is no question and the window can close directly.
    EXPECT_FALSE(close_question(false, false, en));
    struct Case {
        bool rendering, writing;
        std::string text;
    } cases[] = {
        {true, false, "render runs"},
        {false, true, "write runs"},
        {true, true, "render runs\n\nwrite runs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // When both run, both texts appear, the render first, with an empty line between them.
        auto q = close_question(c.rendering, c.writing, en);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->title, "Quit Lumotrek Studio?");
        EXPECT_EQ(q->text, c.text);
        EXPECT_EQ(q->quit, "_Quit");
        EXPECT_EQ(q->cancel, "_Keep");
    }
    // Without the language's texts, the built-in German ones.
    auto q = close_question(false, true, Json::object());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->title, "Lumotrek Studio beenden?");
    EXPECT_EQ(q->cancel, "_Weiterarbeiten");
}

TEST(PageCalls, OnlyPageMethodsAndFailuresAsOkFalse) {
    Api api;
    // This set is the gate for what the page may call, and it is passed to each call below.
    auto allowed = page_methods();
    EXPECT_TRUE(allowed.count("settings_get"));
    EXPECT_FALSE(allowed.count("set_window"));
    // A leading underscore keeps a method off the list.
    for (const auto& m : allowed) EXPECT_NE(m[0], '_') << m;

    // A method that is not on the list gets the same answer as one that doesn't exist, in the
    // usual form with ok and error.
    EXPECT_EQ(lt::testing::german_answer(Json::parse(answer_page_call(api, allowed, "set_window", "[]"))),
              (Json{{"ok", false}, {"error", "Unbekannte Methode: set_window"}}));
    // Arguments that can't be parsed come back as an answer with ok false; no exception reaches
    // the caller.
    EXPECT_EQ(Json::parse(answer_page_call(api, allowed, "get_paths", "not json"))["ok"], false);
    Json paths = Json::parse(answer_page_call(api, allowed, "get_paths", "[]"));
    EXPECT_TRUE(paths.contains("drops")) << paths.dump();
}

}  // namespace
