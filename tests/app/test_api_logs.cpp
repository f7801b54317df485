// Log access from the interface: messages, tail, info, opening the log,
// application info and the bug report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/api.h"
#include "app/bug_report.h"
#include "app/paths.h"
#include "base/logger.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;
namespace logger = lt::logger;

namespace {

// Fixed for the whole run, unlike the per-test directory, so records written by one test can still
// be read after its fixture is gone.
fs::path shared_support() { return lt::testing::test_home() / "support"; }
fs::path shared_log() { return shared_support() / "logs" / "app.log"; }

// Logging is process-wide: one set-up writes every record of this binary
// into shared_log(). Tests that need a log file of their own point the
// recorded path at it (a later set-up only records the path).
class LogApiTest : public ::testing::Test {
protected:
    // Order matters. The first set-up has to name the shared folder, because it decides where
    // records are written. The static initializer runs only for the first test of this fixture,
    // whichever that is. The call at the end then moves just the recorded path to this test's own
    // directory.
    void SetUp() override {
        static bool once = [] {
            logger::setup_logging(shared_support());
            return true;
        }();
        (void)once;
        // Starts from the computed defaults and replaces two entries. The others, tourmaps_dir
        // among them, keep their computed values, which AppInfo relies on.
        auto p = lt::app::compute_app_paths();
        p.app_support = dir / "support";
        p.renders_dir = p.app_support / "_renders";
        lt::app::set_app_paths(p);
        logger::setup_logging(p.app_support);
    }
    // Points the recorded path back at the shared folder, so that it does not stay on a directory
    // belonging to a finished test.
    void TearDown() override { logger::setup_logging(shared_support()); }

    // The path the log methods report and read. SetUp does not create the file, so a test starts
    // with a missing log until it calls write_log() or open_log.
    fs::path log_file() const { return dir / "support" / "logs" / "app.log"; }
    // Replaces the whole content: a second call in the same test leaves only the new text, which
    // the size checks depend on.
    void write_log(const std::string& text) {
        fs::create_directories(log_file().parent_path());
        write_text(log_file(), text);
    }
    // Arguments are positional, so a braced list such as Json{150} arrives as the array [150].
    // Without args the method gets an empty array and uses its defaults.
    Json call(const std::string& m, Json args = Json::array()) { return api.call(m, args); }

    TempDir dir;
    Api api;
};

// Decodes %XX sequences (mailto parts).
std::string percent_decode(const std::string& s) {
    // Works byte by byte: "%C3%A4" gives the two bytes of one "ä". A "%" with fewer than two
    // characters after it is copied as it stands, and a "+" stays a plus, because mailto_encode
    // writes spaces as %20.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own step then passes the "%".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string mailto_part(const std::string& mailto, const std::string& key) {
    // Searches the still encoded text. Values have their "=" and "&" escaped, so "key=" cannot
    // match inside a value and a bare "&" ends one. The key has to be present.
    size_t a = mailto.find(key + "=");
    size_t b = mailto.find('&', a);
    // For "subject=ab&body=c" and the key "subject", a is 0 and b is 10, so the length is 10 - 0 -
    // 7 - 1 = 2. The last part has no "&" after it and runs to the end.
    return percent_decode(mailto.substr(a + key.size() + 1, b == std::string::npos ? std::string::npos : b - a - key.size() - 1));
}

// n counts copies, not bytes: 60 copies of a two-byte character are 120 bytes and still whole
// characters.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// Level names match in upper, lower or mixed case. Anything other than a warning or an error, even
// "critical" or an empty level, is logged as INFO.
TEST_F(LogApiTest, LogJsLevels) {
    struct Case {
        Json level;
        std::string expected;
    };
    int i = 0;
    for (const Case& c : std::vector<Case>{{"WARN", "WARNING"},
                                           {"warn", "WARNING"},
                                           {"Error", "ERROR"},
                                           {"debug", "INFO"},
                                           {"", "INFO"},
                                           {"critical", "INFO"}}) {
        // The running number makes each message unique. The shared log keeps growing, so without
        // it a later case could match the line of an earlier one.
        std::string msg = "Nachricht " + std::to_string(i++);
        EXPECT_EQ(call("log_js", Json{c.level, msg}), Json({{"ok", true}}));
        EXPECT_NE(read_text(shared_log()).find("[" + c.expected + "] app: [JS] " + msg + "\n"), std::string::npos)
            << c.level;
    }
}

TEST_F(LogApiTest, LogInfo) {
    Json info = call("get_log_info");
    // Compares the whole object: a missing log is a normal answer with size 0, not an error.
    EXPECT_EQ(info, Json({{"ok", true}, {"path", log_file().string()}, {"exists", false}, {"size", 0}}));
    write_log("12345\n");
    info = call("get_log_info");
    EXPECT_EQ(info["exists"], true);
    EXPECT_EQ(info["size"], 6);
}

TEST_F(LogApiTest, TailOfMissingSmallAndLargeLog) {
    Json r = call("get_log_tail");
    // The answer for a missing file has no "size" key, since the comparison covers the complete
    // object.
    EXPECT_EQ(r, Json({{"ok", true}, {"path", log_file().string()}, {"text", "(Logdatei existiert noch nicht)"}}));

    write_log("eins\nzwei\n");
    r = call("get_log_tail");
    EXPECT_EQ(r["text"], "eins\nzwei\n");
    EXPECT_EQ(r["size"], 10);

    // 20,000 bytes in lines of 100: the last 16,000 begin exactly at a line
    // start, so that partial-looking first line must be dropped too.
    std::string log;
    for (int i = 0; i < 200; ++i) {
        // Four digits and 95 fillers are 99 characters, which fit with the terminating null. The
        // newline appended below brings each line to 100 bytes.
        char line[101];
        std::snprintf(line, sizeof line, "%04d%s", i, std::string(95, 'x').c_str());
        log += line;
        log += '\n';
    }
    ASSERT_EQ(log.size(), 20000u);
    write_log(log);
    r = call("get_log_tail");
    std::string marker = "\u2026(gek\u00fcrzt, \u00e4ltere Eintr\u00e4ge stehen im File)\u2026\n";
    std::string text = r["text"];
    ASSERT_TRUE(text.starts_with(marker)) << text.substr(0, 80);
    EXPECT_TRUE(text.substr(marker.size()).starts_with("0041")) << text.substr(marker.size(), 10);
    // The size is that of the file, not of the shortened text.
    EXPECT_EQ(r["size"], 20000);

    r = call("get_log_tail", Json{150});
    EXPECT_EQ(r["text"], marker + log.substr(19900));
}

TEST_F(LogApiTest, TailReplacesBrokenUtf8) {
    // C3 announces a second byte but a newline follows, and FF never occurs in UTF-8. Each becomes
    // one replacement character, and the newline after C3 must survive.
    write_log("Zeile \xC3\n\xFF ende\n");
    Json r = call("get_log_tail", Json{5000});
    EXPECT_EQ(r["text"], "Zeile \uFFFD\n\uFFFD ende\n");
    // Serializing a string with invalid UTF-8 throws, so the bytes have to be replaced before the
    // text goes into the answer.
    EXPECT_NO_THROW(r.dump());
}

TEST_F(LogApiTest, TailRejectsNonNumericLimit) {
    // The bad argument must come back as an error answer; no exception may leave call().
    Json r = call("get_log_tail", Json{"viel"});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].is_string());
}

TEST_F(LogApiTest, OpenAndRevealUseTheDesktopHelper) {
    // A stand-in xdg-open that records its arguments.
    TempDir bin;
    fs::path record = bin / "calls.txt";
    // Writes one line per call with "|" after each argument, so a missing, extra or split argument
    // would show. It exits with 3, and the calls below still expect success: the helper's exit
    // status does not count.
    write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() + "'\necho >> '" +
                                     record.string() + "'\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

    Json r = call("open_log");
    EXPECT_EQ(r, Json({{"ok", true}, {"path", log_file().string()}}));
    // open_log creates the missing log, empty, before handing it to the helper.
    EXPECT_TRUE(fs::exists(log_file()));
    EXPECT_EQ(fs::file_size(log_file()), 0u);
    EXPECT_EQ(call("reveal_log_in_finder"), Json({{"ok", true}}));
    // The first line is the log file from open_log, the second its folder from the reveal call.
    // Reading the record right away relies on the helper having run by the time each call returns.
    EXPECT_EQ(read_text(record), log_file().string() + "|\n" + log_file().parent_path().string() + "|\n");
    EXPECT_NE(read_text(shared_log()).find("[INFO] app: open_log: " + log_file().string()), std::string::npos);

    // Without the helper the start fails and the call says so.
    ::setenv("PATH", (bin.path() / "empty").c_str(), 1);
    // PATH now names only a folder that was never created, so the helper cannot be found.
    r = call("reveal_log_in_finder");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("xdg-open"), std::string::npos);
}

TEST_F(LogApiTest, AppInfo) {
    Json r = call("get_app_info");
    // These are the paths SetUp installed, so the checks below follow the test's own directory.
    const auto& p = lt::app::app_paths();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["name"], "Lumotrek Studio");
    EXPECT_EQ(r["edition"], "full");
    // The version is spelled out here and in the bug report tests, so a new version number means
    // changing all of them.
    EXPECT_EQ(r["version"], "0.9.332");
    EXPECT_EQ(r["runtime"], logger::runtime_version());
    EXPECT_EQ(r["app_support"], p.app_support.string());
    EXPECT_EQ(r["log_path"], log_file().string());
    EXPECT_EQ(r["renders_dir"], p.renders_dir.string());
    EXPECT_EQ(r["tour_maps_dir"], p.tourmaps_dir.string());
}

TEST_F(LogApiTest, BugReportContextIsCutAtSixtyCharacters) {
    // 70 characters are 140 bytes. A cut at 60 bytes would leave only 30 characters, so the test
    // tells counting characters from counting bytes.
    std::string context = repeat("\u00e4", 70);  // two bytes each
    Json r = call("prepare_bug_report", Json{context});
    ASSERT_EQ(r["ok"], true);
    std::string sixty = repeat("\u00e4", 60);
    EXPECT_EQ(r["to"], "support@lumotrek.app");
    EXPECT_EQ(r["subject"], "[Lumotrek Studio v0.9.332] Bug-Report \u2014 " + sixty);
    EXPECT_NE(read_text(shared_log()).find("prepare_bug_report: built (context=" + sixty + ")\n"),
              std::string::npos);

    r = call("prepare_bug_report");
    // Without a context the dash goes too, not just the text after it.
    EXPECT_EQ(r["subject"], "[Lumotrek Studio v0.9.332] Bug-Report");
}

TEST_F(LogApiTest, BugReportBodyAndExcerpt) {
    Json r = call("prepare_bug_report", Json{"x"});
    std::string body = r["body"];
    EXPECT_TRUE(body.ends_with("Log-Auszug (letzte 3 KB):\n\n(kein Log vorhanden)\n")) << body;
    EXPECT_NE(body.find("\n---\nApp-Version: 0.9.332\nOS: Linux "), std::string::npos);
    EXPECT_NE(body.find("ich hatte mit Lumotrek Studio ein Problem.\n"
                        "Beschreibe hier kurz was du gemacht hast bevor der Fehler kam:\n\n"
                        "[hier deinen Text einf\u00fcgen]\n\n---\n"),
              std::string::npos);
    // The decoded mail text equals the body because this report is short enough to go into the
    // link in full.
    EXPECT_EQ(mailto_part(r["mailto"], "body"), body);
    EXPECT_EQ(mailto_part(r["mailto"], "subject"), r["subject"]);
    EXPECT_TRUE(r["mailto"].get<std::string>().starts_with("mailto:support@lumotrek.app?subject=%5BLumotrek%20Studio"));

    // 40 lines of 100 bytes: the excerpt starts at the first whole line of the last 3000 bytes.
    std::string log;
    // Counting from 1000 keeps the number at four digits, so every line is exactly 100 bytes and
    // the log 4000.
    for (int i = 0; i < 40; ++i) log += std::to_string(1000 + i) + std::string(95, 'y') + "\n";
    write_log(log);
    body = call("prepare_bug_report")["body"];
    EXPECT_TRUE(body.ends_with("\n\n\u2026(gek\u00fcrzt)\u2026\n" + log.substr(1100) + "\n")) << body.substr(body.size() - 200);

    write_log("kurz\n");
    body = call("prepare_bug_report")["body"];
    // One newline is the log's own, the other is added after the excerpt.
    EXPECT_TRUE(body.ends_with("(letzte 3 KB):\n\nkurz\n\n"));
}

TEST(MailtoEncode, KeepsOnlyUnreservedAndSlash) {
    // The slash stays although it is a reserved character. Everything else is escaped per byte, so
    // "ä" turns into two escapes.
    EXPECT_EQ(lt::app::mailto_encode("aZ09_.-~/ &?=+#%\u00e4\n"), "aZ09_.-~/%20%26%3F%3D%2B%23%25%C3%A4%0A");
}

TEST(BugReportMailText, ShortFormPastSixThousandCharacters) {
    fs::path log = "/tmp/support/logs/app.log";
    size_t frame_chars = 0;
    // Measures the body around an empty excerpt. UTF-8 continuation bytes have the form 10xxxxxx,
    // so leaving them out counts characters. The limits below hold only while the body is this
    // frame plus the excerpt, with the context adding nothing to it.
    for (unsigned char ch : lt::app::build_bug_report("", "", log).body) frame_chars += (ch & 0xC0) != 0x80;
    struct Case {
        size_t excerpt_chars;
        bool short_form;
    };
    // Counted in characters: 6000 two-byte characters are 12,000 bytes but still fit.
    for (const Case& c : {Case{6000 - frame_chars, false}, Case{6001 - frame_chars, true}}) {
        auto r = lt::app::build_bug_report("ctx", repeat("\u00f6", c.excerpt_chars), log);
        std::string mail = mailto_part(r.mailto, "body");
        // A body of exactly 6000 characters is still mailed in full; at 6001 the link carries the
        // short form.
        ASSERT_EQ(mail == r.body, !c.short_form) << c.excerpt_chars;
        if (c.short_form) {
            // Only the link is shortened; the body in the result keeps the complete excerpt.
            EXPECT_NE(r.body.find(repeat("\u00f6", c.excerpt_chars)), std::string::npos);
            EXPECT_NE(mail.find("[Beschreibe was du gemacht hast]\n\n---\nApp-Version: 0.9.332\nOS: "),
                      std::string::npos);
            EXPECT_TRUE(mail.ends_with("\n\nVollst\u00e4ndiger Log liegt unter:\n" + log.string() +
                                       "\n(Hilfe \u2192 Logdatei \u00f6ffnen + als Anhang dranh\u00e4ngen)"))
                << mail;
        }
    }
}
