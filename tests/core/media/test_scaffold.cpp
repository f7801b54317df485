// The renderer scaffold on the real browser and encoder: cancel-aware
// waits, every way out taking browser and encoder down, previews on their
// own thread, and lanes that stop together.
#include "core/media/scaffold.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <vips/vips8>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/media/encoder.h"
#include "core/media/preview.h"
#include "base/text.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

using namespace lt;
using namespace lt::media;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Signal 0 to the negative pid sends nothing and only asks whether the process group still has a
// member, so helper processes and unreaped children count too. It polls 100 times, 50 ms apart, so
// a group that stays alive costs about five seconds before false. With the callers' starting value
// of -1 the probe would hit process 1, which exists, so a browser that was never started is not
// reported as gone.
bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (::kill(-pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

PageSpec small_page(const std::string& body = "<body style='background:#336699'></body>") {
    PageSpec s;
    s.html = "<html>" + body + "</html>";
    s.width = 64;
    s.height = 36;
    s.render_geometry = false;
    return s;
}

// The same path must also be given to start_encoder, as both callers do. The tests send no frames;
// they only need an encoder process that is running when the render ends.
std::vector<std::string> encoder_command(const fs::path& out) {
    EncodeSettings e;
    e.fps = 5;
    e.frame_format = "png";
    return route_encoder_command(find_ffmpeg(), e, out);
}

class Scaffold : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. Only tests built on this fixture need a
    // browser; the plain TEST cases in between run without one.
    void SetUp() override {
        if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no headless shell";
    }
    lt::testing::TempDir dir_;
};

}  // namespace

TEST(RenderCancelledError, CarriesTheUserMessage) {
    try {
        throw RenderCancelled();
    } catch (const lt::Error& e) {
        EXPECT_STREQ(e.what(), "Vom User abgebrochen");
    }
}

TEST_F(Scaffold, CancelEndsEveryKindOfWaitAndTakesEverythingDown) {
    // Each wait a renderer makes, cancelled 300 ms in.
    struct Case {
        const char* wait;
        // Both objects are passed because the waits belong to different ones: sleep and poll to
        // the scaffold, the page call to the lane.
        std::function<void(RenderScaffold&, RenderLane&)> run;
    } cases[] = {
        {"sleep", [](RenderScaffold& s, RenderLane&) { s.sleep(60s); }},
        {"poll", [](RenderScaffold& s, RenderLane&) { s.poll([] { return false; }, 200ms, 60s); }},
        {"page call", [](RenderScaffold&, RenderLane& l) { l.page().evaluate("new Promise(() => {})", 60s); }},
    };
    for (const auto& c : cases) {
        std::atomic<bool> cancel{false};
        const fs::path out = dir_ / "c.mp4";
        pid_t browser = -1, encoder = -1;
        std::thread canceller;
        auto t0 = Clock::now();
        {
            // The third callback is the cancel query. It holds a reference to the flag, which is
            // therefore declared outside the block and outlives the scaffold.
            RenderScaffold s({{}, {}, [&] { return cancel.load(); }}, {});
            try {
                s.run([&]() -> std::string {
                    RenderLane& lane = s.open_lane(small_page());
                    browser = lane.browser().pid();
                    encoder = lane.start_encoder(encoder_command(out), out).pid();
                    // Started only when browser and encoder are up, so the cancel finds both
                    // running and not a launch in progress.
                    canceller = std::thread([&] {
                        std::this_thread::sleep_for(300ms);
                        cancel = true;
                    });
                    // Reset here so that the start of browser and encoder does not count. The 2.5
                    // s limit covers the 300 ms delay, the reaction to the cancel and the
                    // teardown, against a wait of 60 s.
                    t0 = Clock::now();
                    c.run(s, lane);
                    return "";
                });
                // Reached only if run() returns normally, which means that the wait ended without
                // noticing the cancel.
                ADD_FAILURE() << c.wait << ": not cancelled";
            } catch (const RenderCancelled&) {
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.wait << ": " << e.what();
            }
            // Taken down inside run(): nothing waits for the destructor.
            EXPECT_LT(seconds_since(t0), 2.5) << c.wait;
            EXPECT_TRUE(gone(browser)) << c.wait;
            EXPECT_TRUE(gone(encoder)) << c.wait;
            // The encoder was given this path, so a cancelled render must not leave a partial
            // video under the final name.
            EXPECT_FALSE(fs::exists(out)) << c.wait;
        }
        canceller.join();
    }
}

TEST_F(Scaffold, FailureClosesTheBrowserAndLeavesNoTemporaryFiles) {
    const fs::path temp = dir_ / ".x.part1.mp4";
    const fs::path out = dir_ / "f.mp4";
    pid_t browser = -1, encoder = -1;
    {
        RenderScaffold s({}, {});
        // run() cleans up and then lets the body's own exception through with its type, here the
        // script error and not a general one.
        EXPECT_THROW(s.run([&]() -> std::string {
            RenderLane& lane = s.open_lane(small_page());
            browser = lane.browser().pid();
            encoder = lane.start_encoder(encoder_command(out), out).pid();
            lt::testing::write_text(temp, "segment");
            // Registering the path hands the file's removal to the scaffold; the test itself never
            // deletes it.
            s.temporary_file(temp);
            // The name is not defined in the page, so the script throws there and the error comes
            // back through evaluate().
            lane.page().evaluate("missing_function()");
            return "";
        }),
                     platform::PageScriptError);
        EXPECT_TRUE(gone(browser));
        EXPECT_TRUE(gone(encoder));
        EXPECT_FALSE(fs::exists(temp));
    }
}

TEST_F(Scaffold, ProgressAndPreviewsNeverStopARender) {
    std::atomic<int> previews{0};
    std::thread::id preview_thread;
    std::string last;
    RenderCallbacks cb;
    // There is no try block around run() below, so if this exception got out of s.progress() the
    // test would fail.
    cb.progress = [](double, const std::string&) { throw std::runtime_error("interface gone"); };
    cb.preview = [&](const std::string& b64) {
        // The id and the text are plain variables written on the preview thread. Reading them
        // after run() relies on stop_previews() having ended that thread's calls; a read before it
        // would be a data race.
        preview_thread = std::this_thread::get_id();
        last = b64;
        ++previews;
    };
    RenderScaffold s(cb, {});
    s.run([&]() -> std::string {
        s.progress(0.5, "halb");
        RenderLane& lane = s.open_lane(small_page());
        platform::ScreenshotOptions shot;
        shot.format = platform::ImageFormat::png;
        // Offering does not wait for a preview to be made, so five offers may give anything from
        // one to five callbacks.
        for (int i = 0; i < 5; ++i) s.offer_preview(lane.page().screenshot(shot));
        s.stop_previews();
        return "";
    });
    // Frames the thread had no time for are skipped; the last one comes.
    EXPECT_GE(previews.load(), 1);
    EXPECT_LE(previews.load(), 5);
    EXPECT_NE(preview_thread, std::this_thread::get_id());
    // PNG screenshots went in, but the callback must get base64 of a JPEG, recognised here by its
    // first three bytes.
    EXPECT_EQ(lt::base64_decode(last).substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(Scaffold, ALaneThatFailsStopsTheOthers) {
    RenderScaffold s({}, {});
    auto t0 = Clock::now();
    try {
        s.run([&]() -> std::string {
            s.run_lanes(2, [&](int i) {
                RenderLane& lane = s.open_lane(small_page());
                // Thrown after the lane is open, so there is a browser to close in the failing
                // lane as well.
                if (i == 1) throw std::runtime_error("lane 1 broke");
                // Lane 0 would wait a minute; the failure ends it.
                lane.page().evaluate("new Promise(() => {})", 60s);
            });
            return "";
        });
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // Lane 0 is broken off as a consequence and fails too. The error handed on must be the
        // cause from lane 1, not that follow-up.
        EXPECT_STREQ(e.what(), "lane 1 broke");
    }
    // The limit includes starting two browsers, hence the wide margin; it only has to be clearly
    // below lane 0's 60 s.
    EXPECT_LT(seconds_since(t0), 15.0);
}

// Lane 0 is the one on the render thread (renderers report progress from
// it only), even when another lane's browser comes up first.
TEST_F(Scaffold, LanesKeepTheirNumbersWhateverOrderTheyOpenIn) {
    RenderScaffold s({}, {});
    std::atomic<bool> lane1_open{false};
    // Each lane writes only its own slot and the slots are read after run() has returned, so the
    // arrays need no lock.
    int index[2] = {-1, -1};
    std::thread::id thread[2];
    s.run([&]() -> std::string {
        s.run_lanes(2, [&](int i) {
            // Holding lane 0 back until lane 1 is open forces the reverse order. Numbers handed
            // out in order of opening would then give lane 1 index 0. Asking cancel_requested()
            // lets the loop end when the render is being stopped.
            if (i == 0)
                while (!lane1_open && !s.cancel_requested()) std::this_thread::sleep_for(10ms);
            RenderLane& lane = s.open_lane(small_page());
            index[i] = lane.index();
            thread[i] = std::this_thread::get_id();
            if (i == 1) lane1_open = true;
        });
        return "";
    });
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(index[1], 1);
    EXPECT_EQ(thread[0], std::this_thread::get_id());
}

TEST_F(Scaffold, CancelReachesEveryLane) {
    std::atomic<bool> cancel{false};
    RenderScaffold s({{}, {}, [&] { return cancel.load(); }}, {});
    std::thread canceller([&] {
        // Counted from before run(), so on a slow machine the cancel may arrive while a browser is
        // still starting. The expected exception is the same either way.
        std::this_thread::sleep_for(2s);
        cancel = true;
    });
    EXPECT_THROW(s.run([&]() -> std::string {
        s.run_lanes(2, [&](int i) {
            RenderLane& lane = s.open_lane(small_page());
            if (i == 0) return;  // done early: the render thread keeps asking
            lane.page().evaluate("new Promise(() => {})", 60s);
        });
        return "";
    }),
                 RenderCancelled);
    canceller.join();
}

// The window fetches the newest preview every PREVIEW_PERIOD: previews made
// faster are never seen, yet the render's last frame must still come.
TEST(PreviewPacing, NoFasterThanTheWindowShowsThemAndTheLastOneComes) {
    ASSERT_EQ(VIPS_INIT("test_scaffold"), 0);
    // Makes a small JPEG of one grey level. The encoder's buffer belongs to the caller, so it is
    // copied into the string first and then released with g_free.
    auto grey = [](int level) {
        vips::VImage img = vips::VImage::black(32, 32, vips::VImage::option()->set("bands", 3)) + level;
        void* buf = nullptr;
        size_t len = 0;
        img.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg", &buf, &len);
        std::string bytes(static_cast<const char*>(buf), len);
        g_free(buf);
        return bytes;
    };
    std::mutex mu;
    std::vector<std::string> made;
    const auto t0 = std::chrono::steady_clock::now();
    {
        PreviewWorker worker(
            [&](const std::string& b64) {
                std::lock_guard lock(mu);
                made.push_back(b64);
            },
            nullptr);
        // 20 frames, 25 ms apart: as a 40 frames/s render offers them.
        for (int i = 0; i < 20; ++i) {
            // Nineteen dark frames and one bright one: brightness alone tells at the end whether
            // the last offer got through.
            worker.offer(grey(i == 19 ? 250 : 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The last frame may still be waiting for its period when this is called, so stop() has to
        // deliver it before it ends the worker.
        worker.stop();
    }
    const double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0) /
                           std::chrono::duration<double>(PREVIEW_PERIOD);
    ASSERT_FALSE(made.empty());
    // The two extra allow for a first preview made at once and a last one made at the stop. With a
    // period of 100 ms, for example, the loop's 500 ms would be 5 periods and allow 7 previews.
    EXPECT_LE(static_cast<double>(made.size()), periods + 2.0) << made.size() << " previews in " << periods
                                                               << " periods";
    const std::string last = lt::base64_decode(made.back());
    vips::VImage img = vips::VImage::new_from_buffer(last.data(), last.size(), "");
    EXPECT_GT(img.getpoint(img.width() / 2, img.height() / 2)[0], 200) << "the last offered frame was dropped";
}
