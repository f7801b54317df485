/*
 * Checks logging from the layout of a single line up to what a dying process leaves in its log.
 * The rotation tests build their own sink in a temporary folder, so sizes and file names there
 * depend on nothing else. The set-up and uncaught-exception tests share one process-wide log under
 * support_dir(): ensure_setup() opens it, the test logs or throws, and log_text() reads the file
 * back. Because that log collects records from several tests, they search it for fragments and do
 * not compare it as a whole.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>
#include <spdlog/pattern_formatter.h>

#include "base/error.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::logger;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

fs::path support_dir() { return lt::testing::test_home() / "support"; }

// Logging is process-wide; every test that needs it shares one set-up.
fs::path ensure_setup() {
    // The static runs the set-up once per process, however many tests ask for it. It also keeps
    // the first path, so the result stays the same even after another setup_logging call has
    // changed log_path().
    static const fs::path path = setup_logging(support_dir());
    return path;
}

// Reads straight from disk without flushing a logger first, so the tests using it also require
// that a record is in the file once the logging call has returned.
std::string log_text() { return read_text(support_dir() / "logs" / "app.log"); }

// Formats one record without any sink. The message object holds views of name and text, not
// copies, so both must outlive the format call, as these parameters do.
std::string format_line(spdlog::level::level_enum level, const std::string& name, const std::string& text) {
    spdlog::details::log_msg msg(name, level, text);
    spdlog::memory_buf_t buf;
    make_line_formatter()->format(msg, buf);
    return std::string(buf.data(), buf.size());
}

std::shared_ptr<spdlog::logger> raw_logger(const fs::path& file, std::size_t max_bytes = LOG_MAX_BYTES) {
    auto sink = make_rotating_file_sink(file, max_bytes);
    // With the bare text pattern a record takes exactly its length plus one byte for the newline.
    // The size sums in the rotation tests rest on this; the normal line layout would add a time
    // stamp, level and name to every record.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return std::make_shared<spdlog::logger>("raw", sink);
}

}  // namespace

TEST(LineFormat, LevelNamesAndLayout) {
    struct Case {
        spdlog::level::level_enum level;
        const char* name;
    };
    for (const Case& c : {Case{spdlog::level::debug, "DEBUG"}, Case{spdlog::level::info, "INFO"},
                          Case{spdlog::level::warn, "WARNING"}, Case{spdlog::level::err, "ERROR"},
                          Case{spdlog::level::critical, "CRITICAL"}}) {
        std::string line = format_line(c.level, "animator.render", "Frame 3 von 10");
        // The time is that of the call, so the pattern checks just its digits and separators.
        // Level, name, text and the closing newline must match exactly.
        std::regex re(std::string(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)") + c.name +
                      R"(\] animator\.render: Frame 3 von 10\n$)");
        EXPECT_TRUE(std::regex_match(line, re)) << line;
    }
}

TEST(Rotation, RecordReachingTheLimitShiftsFirst) {
    struct Case {
        std::string record;  // written with "\n"
        bool rotates;
    };
    // 999,990 + 10 reaches 1,000,000 exactly; one byte less stays below.
    for (const Case& c : {Case{"123456789", true}, Case{"12345678", false}}) {
        TempDir dir;
        fs::path file = dir / "app.log";
        std::string old(999990, 'x');
        // The file is filled before the sink opens it, so the sink has to count bytes that are
        // already there. Counting from zero, it would see 10 bytes and never shift.
        write_text(file, old);
        raw_logger(file)->info(c.record);
        if (c.rotates) {
            EXPECT_EQ(read_text(fs::path(file.string() + ".1")), old);
            EXPECT_EQ(read_text(file), c.record + "\n");
        } else {
            EXPECT_FALSE(fs::exists(file.string() + ".1"));
            // The shorter record is appended: 999,990 + 8 + 1 = 999,999 bytes, one below the
            // limit.
            EXPECT_EQ(fs::file_size(file), 999990u + c.record.size() + 1);
        }
    }
}

TEST(Rotation, KeepsFiveOldFilesNewestFirst) {
    TempDir dir;
    fs::path file = dir / "app.log";
    auto log = raw_logger(file);
    // Seven records of 600,000 bytes: each one after the first forces a shift.
    for (char c = '1'; c <= '7'; ++c) log->info(std::string(600000, c));

    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The exact list also shows that no app.log.6 appears: the seventh record causes the sixth
    // shift, and the file holding the first record is dropped.
    EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.3", "app.log.4",
                                               "app.log.5"}));
    EXPECT_EQ(read_text(file)[0], '7');
    for (int i = 1; i <= 5; ++i) {
        // Higher numbers are older: app.log.1 starts with '6' and app.log.5 with '2'.
        EXPECT_EQ(read_text(fs::path(file.string() + "." + std::to_string(i)))[0], static_cast<char>('7' - i))
            << "app.log." << i;
    }
}

TEST(Rotation, OversizedRecordIntoEmptyFileDoesNotShift) {
    TempDir dir;
    fs::path file = dir / "app.log";
    // 501 bytes are far over the limit of 100, but shifting an empty file would gain nothing and
    // would use up one of the old-file places.
    raw_logger(file, 100)->info(std::string(500, 'a'));
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    EXPECT_EQ(fs::file_size(file), 501u);
}

TEST(Rotation, UnopenableFileThrows) {
    TempDir dir;
    fs::create_directories(dir / "app.log");  // a folder where the file should be
    // No record is logged here: the failure has to come when the sink is made, not at the first
    // write.
    EXPECT_ANY_THROW(make_rotating_file_sink(dir / "app.log"));
}

TEST(Rotation, ConcurrentRecordsStayWholeAcrossShifts) {
    TempDir dir;
    fs::path file = dir / "app.log";
    // A record is 67 characters plus the newline, 68 bytes, so 294 of them (19,992 bytes) fit
    // below the limit. The 1,200 records therefore cause four shifts while the threads are
    // writing, and app.log.1 and app.log.2 are sure to exist.
    auto log = raw_logger(file, 20000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) log->info("{}-{:04d}-{}", t, i, std::string(60, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    // The back-reference demands sixty equal letters, so a line into which another thread's record
    // was mixed does not match, and neither does one cut short by a shift.
    std::regex whole(R"(^[0-3]-\d{4}-([a-d])\1{59}$)");
    size_t lines = 0;
    for (const std::string name : {"app.log", "app.log.1", "app.log.2"}) {
        std::istringstream in(read_text(dir / name));
        for (std::string line; std::getline(in, line); ++lines) {
            ASSERT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
        }
        EXPECT_LE(fs::file_size(dir / name), 20000u);
    }
    EXPECT_GT(lines, 0u);
}

TEST(Setup, EarlyLoggersWriteNowhereThenShareTheFile) {
    auto early = get_logger("core.imports");
    // Another test in the same process may have set up logging already. The record sent before the
    // set-up and the start lines can be checked only when this test is the first to do it.
    bool fresh = log_path().empty();
    if (fresh) early->info("vor dem Setup");

    fs::path path = ensure_setup();
    EXPECT_EQ(path, support_dir() / "logs" / "app.log");
    // The same object must come back, since code that fetched its logger early keeps that pointer
    // and has to reach the file through it.
    EXPECT_EQ(early, get_logger("core.imports"));
    early->info("nach dem Setup");
    get_logger("app")->debug("unter der Schwelle");
    get_logger("app")->warn("Warnung vom Bridge");

    std::string text = log_text();
    if (fresh) {
        EXPECT_EQ(text.find("vor dem Setup"), std::string::npos);
        EXPECT_NE(text.find("[INFO] logger: Lumotrek Studio gestartet \u2014 Logdatei: " + path.string()),
                  std::string::npos);
        EXPECT_NE(text.find("[INFO] logger: OS: Linux "), std::string::npos);
    }
    EXPECT_NE(text.find("[INFO] core.imports: nach dem Setup\n"), std::string::npos);
    EXPECT_NE(text.find("[WARNING] app: Warnung vom Bridge\n"), std::string::npos);
    EXPECT_EQ(text.find("unter der Schwelle"), std::string::npos);

    // A second set-up records the new path but keeps writing where it started.
    TempDir other;
    EXPECT_EQ(setup_logging(other.path()), other / "logs" / "app.log");
    EXPECT_EQ(log_path(), other / "logs" / "app.log");
    get_logger("app")->info("nach dem zweiten Setup");
    EXPECT_FALSE(fs::exists(other / "logs" / "app.log"));
    EXPECT_NE(log_text().find("nach dem zweiten Setup"), std::string::npos);
    // Puts log_path() back to the shared folder, because the state outlives this test.
    setup_logging(support_dir());
}

TEST(Uncaught, WorkerFailureIsLoggedWithThreadName) {
    ensure_setup();
    std::string seen_name;
    // The worker writes seen_name through a reference, so the join must come before the name is
    // read and before the variable goes out of scope. The join returning at all shows that
    // start_thread caught the exception; one leaving a thread's function would end the process.
    std::thread t = start_thread("render-worker-long", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen_name = buf;
        throw lt::Error("Encoder abgestürzt");
    });
    t.join();
    EXPECT_EQ(seen_name, "render-worker-l");  // the kernel keeps 15 bytes

    std::thread anon = start_thread("", [] { throw std::runtime_error("ohne Namen"); });
    anon.join();

    std::string text = log_text();
    // The log carries the full name, not the one the kernel shortened, and an empty name is logged
    // as "?".
    EXPECT_NE(text.find("[ERROR] uncaught.thread: Unhandled exception in thread render-worker-long:\n"
                        "Traceback:\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("lt::Error: Encoder abgestürzt"), std::string::npos);
    EXPECT_NE(text.find("Unhandled exception in thread ?:\nTraceback:\nstd::runtime_error: ohne Namen"),
              std::string::npos);
}

TEST(Uncaught, TerminateLogsThenAborts) {
    ensure_setup();
    // The statement runs in a child process, so the abort does not end the test program. A bare
    // std::thread is used on purpose: its escaping exception reaches std::terminate, which
    // start_thread would prevent. The expected text is matched against the child's stderr, while
    // the log file is on disk and can be read by the parent afterwards.
    EXPECT_DEATH(
        {
            setup_logging(support_dir());
            std::thread([]() noexcept(false) { throw std::logic_error("Hauptpfad kaputt"); }).join();
        },
        "Unhandled exception");
    std::string text = log_text();
    EXPECT_NE(text.find("[ERROR] uncaught: Unhandled exception:\nTraceback:\nstd::logic_error: Hauptpfad kaputt"),
              std::string::npos)
        << text;
}

TEST(OsLabel, LinuxForms) {
    struct Case {
        std::string os_release, machine, kernel, expected;
    };
    // The label joins NAME and VERSION_ID, not PRETTY_NAME, whose "(bookworm)" must not show up.
    // Values may stand in double quotes, single quotes or none. A missing name or version is left
    // out, and "?" appears when both are missing, as it does for an empty machine or kernel.
    for (const Case& c : std::vector<Case>{
             {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
              "x86_64", "6.1.0-18-amd64", "Linux Debian GNU/Linux 12 (x86_64) \u00b7 kernel 6.1.0-18-amd64"},
             {"NAME=Arch\n# no version\n", "aarch64", "6.7.0", "Linux Arch (aarch64) \u00b7 kernel 6.7.0"},
             {"VERSION_ID='22.04'", "x86_64", "5.15", "Linux 22.04 (x86_64) \u00b7 kernel 5.15"},
             {"", "", "", "Linux ? (?) \u00b7 kernel ?"},
         }) {
        EXPECT_EQ(linux_os_label(c.os_release, c.machine, c.kernel), c.expected);
    }
    EXPECT_TRUE(get_os_label().starts_with("Linux ")) << get_os_label();
}

TEST(Runtime, NamesLanguageAndCompiler) {
    std::string v = runtime_version();
    EXPECT_TRUE(v.starts_with("C++20")) << v;
    EXPECT_NE(v.find("GCC"), std::string::npos) << v;
}
