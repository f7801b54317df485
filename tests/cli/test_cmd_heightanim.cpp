// `lumotrek heightanim` run as a child process, as a user would.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::Json;
using lt::testing::data_path;
using lt::testing::TempDir;

namespace {

// Has ffprobe decode the first video stream and count its frames, rather than trust a number in
// the container. Unparsable output or a file without a video stream gives an empty object, so the
// callers' value() falls back to its default and the expectation fails without an exception.
Json probe(const fs::path& video) {
    auto r = lt::platform::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=codec_name,nb_read_frames", "-of", "json",
                                        video.string()});
    Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return Json::object();
    return j["streams"][0];
}

// One second at 10 fps with no hold makes ten frames, the number the first test counts in the
// finished video.
const std::vector<std::string> kSmall = {"--width", "320", "--height", "180", "--fps", "10", "--duration", "1",
                                         "--hold", "0"};

// Takes its argument by value, so the options are appended to a copy and kSmall stays as it is for
// the next caller.
std::vector<std::string> with_small(std::vector<std::string> head) {
    head.insert(head.end(), kSmall.begin(), kSmall.end());
    return head;
}

}  // namespace

TEST(HeightanimCommand, WritesTheVideoAndPrintsItsPath) {
    Cli cli;
    TempDir out;
    fs::path video = out / "h.mp4";
    auto r = cli.run(with_small({"heightanim", data_path("heightanim/hill.gpx").string(), "-o", video.string()}));
    ASSERT_EQ(r.code, 0) << r.err;
    // Stdout holds the path and nothing else, so a script can use it directly; progress goes to
    // stderr.
    EXPECT_EQ(lt::trim(r.out), video.string());
    Json s = probe(video);
    EXPECT_EQ(s.value("codec_name", ""), "h264");
    // ffprobe's JSON gives this count as a string, so it is compared with "10" and not with a
    // number.
    EXPECT_EQ(s.value("nb_read_frames", ""), "10");
    EXPECT_NE(r.err.find("Fertig."), std::string::npos);  // progress lines on a non-terminal
}

TEST(HeightanimCommand, FailuresExitNonZeroWithTheError) {
    Cli cli;
    TempDir out;
    auto r = cli.run(with_small({"heightanim", data_path("heightanim/one_point.gpx").string(), "-o",
                                 (out / "h.mp4").string()}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("GPX hat zu wenig Punkte (< 2)"), std::string::npos) << r.err;
    // A failed run must not print a path that a caller could take for a finished video.
    EXPECT_TRUE(lt::trim(r.out).empty());

    r = cli.run({"heightanim", (out / "missing.gpx").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("GPX-Datei fehlt oder existiert nicht"), std::string::npos) << r.err;

    // The track is the one that renders in the other tests, so the failure has to come from the
    // environment: the browser path points to a temporary folder in which no browser was
    // installed.
    r = cli.run({"heightanim", data_path("heightanim/hill.gpx").string()},
                {{"PLAYWRIGHT_BROWSERS_PATH", out.path().string()}, {"LT_NO_SYSTEM_BROWSER", "1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Fehler: "), std::string::npos) << r.err;

    // A width that isn't a number is a usage error, so the code is 2 and the usage text goes to
    // stderr.
    r = cli.run({"heightanim", "--width", "wide"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usage: lumotrek heightanim TRACK"), std::string::npos) << r.err;
}

TEST(HeightanimCommand, InterruptCancelsAndLeavesNoFile) {
    Cli cli;
    TempDir out;
    fs::path video = out / "h.mp4";
    lt::platform::SpawnOptions so;
    // At least 600 frames (60 s at 10 fps) keep the job running long enough for the interrupt to
    // arrive in the middle.
    so.argv = {(lt::testing::binary_dir() / "lumotrek").string(), "heightanim",
               data_path("heightanim/hill.gpx").string(), "-o", video.string(), "--width", "320", "--height", "180",
               "--fps", "10", "--duration", "60"};
    so.pipe_stderr = true;
    so.pipe_stdout = true;
    so.env_set = cli.env();
    so.new_process_group = false;  // the interrupt goes to lumotrek alone, as from a shell
    auto p = lt::platform::Process::spawn(so);

    // Interrupt once frames are being written.
    std::string err;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The text is collected over several reads, so "Frame " is found even if it is split between
    // two of them.
    while (err.find("Frame ") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd pfd{p.stderr_fd(), POLLIN, 0};
        // The 200 ms limit lets the loop look at its deadline again while the child is silent; a
        // bare read would block.
        if (poll(&pfd, 1, 200) > 0) {
            char buf[4096];
            ssize_t n = read(p.stderr_fd(), buf, sizeof buf);
            // Zero means the child has closed stderr, usually because it ended. Leaving the loop
            // lets the assertion below fail at once with the text so far.
            if (n <= 0) break;
            err.append(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(err.find("Frame "), std::string::npos) << err;
    kill(p.pid(), SIGINT);
    auto code = p.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value()) << "still running after the interrupt";
    // 128 + 2, the shell's convention for a program ended by SIGINT.
    EXPECT_EQ(*code, 130);
    EXPECT_FALSE(fs::exists(video));
}

// Once ten frames are done the progress lines tell the time left; the
// finished job says how long it took.
TEST(HeightanimCommand, ProgressTellsElapsedAndRemainingTime) {
    Cli cli;
    TempDir out;
    // 60 s at 10 fps without a hold gives exactly the 600 frames that the pattern below expects as
    // the total.
    auto r = cli.run({"heightanim", data_path("heightanim/hill.gpx").string(), "-o", (out / "h.mp4").string(),
                      "--width", "320", "--height", "180", "--fps", "10", "--duration", "60", "--hold", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The lines come from polls, so which frames show is chance; every one
    // is checked against its frame number. (Enough frames that a fast
    // machine still shows some past the first dozen.)
    const std::regex frame_line(R"(Frame (\d+) / 600 · \d+:\d\d vergangen(, noch ca\. \d+:\d\d)?)");
    int after = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, frame_line)) continue;
        const int frame = std::stoi(m[1]);
        // Group 2 is the optional part with the remaining time; it is unmatched when the line
        // shows the elapsed time alone.
        const bool told = m[2].matched;
        if (frame < 10) {
            EXPECT_FALSE(told) << line;
        }
        // Frames 10 to 12 may show the remaining time or not, so the test doesn't depend on the
        // exact line where it first appears.
        if (frame > 12) {
            EXPECT_TRUE(told) << line;
            ++after;
        }
    }
    // Without this the test would also pass if no line matched the pattern or no late frame was
    // shown.
    EXPECT_GT(after, 0) << r.err;
    // The 0: asks for a job reported as taking less than a minute.
    EXPECT_NE(r.err.find("Fertig in 0:"), std::string::npos) << r.err;
}
