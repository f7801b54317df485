// Dialogs, drops and shell actions at the bridge: filter lists, dialogs with
// and without a window, the drop record, uploads that try to leave their
// folder, path queries, and what the desktop opener is handed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "app/api.h"
#include "app/desktop.h"
#include "app/file_dialogs.h"
#include "app/file_dialogs_internal.h"
#include "app/open_files.h"
#include "app/opener.h"
#include "app/paths.h"
#include "base/logger.h"
#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::app::DialogKind;
using lt::app::DialogRequest;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

using Strings = std::vector<std::string>;

// Fixture that points the app paths, opener program, dialog runner and drop record, all
// process-wide state, at test values. Each test gets its own temporary folder and its own Api.
// SetUp begins again from compute_app_paths(), so a test that changes a path, as the user guide
// test does with docs_dir, does not pass that change on to the next test here.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A function-local static runs its initialiser on the first SetUp of the process and not
        // again. The log therefore lives under test_home() and not in a test's own folder, which
        // changes from test to test.
        static bool once = [] {
            lt::logger::setup_logging(lt::testing::test_home() / "support");
            return true;
        }();
        (void)once;
        auto p = lt::app::compute_app_paths();
        p.app_support = dir / "support";
        p.drops_dir = p.app_support / "_drops";
        lt::app::set_app_paths(p);
        // A stand-in opener that writes its argument count and arguments,
        // one per line, for every start.
        record = dir / "opened.txt";
        opener = dir / "opener.sh";
        write_text(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record.string() + "'\n");
        // Without the execute bit the script could not be started and every hand-over would fail.
        fs::permissions(opener, fs::perms::owner_all);
        lt::app::set_opener_program(opener.string());
    }
    // Clears what a test left in process-wide state. A dialog runner may hold references to locals
    // of the finished test, and a drop that nobody consumed would otherwise show up in the next
    // test's record.
    void TearDown() override {
        lt::app::set_opener_program("");
        lt::app::set_dialog_runner({});
        lt::app::take_drop_entries();
    }
    // Goes through the bridge by method name with positional arguments, so the tests cover the
    // name lookup and the argument order as well as the result.
    Json call(const std::string& m, Json args = Json::array()) { return api.call(m, args); }

    // The argument vectors the opener got, in order.
    std::vector<Strings> opened() {
        // Reads the script's format back: a count line, then that many argument lines, so 1, /a,
        // 1, /b becomes {{/a}, {/b}}. No record file means the opener was never started and gives
        // an empty list. An argument with a line break would be taken for two lines, so this holds
        // for single-line arguments.
        std::vector<Strings> out;
        if (!fs::exists(record)) return out;
        std::istringstream in(read_text(record));
        std::string line;
        while (std::getline(in, line)) {
            Strings args;
            for (int n = std::stoi(line); n > 0 && std::getline(in, line); --n) args.push_back(line);
            out.push_back(args);
        }
        return out;
    }
    fs::path drops() const { return lt::app::app_paths().drops_dir; }

    TempDir dir;
    Api api;
    fs::path record, opener;
};

// Compares resolved paths, so links and ".." parts cannot hide where a file really is. The slash
// added to the folder keeps /x/drops2/f from counting as inside /x/drops; the folder itself does
// not count as inside either.
bool inside(const fs::path& p, const fs::path& folder) {
    std::string a = fs::weakly_canonical(p).string();
    std::string b = fs::weakly_canonical(folder).string() + "/";
    return lt::starts_with(a, b);
}

}  // namespace

// The cases fix these rules: only the first pair of brackets in an entry is read, its parts are
// split at semicolons, trimmed and lower-cased, and a part needs the leading "*." to count.
// Wildcards for all files add nothing, repeats are dropped, and entries that are unclosed or not
// strings are skipped. A bare string works like a list of one, and null gives no extensions.
TEST(ParseExtensions, ReadsTheShellFilterForm) {
    struct Case {
        Json filters;
        Strings exts;
    } cases[] = {
        {Json::array({"Bilder (*.jpg;*.JPEG)", "Alle (*.*)"}), {"jpg", "jpeg"}},
        {Json::array({"GPX (*.gpx)", "FIT (*.fit; *.GPX)"}), {"gpx", "fit"}},
        {Json::array({"Ohne Klammern *.png"}), {}},
        {Json::array({"Alle (*)", "leer ()", "Teile ( ; *. ;*.tar.gz)"}), {"tar.gz"}},
        {Json::array({"Zwei (*.a) (*.b)"}), {"a"}},
        {Json::array({"offen (*.a", 5, nullptr}), {}},
        {Json::array({"noext (png;.jpg;*jpg)"}), {}},
        {Json("PNG (*.png)"), {"png"}},
        {Json(nullptr), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::app::_parse_extensions(c.filters), c.exts) << c.filters.dump();
}

// With no dialog runner set, each method answers with its own kind of nothing: an empty list from
// pick_file and an empty string from pick_save_path. The page gets the same values when the user
// dismisses a dialog.
TEST_F(ShellTest, DialogsAnswerEmptyWithoutAWindow) {
    EXPECT_EQ(call("pick_file"), Json::array());
    EXPECT_EQ(call("pick_file", Json::array({"folder"})), Json::array());
    EXPECT_EQ(call("pick_save_path", Json::array({"a.gpx", "/tmp"})), "");
}

TEST_F(ShellTest, DialogsHandTheRightRequestToTheWindow) {
    std::vector<DialogRequest> asked;
    Strings answer;
    // The runner stands in for the window. It captures both locals by reference, so assigning to
    // answer scripts the next dialog and asked keeps every request. It must not run once the test
    // body has ended; TearDown replaces it.
    lt::app::set_dialog_runner([&](const DialogRequest& r) {
        asked.push_back(r);
        return answer;
    });
    Json filters = Json::array({"Tracks (*.gpx;*.FIT)", "Alle (*.*)"});

    answer = {"/a/one.gpx", "/b/two.fit"};
    EXPECT_EQ(call("pick_file", Json::array({"open", filters, true})), Json::array({"/a/one.gpx", "/b/two.fit"}));
    EXPECT_EQ(asked.back().kind, DialogKind::open);
    EXPECT_TRUE(asked.back().multiple);
    // Extensions are merged over all filter entries and lower-cased, and the entry for all files
    // adds none. The entries themselves reach the window unchanged in file_types.
    EXPECT_EQ(asked.back().extensions, Strings({"gpx", "fit"}));
    EXPECT_EQ(asked.back().file_types, Strings({"Tracks (*.gpx;*.FIT)", "Alle (*.*)"}));

    // A folder dialog ignores the filter and multiple selection.
    answer = {"/photos"};
    EXPECT_EQ(call("pick_file", Json::array({"folder", filters, true})), Json::array({"/photos"}));
    EXPECT_EQ(asked.back().kind, DialogKind::folder);
    EXPECT_FALSE(asked.back().multiple);
    EXPECT_TRUE(asked.back().extensions.empty());
    EXPECT_TRUE(asked.back().file_types.empty());

    call("pick_file", Json::array({"save", filters}));
    EXPECT_EQ(asked.back().kind, DialogKind::save);

    answer = {"/out/x.gpx", "/out/y.gpx"};
    // The arguments are name, folder and filters. A save dialog yields one path, so of the two
    // scripted paths only the first comes back, as a string and not a list.
    EXPECT_EQ(call("pick_save_path", Json::array({"x.gpx", "/out", Json::array({"GPX (*.gpx)"})})), "/out/x.gpx");
    EXPECT_EQ(asked.back().kind, DialogKind::save);
    EXPECT_EQ(asked.back().default_name, "x.gpx");
    EXPECT_EQ(asked.back().default_dir, "/out");
    EXPECT_EQ(asked.back().extensions, Strings({"gpx"}));

    answer = {};  // dismissed
    EXPECT_EQ(call("pick_save_path"), "");
    EXPECT_EQ(call("pick_file"), Json::array());
}

// Each entry pairs a shown name with a path. The answer maps names to paths, keyed by the path's
// own file name and also by the shown name where the two differ, so the page can look a file up by
// either.
TEST_F(ShellTest, ConsumeDropPathsTakesTheRecordOnce) {
    lt::app::record_drop({{"a.jpg", "/one/a.jpg"},
                          {"a.jpg", "/two/a.jpg"},
                          {"Shown Name.gpx", "/tracks/stored.gpx"},
                          {"", "/x/noname.fit"},
                          {"empty.txt", ""}});
    Json r = call("consume_drop_paths");
    EXPECT_EQ(r["ok"], true);
    // The count is that of the dropped entries, five, and not of the keys in the map, four.
    EXPECT_EQ(r["count"], 5);
    // The second a.jpg replaces the first. The stored.gpx entry yields two keys, the entry without
    // a name is found by its file name, and the entry without a path yields no key.
    EXPECT_EQ(r["paths"], Json({{"a.jpg", "/two/a.jpg"},
                                {"stored.gpx", "/tracks/stored.gpx"},
                                {"Shown Name.gpx", "/tracks/stored.gpx"},
                                {"noname.fit", "/x/noname.fit"}}));
    EXPECT_EQ(call("consume_drop_paths"), Json({{"ok", true}, {"paths", Json::object()}, {"count", 0}}));
}

// Files given to the window (its command line, later starts) wait until the
// page takes them: each path sorted by what it is, a later track in place
// of an earlier one, photos and folders added up once each.
TEST_F(ShellTest, OpenedFilesWaitForThePageSortedByKind) {
    fs::create_directories(dir / "Fotos 2024");
    for (const char* f : {"tour.gpx", "ride.FIT", "day.kmz", "IMG_1.JPG", "clip.mov", "notes.md", "gnss.txt"})
        write_text(dir / f, "x");
    const std::string fifo = (dir / "fifo").string();
    // A pipe exists but is neither a regular file nor a folder, so it must end up among the
    // ignored paths.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto at = [&](const char* name) { return (dir / name).string(); };

    // With nothing queued, the track is null and the lists are present but empty, so the page
    // finds the same keys in either case.
    EXPECT_EQ(call("consume_open_paths"),
              (Json{{"ok", true}, {"track", nullptr}, {"photos", Json::array()}, {"folders", Json::array()},
                    {"ignored", Json::array()}}));
    // Both calls come before the page asks, so their contents are merged. The later ride.FIT
    // replaces tour.gpx, and IMG_1.JPG is kept once although it is given twice. The ending counts
    // in either case of letters.
    lt::app::queue_open_paths({at("tour.gpx"), at("IMG_1.JPG"), at("Fotos 2024"), at("notes.md"), at("gone.gpx"), fifo});
    lt::app::queue_open_paths({at("ride.FIT"), at("IMG_1.JPG"), at("clip.mov")});
    Json r = call("consume_open_paths");
    EXPECT_EQ(r["track"], at("ride.FIT"));
    EXPECT_EQ(r["photos"], (Json{at("IMG_1.JPG"), at("clip.mov")}));
    EXPECT_EQ(r["folders"], (Json{at("Fotos 2024")}));
    // Three different reasons lead here: notes.md has an unsupported ending, gone.gpx has a track
    // ending but does not exist, and the pipe is no regular file.
    EXPECT_EQ(r["ignored"], (Json{at("notes.md"), at("gone.gpx"), fifo}));
    EXPECT_EQ(call("consume_open_paths")["track"], nullptr);  // taken once

    struct Case {
        const char* file;
        bool track;
    } kinds[] = {{"day.kmz", true}, {"gnss.txt", true}, {"ride.FIT", true}, {"clip.mov", false}};
    for (const auto& k : kinds) {
        // Calls the sorting directly, without the queue. Each of these files must land in exactly
        // one of the two groups: a .txt file counts as a track, and a video goes with the photos.
        auto req = lt::app::classify_open_paths({at(k.file)});
        EXPECT_EQ(req.track.empty(), !k.track) << k.file;
        EXPECT_EQ(req.photos.empty(), k.track) << k.file;
    }
}

// A session is a folder named by its id directly below the drop folder. It must exist as soon as
// the call returns, and two calls in a row must get different ids.
TEST_F(ShellTest, DropSessionsLiveInTheDropFolder) {
    Json a = call("drop_session_start");
    Json b = call("drop_session_start");
    ASSERT_EQ(a["ok"], true);
    EXPECT_TRUE(std::regex_match(a["session_id"].get<std::string>(), std::regex("[0-9a-f]{10}")));
    EXPECT_NE(a["session_id"], b["session_id"]);
    EXPECT_EQ(fs::path(a["dir"].get<std::string>()), drops() / a["session_id"].get<std::string>());
    EXPECT_TRUE(fs::is_directory(a["dir"].get<std::string>()));
}

// Names and sessions are treated differently. A name is cut down to its last part, with both slash
// and backslash as separators, and a generated name is used if nothing usable remains. A session
// is never repaired: if it is empty, "." or "..", or contains a separator, the call is refused. No
// case starts a session first, so saving must create the folder itself.
TEST_F(ShellTest, UploadsNeverLeaveTheirSessionFolder) {
    struct Case {
        std::string session;
        std::string name;
        std::string stored_as;  // "" = refused session; "*" = generated name
    } cases[] = {
        {"s1", "photo.jpg", "photo.jpg"},
        {"s1", "a/b/c.jpg", "c.jpg"},
        {"s1", "../../../evil.jpg", "evil.jpg"},
        {"s1", "/etc/passwd", "passwd"},
        {"s1", "..\\..\\win.jpg", "win.jpg"},
        {"s1", "", "*"},
        {"s1", "dir/", "*"},
        {"s1", "..", "*"},
        {"s1", ".", "*"},
        {"", "x.jpg", ""},
        {".", "x.jpg", ""},
        {"..", "x.jpg", ""},
        {"a/b", "x.jpg", ""},
        {"../s1", "x.jpg", ""},
        {"/tmp", "x.jpg", ""},
        {"a\\b", "x.jpg", ""},
        {"...", "x.jpg", "x.jpg"},  // an odd but harmless folder name
    };
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end. The byte 0xff is not valid UTF-8, so the content survives only if it is handled as raw
    // bytes.
    const std::string bytes("\x00\x01\xff binary", 10);
    for (const auto& c : cases) {
        for (bool text : {false, true}) {
            Json r = text ? call("drop_save_text_file", Json::array({c.session, c.name, "Rüböl"}))
                          : call("drop_save_file", Json::array({c.session, c.name, lt::base64_encode(bytes)}));
            std::string what = c.session + " | " + c.name + (text ? " (text)" : "");
            if (c.stored_as.empty()) {
                EXPECT_EQ(r["ok"], false) << what;
                EXPECT_EQ(r["error"], "Ungültige session_id") << what;
                EXPECT_TRUE(r.contains("trace")) << what;
                continue;
            }
            // Stops the test here on failure, since the checks below read the path from the
            // answer.
            ASSERT_EQ(r["ok"], true) << what << r.dump();
            fs::path p = r["path"].get<std::string>();
            // The file must sit directly in the session folder as spelled, and the next check asks
            // the same of the resolved path.
            EXPECT_EQ(p.parent_path(), drops() / c.session) << what;
            EXPECT_TRUE(inside(p, drops() / c.session)) << what;
            if (c.stored_as == "*") {
                // The generated name has eight hex digits, and only the text upload adds the .txt
                // ending.
                EXPECT_TRUE(std::regex_match(p.filename().string(),
                                             std::regex(text ? "unnamed_[0-9a-f]{8}\\.txt" : "unnamed_[0-9a-f]{8}")))
                    << what << " " << p;
            } else {
                EXPECT_EQ(p.filename(), c.stored_as) << what;
            }
            EXPECT_EQ(read_text(p), text ? "Rüböl" : bytes) << what;
            // Characters for text, bytes for files.
            EXPECT_EQ(r["size"], text ? 5 : 10) << what;
        }
    }
    // Nothing was written anywhere but below the drop folder.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        if (e.is_regular_file() && e.path() != record && e.path() != opener) {
            EXPECT_TRUE(inside(e.path(), drops())) << e.path();
        }
    }
}

// The second text is shorter than the first, so a file that was overwritten without being cut to
// length would still show the end of the old text.
TEST_F(ShellTest, UploadOverwritesAFileOfTheSameName) {
    call("drop_save_text_file", Json::array({"s", "n.txt", "erste Fassung, lang"}));
    Json r = call("drop_save_text_file", Json::array({"s", "n.txt", "zweite"}));
    EXPECT_EQ(read_text(r["path"].get<std::string>()), "zweite");
}

// Whole objects are compared, so an extra or absent key fails too. An empty path is answered
// without is_file and is_dir, while a missing path has both as false. A link is followed, so one
// whose target is gone counts as missing.
TEST_F(ShellTest, PathExistsTellsFilesFromFolders) {
    write_text(dir / "f.txt", "x");
    fs::create_directories(dir / "d");
    fs::create_symlink(dir / "gone", dir / "dangling");
    struct Case {
        std::string path;
        Json answer;
    } cases[] = {
        {"", Json({{"ok", true}, {"exists", false}})},
        {(dir / "f.txt").string(), Json({{"ok", true}, {"exists", true}, {"is_file", true}, {"is_dir", false}})},
        {(dir / "d").string(), Json({{"ok", true}, {"exists", true}, {"is_file", false}, {"is_dir", true}})},
        {(dir / "nope").string(), Json({{"ok", true}, {"exists", false}, {"is_file", false}, {"is_dir", false}})},
        {(dir / "dangling").string(), Json({{"ok", true}, {"exists", false}, {"is_file", false}, {"is_dir", false}})},
    };
    for (const auto& c : cases) EXPECT_EQ(call("path_exists", Json::array({c.path})), c.answer) << c.path;
}

// Only http, https and mailto pass. A leading blank or a line break anywhere refuses the address;
// it is not trimmed into a valid one. Accepted addresses must arrive unchanged as one argument,
// which the case with & and $( ) shows: no shell may expand it on the way.
TEST_F(ShellTest, LinksAreHandedOnOnlyForWebAndMail) {
    struct Case {
        std::string url;
        std::string error;  // "" = handed on
    } cases[] = {
        {"https://lumotrek.app/changelog", ""},
        {"http://example.org/a?b=1&c=$(reboot)", ""},
        {"mailto:support@lumotrek.app?subject=Bug%20Report&body=Hallo", ""},
        {"", "Leere URL"},
        {"file:///etc/passwd", "Ungültige URL"},
        {"javascript:alert(1)", "Ungültige URL"},
        {"/usr/bin/xterm", "Ungültige URL"},
        {"--help", "Ungültige URL"},
        {"ftp://example.org", "Ungültige URL"},
        {" https://lead.blank", "Ungültige URL"},
        {"https://a.example/\nsecond", "Ungültige URL"},
    };
    for (const char* method : {"open_url", "open_external_url"}) {
        // The opener script appends, so without this the second method would also see the starts
        // of the first.
        fs::remove(record);
        Strings handed;
        for (const auto& c : cases) {
            Json r = call(method, Json::array({c.url}));
            if (c.error.empty()) {
                EXPECT_EQ(r, Json({{"ok", true}})) << method << " " << c.url;
                handed.push_back(c.url);
            } else {
                EXPECT_EQ(r, Json({{"ok", false}, {"error", c.error}})) << method << " " << c.url;
            }
        }
        std::vector<Strings> expected;
        for (const auto& u : handed) expected.push_back({u});
        // Comparing the complete list also proves that the refused addresses started nothing.
        EXPECT_EQ(opened(), expected) << method;
    }
}

TEST_F(ShellTest, FilesAndFoldersAreHandedOnAsAbsolutePaths) {
    write_text(dir / "-rf", "x");
    write_text(dir / "clip.mp4", "x");
    fs::path old_cwd = fs::current_path();
    // The working folder belongs to the whole process. Only the two calls that need relative paths
    // run before it is put back, and no check that could leave the test early stands between.
    fs::current_path(dir.path());
    Json rel = call("open_path", Json::array({"-rf"}));
    Json reveal_rel = call("reveal_in_finder", Json::array({"sub/file.txt"}));
    fs::current_path(old_cwd);

    // The answer repeats the path as the page gave it, while the opener gets the absolute form.
    // That form matters for a name such as "-rf", which a program could otherwise read as an
    // option.
    EXPECT_EQ(rel, Json({{"ok", true}, {"path", "-rf"}}));
    EXPECT_EQ(reveal_rel, Json({{"ok", true}}));
    EXPECT_EQ(call("open_path", Json::array({(dir / "clip.mp4").string()}))["ok"], true);
    EXPECT_EQ(call("reveal_in_finder", Json::array({(dir / "clip.mp4").string()}))["ok"], true);
    EXPECT_EQ(call("reveal_log_in_finder")["ok"], true);

    Json missing = call("open_path", Json::array({(dir / "nope.mp4").string()}));
    EXPECT_EQ(lt::testing::german_answer(missing), Json({{"ok", false}, {"error", "Datei nicht gefunden: " + (dir / "nope.mp4").string()}}));
    // An empty path is refused, whereas sub/file.txt above was accepted although it does not
    // exist: revealing does not require the file to be there.
    EXPECT_EQ(call("reveal_in_finder", Json::array({""}))["ok"], false);

    const std::string d = fs::weakly_canonical(dir.path()).string();
    auto got = opened();
    // Five starts are expected: the two relative calls, the clip opened, the clip revealed and the
    // log revealed. The missing file and the empty path must add none. The indexes below rely on
    // this size.
    ASSERT_EQ(got.size(), 5u);
    // Both sides are resolved because the current folder may be reported with its links already
    // followed, which spells the same place differently.
    EXPECT_EQ(fs::weakly_canonical(got[0][0]), fs::weakly_canonical(dir / "-rf"));
    EXPECT_EQ(fs::weakly_canonical(got[1][0]), fs::weakly_canonical(dir / "sub"));
    EXPECT_EQ(got[2], Strings({(dir / "clip.mp4").string()}));
    // Revealing hands over the folder that holds the file, not the file itself.
    EXPECT_EQ(got[3], Strings({dir.path().string()}));
    EXPECT_EQ(got[4], Strings({lt::logger::log_path().parent_path().string()}));
    for (const auto& args : got) {
        EXPECT_EQ(args.size(), 1u);
        EXPECT_EQ(args[0].front(), '/') << args[0];
    }
}

TEST_F(ShellTest, OpenerThatCannotStartIsReported) {
    lt::app::set_opener_program((dir / "no-such-opener").string());
    write_text(dir / "f.txt", "x");
    // All pairs must have the same type for the list to be deduced, hence the explicit std::string
    // around the address; a bare literal would make a different pair.
    for (auto [method, arg] : {std::pair{"open_path", (dir / "f.txt").string()},
                               std::pair{"reveal_in_finder", (dir / "f.txt").string()},
                               std::pair{"open_url", std::string("https://lumotrek.app")}}) {
        Json r = call(method, Json::array({arg}));
        EXPECT_EQ(r["ok"], false) << method;
        // The failed start has to reach the caller, with the program's name in the message, and
        // not be answered with ok.
        EXPECT_NE(r["error"].get<std::string>().find("no-such-opener"), std::string::npos) << r.dump();
    }
}

TEST_F(ShellTest, UserGuideIsShippedAndOpened) {
    Json r = call("open_user_guide");
    ASSERT_EQ(r["ok"], true) << r.dump();
    fs::path guide = r["path"].get<std::string>();
    EXPECT_EQ(guide.filename(), "USER_GUIDE.html");
    EXPECT_EQ(opened(), std::vector<Strings>({{fs::absolute(guide).string()}}));
    // The log file is read without a flush, so the line must already be written when the call
    // returns.
    EXPECT_NE(read_text(lt::logger::log_path()).find("[INFO] app: open_user_guide: " + guide.string()),
              std::string::npos);

    // A plain page that needs nothing from the network.
    std::string html = read_text(guide);
    EXPECT_NE(html.find("<title>"), std::string::npos);
    EXPECT_EQ(html.find("http://"), std::string::npos);
    EXPECT_EQ(html.find("https://"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // The page is lower-cased before the search, so these words have to be in lower case.
    for (const char* topic : {"track", "route video", "tour map", "elevation", "lumotrek render"})
        EXPECT_NE(lt::to_lower(html).find(topic), std::string::npos) << topic;

    auto p = lt::app::app_paths();
    // Pointing docs_dir at a folder that does not exist makes the guide unfindable. The number of
    // starts must then stay at one, from the first call.
    p.docs_dir = dir / "no-docs";
    lt::app::set_app_paths(p);
    r = call("open_user_guide");
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(lt::starts_with(r["error"].get<std::string>(), "USER_GUIDE.html nicht gefunden")) << r.dump();
    EXPECT_EQ(opened().size(), 1u);
}
