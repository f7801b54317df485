// End-to-end tests of the pipe driver against the system's headless shell.
// Viewports stay tiny so the suite runs in seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/browser/browser.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::platform;
using lt::Json;
using lt::testing::TempDir;

namespace {

// libvips decodes on demand and would read from the buffer later. copy_memory forces the full
// decoding while bytes is still alive, which matters because callers pass the temporary result of
// a screenshot call.
vips::VImage decode(const std::string& bytes) {
    // The decoded image must not point into the caller's buffer.
    return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

// One value per band, so index 3 is the alpha channel where the image has one.
std::vector<double> pixel(const vips::VImage& img, int x, int y) { return img.getpoint(x, y); }

// A logger that keeps its last 200 lines in memory, so a test can look for what a page wrote. The
// sink is the locking variant, as lines may be added while the test reads them.
struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    std::shared_ptr<spdlog::logger> log;
    LogCapture() {
        // Each line becomes its level followed by the text, such as "info page.console ...". The
        // expected strings in the tests depend on this pattern.
        sink->set_pattern("%l %v");
        log = std::make_shared<spdlog::logger>("test.page", sink);
        log->set_level(spdlog::level::trace);
    }
    // Console events arrive asynchronously; wait a little for `line`.
    bool wait_for(const std::string& line) {
        // 100 rounds of 50 ms wait for at most about 5 seconds. A line that is already there
        // returns at once.
        for (int i = 0; i < 100; ++i) {
            auto lines = sink->last_formatted();
            for (auto& l : lines)
                if (l == line + "\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// Collects the options the tests vary; whatever is not set here keeps the default of PageOptions.
// Without a logger the field stays null.
PageOptions page_opts(int w, int h, double dsf = 1.0, std::shared_ptr<spdlog::logger> log = nullptr) {
    PageOptions o;
    o.width = w;
    o.height = h;
    o.device_scale_factor = dsf;
    o.log = std::move(log);
    return o;
}

// Extra switches are handed on in the given order, which the command line test checks at its end.
BrowserOptions launch_opts(const fs::path& exe, std::vector<std::string> extra = {}) {
    BrowserOptions o;
    o.executable = exe;
    o.extra_args = std::move(extra);
    return o;
}

ScreenshotOptions shot(ImageFormat f, int quality = 92) {
    ScreenshotOptions o;
    o.format = f;
    o.quality = quality;
    return o;
}

// Signal 0 to the negative pid sends nothing and asks whether the process group still has a
// member, so helper processes of the browser count too. ESRCH alone means that the group is gone;
// another error does not. It polls for about 5 seconds, since processes may take a moment to end.
bool group_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (::kill(-pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The folders are recognised by name alone. Comparing a set taken before with one taken afterwards
// shows what a test left behind.
std::set<fs::path> browser_temp_folders() {
    std::set<fs::path> found;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("lt_browser_", 0) == 0) found.insert(e.path());
    return found;
}

// Folders that appeared since `before` and belong to this process (or to
// nobody yet): other test processes make and sweep folders meanwhile.
std::vector<fs::path> own_new_folders(const std::set<fs::path>& before) {
    std::vector<fs::path> left;
    // The line break belongs to the comparison: without it, process 12 would also match a file
    // that begins with "owner 123".
    const std::string mine = "owner " + std::to_string(::getpid()) + "\n";
    for (const auto& f : browser_temp_folders()) {
        if (before.count(f)) continue;
        std::error_code ec;
        const bool owned = fs::exists(f / "lumotrek.pids", ec);
        if (!owned || lt::testing::read_text(f / "lumotrek.pids").rfind(mine, 0) == 0) left.push_back(f);
    }
    return left;
}

// Gives the number of a process that has ended. Waiting for it is essential, because an ended
// process that nobody has waited for still exists for a check by signal.
pid_t dead_pid() {
    SpawnOptions o;
    o.argv = {"/bin/true"};
    Process p = Process::spawn(o);
    const pid_t pid = p.pid();
    p.wait();
    return pid;
}

// One browser serves the whole suite, since starting it is the slow part. Each test opens a page
// of its own and must leave the shared browser running. Tests that close or kill a browser
// therefore use BrowserLifetime and start their own.
class BrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // libvips has to be initialised before the first image is decoded.
        VIPS_INIT("test_browser");
        browser_ = new Browser(BrowserOptions{});
    }
    static void TearDownTestSuite() {
        // The browser is ended here and not by a static destructor, so its process and folder are
        // gone before the program shuts down.
        delete browser_;
        browser_ = nullptr;
    }
    static Browser* browser_;
};
Browser* BrowserTest::browser_ = nullptr;

}  // namespace

// evaluate waits for a promise and returns its result, not the promise. JSON has no undefined, so
// that arrives as null, just like a real null.
TEST_F(BrowserTest, EvaluatesExpressionsToJson) {
    Page page = browser_->new_page(page_opts(32, 32));
    struct Case {
        const char* expr;
        Json want;
    } cases[] = {
        {"1+1", 2},
        {"Promise.resolve({a: [1, 'x'], b: null})", Json{{"a", {1, "x"}}, {"b", nullptr}}},
        {"undefined", nullptr},
        {"'Grüße'", "Grüße"},
        {"new Promise(r => setTimeout(() => r(7), 50))", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(page.evaluate(c.expr), c.want) << c.expr;
}

// Thrown errors, rejected promises, thrown plain values and syntax errors all reach the caller as
// PageScriptError.
TEST_F(BrowserTest, PageExceptionsBecomeTypedErrors) {
    Page page = browser_->new_page(page_opts(32, 32));
    struct Case {
        const char* expr;
        const char* text;
    } cases[] = {
        {"throw new Error('boom')", "Error: boom"},
        {"Promise.reject(new Error('nope'))", "Error: nope"},
        {"throw 'plain text'", "plain text"},
        {"1 +", "SyntaxError"},
    };
    for (const auto& c : cases) {
        try {
            page.evaluate(c.expr);
            ADD_FAILURE() << "no error for " << c.expr;
        } catch (const PageScriptError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // JavaScript puts "    at " before each line of a stack trace. The message must hold
            // the error text without that trace.
            EXPECT_EQ(std::string(e.what()).find("    at "), std::string::npos) << "stack kept: " << e.what();
        }
    }
    // The page stays usable after a failed evaluation.
    EXPECT_EQ(page.evaluate("2*3"), 6);
}

TEST_F(BrowserTest, CallPassesJsonArgumentIntact) {
    Page page = browser_->new_page(page_opts(32, 32));
    // The text contains what could break an argument pasted into script source: quotes, a closing
    // script tag, a backslash and the line separator U+2028. It has to come back unchanged.
    Json arg{{"text", "a \"quoted\" </script> \\ line\u2028sep ü"}, {"n", 1.5}, {"list", {1, 2, 3}}};
    EXPECT_EQ(page.call("(a) => a", arg), arg);
    // The sum of the list is 6, times 1.5 gives 9.0. The function can use the argument as a real
    // object, not as a string.
    EXPECT_EQ(page.call("(a) => a.list.reduce((s, x) => s + x, 0) * a.n", arg), 9.0);
}

// The image size is the viewport times the device scale factor: 40 by 30 at 2.0 gives 80 by 60.
TEST_F(BrowserTest, ScreenshotHasDevicePixelSizeAndPageColour) {
    Page page = browser_->new_page(page_opts(40, 30, 2.0));
    page.set_content("<html><body style='margin:0;background:rgb(255,0,0)'></body></html>");
    struct Case {
        ImageFormat format;
        std::string magic;
    } cases[] = {{ImageFormat::png, "\x89PNG"}, {ImageFormat::jpeg, "\xFF\xD8\xFF"}};
    for (const auto& c : cases) {
        std::string bytes = page.screenshot(shot(c.format, 90));
        ASSERT_EQ(bytes.substr(0, c.magic.size()), c.magic);
        vips::VImage img = decode(bytes);
        EXPECT_EQ(img.width(), 80);
        EXPECT_EQ(img.height(), 60);
        auto px = pixel(img, 40, 30);
        // JPEG is lossy, so the colour may be off by a few steps. The same tolerance serves both
        // formats.
        EXPECT_NEAR(px[0], 255, 6);
        EXPECT_NEAR(px[1], 0, 6);
        EXPECT_NEAR(px[2], 0, 6);
    }
    // A changed viewport changes the grab size.
    page.set_viewport(20, 10, 1.5);
    vips::VImage img = decode(page.screenshot(shot(ImageFormat::png)));
    // The new viewport of 20 by 10 at 1.5 gives 30 by 15, so the scale factor has changed along
    // with the size.
    EXPECT_EQ(img.width(), 30);
    EXPECT_EQ(img.height(), 15);
}

TEST_F(BrowserTest, TransparentBackgroundLeavesEmptyAreaClear) {
    Page page = browser_->new_page(page_opts(40, 40));
    page.set_transparent_background(true);
    page.set_content(
        "<html><body style='margin:0'><div style='width:10px;height:10px;background:#0000ff'></div></body></html>");
    vips::VImage img = decode(page.screenshot(shot(ImageFormat::png)));
    ASSERT_EQ(img.bands(), 4);
    // The point lies outside the 10 by 10 box, where nothing was painted. Its alpha must be 0, not
    // that of a white page.
    EXPECT_EQ(pixel(img, 30, 30)[3], 0);
    auto blue = pixel(img, 5, 5);
    EXPECT_EQ(blue[2], 255);
    EXPECT_EQ(blue[3], 255);

    // Switching back paints the default white background again.
    page.set_transparent_background(false);
    vips::VImage opaque = decode(page.screenshot(shot(ImageFormat::png)));
    auto px = pixel(opaque, 30, 30);
    EXPECT_EQ(px[0], 255);
    // An opaque page may be stored with or without an alpha band. Both are accepted, as long as an
    // existing band is fully opaque.
    if (opaque.bands() == 4) {
        EXPECT_EQ(px[3], 255);
    }
}

// An object in a console call is logged by its class name, and console.warn appears as "[warning]"
// but still at level info. Errors that the page does not catch are logged at level error.
TEST_F(BrowserTest, ConsoleMessagesAndPageErrorsAreLogged) {
    LogCapture cap;
    Page page = browser_->new_page(page_opts(32, 32, 1.0, cap.log));
    // The timer moves the throw out of the running script. It then arrives as an error of the page
    // and does not stop the console calls before it.
    page.set_content(
        "<html><body><script>console.log('hallo', 42, {a: 1}); console.warn('achtung');"
        "setTimeout(() => { throw new Error('kaputt'); }, 0);</script></body></html>");
    EXPECT_TRUE(cap.wait_for("info page.console [log] hallo 42 Object"));
    EXPECT_TRUE(cap.wait_for("info page.console [warning] achtung"));
    EXPECT_TRUE(cap.wait_for("error page.pageerror: Error: kaputt"));
}

// The script is read right after set_content returns, so that call has to wait until linked
// scripts have been loaded and run.
TEST_F(BrowserTest, PageLoadsLocalScriptsByFileUrl) {
    TempDir dir;
    lt::testing::write_text(dir / "lib.js", "window.__libLoaded = 'ja';");
    Page page = browser_->new_page(page_opts(32, 32));
    page.set_content("<html><head><script src='file://" + (dir / "lib.js").string() +
                     "'></script></head><body></body></html>");
    EXPECT_EQ(page.evaluate("window.__libLoaded"), "ja");
}

TEST_F(BrowserTest, NavigationFailureAndTimeoutAreErrorsNotHangs) {
    Page page = browser_->new_page(page_opts(32, 32));
    // A page that cannot be loaded must report its failure. Waiting out the 10 seconds would raise
    // an error as well, but a much later one.
    EXPECT_THROW(page.navigate("file:///nonexistent/lt/page.html", Millis(10000)), BrowserError);
    // This promise is not settled by anything, so the deadline of 300 ms is what ends the call.
    // The page must still answer afterwards.
    EXPECT_THROW(page.evaluate("new Promise(() => {})", Millis(300)), BrowserTimeout);
    EXPECT_EQ(page.evaluate("1+1"), 2);
}

TEST(BrowserLifetime, CloseEndsProcessGroupAndRemovesTempFolder) {
    Browser b;
    // The pid and the folder are noted while the browser runs, so the traces of that very process
    // can be looked for after close.
    pid_t pid = b.pid();
    fs::path temp = b.temp_dir();
    Page page = b.new_page(page_opts(16, 16));
    page.set_content("<html><body>x</body></html>");
    ASSERT_TRUE(fs::exists(temp / "profile"));
    ASSERT_TRUE(b.alive());
    b.close();
    EXPECT_FALSE(b.alive());
    // alive() covers the browser itself. This also waits for the helper processes in its group.
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(fs::exists(temp));
    try {
        // The page object outlives its browser here. Using it must give a clear error, neither a
        // crash nor a wait.
        page.evaluate("1");
        ADD_FAILURE() << "page still answered";
    } catch (const BrowserError& e) {
        EXPECT_NE(std::string(e.what()).find("Browser beendet"), std::string::npos) << e.what();
    }
}

TEST(BrowserLifetime, BrowserKilledMidCallGivesErrorNotHang) {
    Browser b;
    Page page = b.new_page(page_opts(16, 16));
    // The call runs on another thread so that this one can kill the browser meanwhile. Its
    // deadline is 60 seconds while the test waits 20, so a result in time can only come from
    // noticing that the browser died. A timeout gets its own text to keep the two causes apart.
    auto pending = std::async(std::launch::async, [&] {
        try {
            page.evaluate("new Promise(() => {})", Millis(60000));
            return std::string("no error");
        } catch (const BrowserTimeout&) {
            return std::string("timeout");
        } catch (const BrowserError& e) {
            return std::string(e.what());
        }
    });
    // Gives the call time to reach the page, so that the kill hits a call that is already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(b.pid(), SIGKILL);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(pending.get().find("Browser beendet"), std::string::npos);
    EXPECT_FALSE(b.alive());
    EXPECT_THROW(b.new_page(page_opts(16, 16)), BrowserError);
    fs::path temp = b.temp_dir();
    // Nobody is left to shut down, but close must still remove the temporary folder.
    b.close();
    EXPECT_FALSE(fs::exists(temp));
}

// A constructor that throws runs no destructor of its object, so a failed launch has to clear away
// its folder and processes itself.
TEST(BrowserLifetime, FailedLaunchesLeaveNothingBehind) {
    const auto before = browser_temp_folders();
    // A program that is not there, and one that ends at once without
    // speaking the protocol.
    EXPECT_THROW(Browser(launch_opts("/nonexistent/chrome-headless-shell")), lt::Error);
    auto t0 = std::chrono::steady_clock::now();
    try {
        Browser b(launch_opts("/bin/false"));
        ADD_FAILURE() << "launch of /bin/false succeeded";
    } catch (const BrowserError& e) {
        EXPECT_NE(std::string(e.what()).find("Browser-Start fehlgeschlagen"), std::string::npos) << e.what();
    }
    // The end of the program must be noticed as such. A launch that sat out a long start timeout
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(own_new_folders(before), std::vector<fs::path>{});
}

// A folder is removed when neither the owner nor the browser named in its file is alive. One
// living process is enough to keep it. A folder without that file is judged by its age, because it
// may belong to a browser that is just starting.
TEST(BrowserLifetime, FoldersOfDeadBrowsersAreSweptOthersStay) {
    TempDir tmp;
    // These two serve as a number that is surely dead and one that is surely alive while the test
    // runs.
    const pid_t gone = dead_pid(), me = ::getpid();
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Case {
        const char* name;
        std::string pids;  // content of lumotrek.pids; "-" for no file
        bool old;
        bool removed;
    } cases[] = {
        {"lt_browser_crashed", "owner " + std::to_string(gone) + "\nbrowser " + std::to_string(gone) + "\n", false,
         true},
        {"lt_browser_owner_only", "owner " + std::to_string(gone) + "\n", false, true},
        {"lt_browser_live_owner", "owner " + std::to_string(me) + "\nbrowser " + std::to_string(gone) + "\n",
         false, false},
        {"lt_browser_live_browser", "owner " + std::to_string(gone) + "\nbrowser " + std::to_string(me) + "\n",
         false, false},
        {"lt_browser_old_unowned", "-", true, true},
        {"lt_browser_new_unowned", "-", false, false},
        {"other_folder", "owner " + std::to_string(gone) + "\n", true, false},
    };
    for (const auto& c : cases) {
        fs::create_directories(tmp / c.name / "profile" / "Default");
        lt::testing::write_text(tmp / c.name / "profile" / "Default" / "Preferences", "{}");
        if (c.pids != "-") lt::testing::write_text(tmp / c.name / "lumotrek.pids", c.pids);
        // The time is set last, because creating files inside a folder renews its modification
        // time.
        if (c.old) fs::last_write_time(tmp / c.name, long_ago);
    }
    // Old and with the right prefix, but a plain file: the sweep is meant for folders and must
    // leave it.
    lt::testing::write_text(tmp / "lt_browser_file", "not a folder");
    fs::last_write_time(tmp / "lt_browser_file", long_ago);

    size_t expected = 0;
    // Adding the flags counts the folders to be removed, which are three in this table.
    for (const auto& c : cases) expected += c.removed;
    EXPECT_EQ(remove_stale_browser_folders(tmp.path()), expected);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(tmp / "lt_browser_file"));
    // A second sweep finds nothing more, so the first one removed the folders completely.
    EXPECT_EQ(remove_stale_browser_folders(tmp.path()), 0u);
}

TEST(BrowserLifetime, RunningBrowserRecordsItsProcesses) {
    Browser b;
    // These two lines are what the sweep reads to decide whether a folder is still in use, so
    // their exact form matters to both sides.
    const std::string pids = lt::testing::read_text(b.temp_dir() / "lumotrek.pids");
    EXPECT_EQ(pids, "owner " + std::to_string(::getpid()) + "\nbrowser " + std::to_string(b.pid()) + "\n");
    // A sweep of the real temporary folder leaves the running one alone.
    remove_stale_browser_folders(b.temp_dir().parent_path(), std::chrono::seconds(0));
    // The age limit of zero leaves the living processes as the reason why the folder is kept.
    EXPECT_TRUE(fs::exists(b.temp_dir() / "profile"));
}

// Builds the argument list without starting a browser, so both kinds of executable can be checked
// even where one is not installed.
TEST(BrowserCommandLine, SwitchesFollowExecutableAndUser) {
    struct Case {
        const char* exe;
        bool headless_switch;
    } cases[] = {{SYSTEM_HEADLESS_SHELL, false},
                 {"/x/chromium_headless_shell-1/chrome-headless-shell-linux/chrome-headless-shell", false},
                 {SYSTEM_CHROMIUM, true}};
    for (const auto& c : cases) {
        // The executable in the options is empty. The path in the first argument decides which
        // switches are needed: the headless shell has no window mode, while the full browser must
        // be told to run headless.
        auto a = browser_command_line(c.exe, "/tmp/p", launch_opts("", {"--x-extra"}));
        auto has = [&](const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); };
        EXPECT_EQ(a.front(), c.exe);
        EXPECT_EQ(has("--headless=new"), c.headless_switch) << c.exe;
        // Chromium refuses to run its sandbox as root, so the switch must appear for that user and
        // for no other.
        EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
        EXPECT_TRUE(has("--remote-debugging-pipe"));
        EXPECT_TRUE(has("--user-data-dir=/tmp/p"));
        EXPECT_TRUE(has("--enable-webgl"));
        EXPECT_TRUE(has("--disable-background-networking"));
        // Local scripts load without this switch, as shown above, so the wider access to files is
        // not granted.
        EXPECT_FALSE(has("--allow-file-access-from-files"));
        EXPECT_EQ(a.back(), "--x-extra");
    }
}

TEST(BrowserInterrupt, EndsAWaitingCallAndLeavesThePageUsable) {
    Browser b;
    // Written by the helper thread and read by the waiting call, hence atomic.
    std::atomic<bool> stop{false};
    PageOptions o = page_opts(16, 16);
    // The call asks this function while it waits. It holds a reference to stop, so stop has to
    // live as long as the page uses it.
    o.interrupt = [&] { return stop.load(); };
    Page page = b.new_page(o);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(page.evaluate("new Promise(() => {})", Millis(60000)), CallInterrupted);
    const auto took = std::chrono::steady_clock::now() - t0;
    later.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    // The lower bound shows that the call really waited for the flag, and the upper one that the
    // flag ended it, not the deadline of 60 seconds. The bound is a little under 300 ms to allow
    // for the thread's start.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    // The flag is asked on each call, so leaving it set would interrupt the next one too.
    stop = false;
    EXPECT_EQ(page.evaluate("1+1"), 2);
    // An empty function takes the interrupt away again.
    page.set_interrupt({});
    EXPECT_EQ(page.evaluate("2+2"), 4);
}

TEST(BrowserBeginFrames, PageDrawsOnlyWhenAskedAndReturnsThatFrame) {
    // This test is outside the fixture and may run alone, so it cannot rely on the fixture's
    // initialisation of libvips.
    ASSERT_EQ(VIPS_INIT("test_browser"), 0);
    BrowserOptions bo;
    bo.begin_frame_control = true;
    Browser b(bo);
    ASSERT_TRUE(b.begin_frame_control()) << "the headless shell has begin-frame control";
    auto args = browser_command_line(SYSTEM_HEADLESS_SHELL, "/tmp/p", bo);
    EXPECT_NE(std::find(args.begin(), args.end(), "--enable-begin-frame-control"), args.end());

    Page page = b.new_page(page_opts(40, 30));
    ASSERT_TRUE(page.begin_frame_control());
    // Nothing draws between begin frames: animation callbacks wait for them.
    std::atomic<bool> pumping{true};
    // While set_content waits for the page, this thread has to supply the frames, or the loading
    // could wait for a drawing that does not come. begin_frame is thus called alongside another
    // call on the same page.
    std::thread pump([&] {
        while (pumping) {
            page.begin_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    page.set_content(
        "<html><body style='margin:0;background:#00ff00'><script>window.frames_ = 0;"
        "(function tick() { window.frames_++; requestAnimationFrame(tick); })();</script></body></html>");
    pumping = false;
    // The pump must have ended before the frames are counted, otherwise a late frame would raise
    // the number.
    pump.join();
    const int before = page.evaluate("window.frames_").get<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The page asks for a new animation frame in each callback, so an unchanged count after 300 ms
    // means that nothing was drawn on its own.
    EXPECT_EQ(page.evaluate("window.frames_").get<int>(), before);

    // Changing the colour gives the next frame something to redraw, which has_damage then reports.
    page.evaluate("document.body.style.background = '#0000ff'");
    ScreenshotOptions s = shot(ImageFormat::png);
    // With screenshot options the call returns the picture of the very frame it draws, so no
    // second request is needed that could catch another state.
    BeginFrameResult r = page.begin_frame(&s);
    EXPECT_TRUE(r.has_damage);
    ASSERT_FALSE(r.image.empty());
    EXPECT_GT(page.evaluate("window.frames_").get<int>(), before);
    vips::VImage img = decode(r.image);
    EXPECT_EQ(img.width(), 40);
    EXPECT_EQ(img.height(), 30);
    auto px = pixel(img, 20, 15);
    EXPECT_LT(px[0], 10);
    // The page was green before, so a low green value proves that the picture shows the new colour
    // and not the previous frame.
    EXPECT_LT(px[1], 10);
    EXPECT_GT(px[2], 245);

    // A page of a browser without begin-frame control refuses them.
    Browser plain;
    EXPECT_FALSE(plain.begin_frame_control());
    Page p2 = plain.new_page(page_opts(16, 16));
    EXPECT_THROW(p2.begin_frame(), BrowserError);
}

namespace {

// The rasteriser's worker threads in the GPU processes below `browser`
// ("Thread<NN>"), and the executable those processes run.
struct GpuThreads {
    int workers = 0;
    fs::path exe;
};

// Walks through /proc and looks at the direct children of the browser that run as its GPU process.
// If none is found, the result keeps zero workers and an empty path.
GpuThreads gpu_threads(pid_t browser) {
    GpuThreads g;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Processes are the entries with a number as their name. The cast is needed because
        // isdigit is undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string stat = lt::testing::read_text(e.path() / "stat");
        // The command name may itself contain brackets and spaces, so the search runs from the
        // end. In "12 (a b) S 7" the bracket is at position 7, and 4 further on, past the space,
        // the state letter and another space, begins the parent's number.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // "PID (COMM) STATE PPID".
        if (std::atol(stat.c_str() + close + 4) != browser) continue;
        std::string cmd = lt::testing::read_text(e.path() / "cmdline");
        if (cmd.find("--type=gpu-process") == std::string::npos) continue;
        // A process can end while it is being looked at. With an error code, a vanished link or
        // folder gives an empty result and no exception.
        std::error_code ec;
        g.exe = fs::read_symlink(e.path() / "exe", ec);
        for (const auto& t : fs::directory_iterator(e.path() / "task", ec))
            if (lt::testing::read_text(t.path() / "comm").rfind("Thread<", 0) == 0) ++g.workers;
    }
    return g;
}

// A page that makes the GPU process start its rasteriser.
constexpr const char* WEBGL_PAGE =
    "<html><body><canvas id=c width=32 height=32></canvas><script>"
    "const gl = document.getElementById('c').getContext('webgl');"
    "gl.clearColor(1, 0, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT);</script></body></html>";

// The rasteriser starts some time after the page is set, so this polls for up to about 5 seconds
// and stops at the first sign of a worker. Without one it returns a count of zero, and the
// caller's check fails.
GpuThreads wait_for_workers(const Browser& b) {
    GpuThreads g;
    for (int i = 0; i < 100 && g.workers == 0; ++i) {
        g = gpu_threads(b.pid());
        if (g.workers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return g;
}

// Points TMPDIR elsewhere for one scope. The variable belongs to the whole process, so it must be
// put back even when a check leaves the test early.
struct ScopedTmpdir {
    std::optional<std::string> old;
    explicit ScopedTmpdir(const std::string& dir) {
        // The value is copied, since the pointer from getenv may not survive the setenv that
        // follows. An empty optional means that the variable was not set, which differs from being
        // set to nothing.
        if (const char* v = std::getenv("TMPDIR")) old = v;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old) ::setenv("TMPDIR", old->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
};

}  // namespace

// The settings file in the working folder alone does nothing: the GL layer
// moves the GPU process to the browser's folder before the rasteriser reads
// it. Only the linked stand-in folder gets the thread count through.
TEST(BrowserRasteriser, ThreadCountReachesTheGpuProcess) {
    // Links are resolved first, because the path is compared with what /proc reports for the
    // running program.
    const fs::path exe = fs::canonical(SYSTEM_HEADLESS_SHELL);
    {
        // Tries the linking once in a folder that is gone again before a browser starts. Where it
        // is impossible, the test is skipped and does not fail for a reason of the machine.
        TempDir probe;
        if (rasteriser_shell(probe / "shell", exe, 1).empty())
            GTEST_SKIP() << "the browser's folder cannot be linked from the temporary folder here";
    }
    // Two different counts are tried, so a rasteriser that ignores the setting cannot match both
    // by chance.
    for (int threads : {1, 2}) {
        BrowserOptions bo;
        bo.rasteriser_threads = threads;
        Browser b(bo);
        Page page = b.new_page(page_opts(32, 32));
        page.set_content(WEBGL_PAGE);
        const GpuThreads g = wait_for_workers(b);
        EXPECT_EQ(g.workers, threads);
        EXPECT_EQ(g.exe, b.temp_dir() / "shell" / exe.filename());
        EXPECT_EQ(lt::testing::read_text(b.temp_dir() / "shell" / "SwiftShader.ini"),
                  "[Processor]\nThreadCount=" + std::to_string(threads) + "\n");
        // The browser still finds its resources through the links.
        EXPECT_EQ(page.evaluate("!!document.getElementById('c').getContext('webgl')"), true);
        const fs::path temp = b.temp_dir();
        b.close();
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_TRUE(fs::exists(exe)) << "closing removed the link, not the browser";
    }
}

TEST(BrowserRasteriser, FolderThatCannotBeLinkedLeavesTheBrowserAsItIs) {
    TempDir tmp;
    const fs::path exe = fs::canonical(SYSTEM_HEADLESS_SHELL);
    // A plain file in the place of a folder makes creating anything below it fail, even for root,
    // whom missing permissions would not stop.
    lt::testing::write_text(tmp / "file", "x");
    struct Case {
        const char* what;
        fs::path folder;
        fs::path executable;
    } cases[] = {
        {"under a file", tmp / "file" / "shell", exe},
        {"no such browser", tmp / "gone", "/nonexistent/chrome-headless-shell"},
        // A hard link cannot cross file systems.
        {"another file system", "/dev/shm/lt_test_shell_" + std::to_string(::getpid()), exe},
    };
    for (const auto& c : cases) {
        // An empty path tells the caller to start the original executable instead. A failed
        // attempt may not leave a half-filled folder behind.
        EXPECT_EQ(rasteriser_shell(c.folder, c.executable, 1), fs::path()) << c.what;
        EXPECT_FALSE(fs::exists(c.folder)) << c.what;
    }
    // The target is a file and not a folder, so the settings cannot be written, and the result
    // says so without an exception.
    EXPECT_FALSE(write_rasteriser_settings(tmp / "file", 1));

    // A browser whose temporary folder lies on another file system starts
    // and draws with the rasteriser's own thread count.
    if (!fs::is_directory("/dev/shm")) return;
    // Declared before the browser and therefore destroyed after it, so TMPDIR stays redirected for
    // the browser's whole life.
    ScopedTmpdir on_shm("/dev/shm");
    BrowserOptions bo;
    bo.rasteriser_threads = 1;
    Browser b(bo);
    Page page = b.new_page(page_opts(32, 32));
    page.set_content(WEBGL_PAGE);
    const GpuThreads g = wait_for_workers(b);
    // The rasteriser picks its own count here, which depends on the machine, so the test asks for
    // no more than one worker.
    EXPECT_GT(g.workers, 0);
    EXPECT_EQ(g.exe, exe);
    EXPECT_FALSE(fs::exists(b.temp_dir() / "shell"));
    EXPECT_EQ(page.evaluate("!!document.getElementById('c').getContext('webgl')"), true);
}
