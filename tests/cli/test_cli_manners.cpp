// How the `lumotrek` program answers bad input, help requests and the end of
// a `call`: run as a child process, as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/small_disk.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::Json;
using lt::testing::TempDir;

namespace {

// Used only in failure messages. An empty argument still adds its separating space, so {"render",
// ""} shows as "render" with a trailing space.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

std::string track() { return lt::testing::sample_track().string(); }

// Processes whose command line names `needle` (the browsers of one test).
size_t processes_naming(const std::string& needle) {
    // The needle is a path only one test uses, such as its temporary folder, so browsers started
    // by other tests running at the same time do not count.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // Process folders in /proc are named by the pid alone; entries such as "self" or "meminfo"
        // hold a non-digit and are passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd;
        // A process can end between the listing and this read; a read that throws then drops the
        // entry instead of failing the test.
        try {
            // The arguments in cmdline are separated by NUL bytes, not spaces, so a needle is
            // found only if it lies within a single argument.
            cmd = lt::testing::read_text(e.path() / "cmdline");
        } catch (...) {
            continue;
        }
        // If the stat file cannot be read, the text stays empty, no ')' is found and the process
        // counts as running. The doubt goes against the test, not in its favour.
        std::string stat;
        try {
            stat = lt::testing::read_text(e.path() / "stat");
        } catch (...) {
        }
        // The second field of stat is the program name in parentheses, and that name may itself
        // hold spaces or ')'. Only the last ')' is sure to end it: in "42 (a) b) Z 1" the state
        // letter stands two characters after it.
        const size_t close = stat.rfind(')');
        // A zombie has already ended and only waits for its parent to collect it, so it is not a
        // process left running. The size check comes before the index, so a cut-off text is not
        // read past its end.
        const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (!zombie && cmd.find(needle) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace

// Each of these once crashed, hung or failed late; now each is refused at
// once with a German message naming what is wrong, before any browser.
TEST(CommandLineManners, BadInputIsRefusedUpFrontWithTheReason) {
    TempDir scratch;
    // Serves as a path component that exists but is no folder: an output below it must be refused
    // for another reason than a missing folder.
    lt::testing::write_text(scratch / "plain_file", "x");
    const std::string fifo = (scratch / "fifo").string();
    // Opening a named pipe blocks until the other end is opened, and nothing here ever does that.
    // A command that opened it before checking the file type would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Outputs with the extension the command would give them.
    const std::string video_fifo = (scratch / "video.mp4").string(), map_fifo = (scratch / "map.png").string(),
                      gpx_fifo = (scratch / "route.gpx").string();
    // An ASSERT, because without the pipe the path would be an ordinary new output file, and the
    // command would render instead of refusing.
    for (const auto& f : {video_fifo, map_fifo, gpx_fifo}) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    // In this table code 2 goes with arguments that are refused as written, such as a bad number
    // or an empty path. Code 1 goes with requests that are well formed but cannot be carried out,
    // such as a missing folder or a render without a single frame.
    struct Case {
        std::vector<std::string> args;
        int code;
        // Looked for as a part of stderr, so a row can give just the option's name or the whole
        // reason with the offending value.
        std::string message;
    } cases[] = {
        {{"tourmap", track(), "--set", "width=-5"}, 2, "--set width: Ungültige Bildgröße"},
        {{"tourmap", track(), "--set", "height=-1"}, 2, "--set height: Ungültige Bildgröße"},
        {{"tourmap", track(), "--width", "0"}, 2, "--width: Ungültige Bildgröße"},
        {{"render", track(), "--set", "width=-5"}, 2, "--set width"},
        {{"heightanim", track(), "--height", "100000"}, 2, "--height"},
        {{"heightanim", track(), "--fps", "0"}, 2, "--fps"},
        {{"render", ""}, 2, "leerer Pfad"},
        {{"heightanim", ""}, 2, "leerer Pfad"},
        {{"tourmap", ""}, 2, "leerer Pfad"},
        {{"render", track(), "--set", "fps=abc"}, 2, "--set fps"},
        {{"render", track(), "--set", "pitch={"}, 2, "--set pitch erwartet eine Zahl"},
        {{"render", track(), "--duration", "1e300"}, 2, "--duration: Ungültige Dauer"},
        {{"render", track(), "--intro", "nan"}, 2, "--intro: Ungültige Dauer"},
        {{"render", track(), "--style", "nope"}, 2, "unbekannter Kartenstil 'nope'; bekannt sind: satellite"},
        {{"tourmap", track(), "--set", "map_style=nope"}, 2, "bekannt sind:"},
        {{"tourmap", track(), track()}, 2, "mehr als eine Track-Datei"},
        {{"render", track(), track(), "--transparent"}, 1,
         "Multi-Track-Render mit transparentem Hintergrund wird nicht unterstützt"},
        {{"render", track(), "--duration", "0", "--hold", "0", "--intro", "0"}, 1, "kein einziges Bild"},
        {{"render", track(), "-o", "/nonexistent/folder/x.mp4"}, 1, "Ausgabeordner existiert nicht"},
        {{"heightanim", track(), "-o", (scratch / "plain_file" / "x.mp4").string()}, 1, "Ausgabeordner ist kein Ordner"},
        {{"tourmap", track(), "-o", "/nonexistent/folder/x.png"}, 1, "Ausgabeordner existiert nicht"},
        {{"render", "/nonexistent/x.gpx"}, 1, "GPX-Datei fehlt oder existiert nicht"},
        {{"render", "/dev/zero"}, 1, "GPX-Datei fehlt oder existiert nicht"},
        {{"tourmap", fifo}, 1, "GPX-Datei fehlt oder existiert nicht"},
        {{"heightanim", scratch.path().string()}, 1, "GPX-Datei fehlt oder existiert nicht"},
        // A named pipe as output would take the video and never end.
        {{"render", track(), "-o", video_fifo}, 1, "Ausgabe ist keine gewöhnliche Datei: " + video_fifo},
        {{"heightanim", track(), "-o", video_fifo}, 1, "Ausgabe ist keine gewöhnliche Datei: " + video_fifo},
        {{"tourmap", track(), "-o", map_fifo}, 1, "Ausgabe ist keine gewöhnliche Datei: " + map_fifo},
        {{"route", "--mode", "arc", "8.5,47.3", "8.6,47.4", "-o", gpx_fifo}, 1,
         "Ausgabe ist keine gewöhnliche Datei: " + gpx_fifo},
        // The option's name given to --set is the option, with its check.
        {{"render", track(), "--set", "duration=-1"}, 2, "--set duration: Ungültige Dauer"},
        {{"heightanim", track(), "--set", "hold=1e9"}, 2, "--set hold: Ungültige Dauer"},
        {{"render", track(), "--set", "intro=abc"}, 2, "--set intro: Ungültige Dauer"},
        // Decimal numbers only.
        {{"render", track(), "--width", "0x100"}, 2, "--width: Ungültige Bildgröße"},
        {{"tourmap", track(), "--set", "width=0x100"}, 2, "--set width: Ungültige Bildgröße"},
        {{"route", "--mode", "arc", "0x10,0x10", "8.6,47.4"}, 2,
         "keine gültige Koordinate (LON,LAT als Dezimalzahlen erwartet): 0x10,0x10"},
        {{"route", "--mode", "arc", "8.5,47.3", "1e999,5"}, 2, "keine gültige Koordinate"},
        {{"route", "--mode", "arc", "8.5,47.3", "inf,5"}, 2, "keine gültige Koordinate"},
        {{"geotag", track(), scratch.path().string(), "--max-gap", "inf"}, 2, "--max-gap braucht eine Zahl: inf"},
        {{"geotag", track(), scratch.path().string(), "--max-gap", "nan"}, 2, "--max-gap braucht eine Zahl: nan"},
        {{"geotag", track(), scratch.path().string(), "--max-gap", "-5"}, 2, "--max-gap braucht eine Zahl ab 0: -5"},
        {{"geotag", track(), scratch.path().string(), "--offset", "0x10"}, 2, "--offset braucht eine Zahl: 0x10"},
        {{"geotag", track(), scratch.path().string(), "--tz", "+0x5"}, 2, "--tz erwartet ±HH:MM: +0x5"},
        {{"geotag", "", scratch.path().string()}, 2, "leerer Pfad statt einer Track-Datei"},
        {{"geotag", track(), ""}, 2, "leerer Pfad statt eines Fotos oder Ordners"},
    };
    // Each row gets its own Cli, so the browser folder count at the end of the loop belongs to
    // that row alone.
    for (const auto& c : cases) {
        Cli cli;
        const std::string shown = joined(c.args);
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
        // The refusal belongs on stderr; a script that reads the result from stdout must get
        // nothing it could take for a path.
        EXPECT_TRUE(lt::trim(r.out).empty()) << shown << "\n" << r.out;
        // No trace, no log lines, no notice before the refusal.
        for (const char* noise : {"Traceback", "terminate", "[ERROR]", "[WARNING]", "Kein Mapbox-Token"})
            EXPECT_EQ(r.err.find(noise), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(cli.browser_folders(), 0u) << shown;
    }
}

// The same failing command runs twice and only the environment differs, so the trace in the second
// run can come from LUMOTREK_DEBUG alone. The exit code stays 1 in both.
TEST(CommandLineManners, FailuresShowTheFirstLineAndTheTraceOnlyWhenDebugging) {
    Cli cli;
    const std::string one_point = lt::testing::data_path("heightanim/one_point.gpx").string();
    auto r = cli.run({"heightanim", one_point, "--width", "160", "--height", "90"});
    EXPECT_EQ(r.code, 1);
    // The line break is part of the search: the message must end its line, with no source position
    // or other detail added behind it.
    EXPECT_NE(r.err.find("Fehler: GPX hat zu wenig Punkte (< 2)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;

    r = cli.run({"heightanim", one_point, "--width", "160", "--height", "90"}, {{"LUMOTREK_DEBUG", "1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
}

TEST(CommandLineManners, HelpGoesToStandardOutputAndCreatesNothing) {
    // The last request also holds a width that is no number. Help must win over that fault and
    // exit with 0, so it has to be recognised before the values are judged.
    const std::vector<std::vector<std::string>> asks = {
        {"--help"},           {"-h"},          {"render", "--help"}, {"heightanim", "-h"},
        {"tourmap", "--help"}, {"route", "--help"}, {"call", "--help"},  {"call", "--list"},
        {"render", track(), "--width", "wide", "--help"},
    };
    for (const auto& args : asks) {
        // A new Cli brings a home folder no earlier request has touched, so a folder found there
        // below was made by this very run.
        Cli cli;
        const std::string shown = joined(args);
        auto r = cli.run(args);
        EXPECT_EQ(r.code, 0) << shown << "\n" << r.err;
        EXPECT_FALSE(r.out.empty()) << shown;
        // Empty without trimming: even a notice or a lone line break on stderr fails the request.
        EXPECT_TRUE(r.err.empty()) << shown << "\n" << r.err;
        for (const char* made : {"data", "Pictures", "cache"})
            EXPECT_FALSE(fs::exists(cli.home.path() / made)) << shown << " made " << made;
    }
    Cli cli;
    // --transparent is offered only where it works.
    for (const char* cmd : {"heightanim", "render"})
        EXPECT_NE(cli.run({cmd, "--help"}).out.find("--transparent"), std::string::npos) << cmd;
    // The counterpart to the loop above: offering the option here would promise something the
    // command does not do.
    EXPECT_EQ(cli.run({"tourmap", "--help"}).out.find("--transparent"), std::string::npos);
    const std::string list = cli.run({"call", "--list"}).out;
    // With the line break in the search the name has to end its line, so a longer method name that
    // only starts this way does not count.
    for (const char* method : {"settings_get", "animator_start_render", "animator_load_gpx"})
        EXPECT_NE(list.find(std::string(method) + "\n"), std::string::npos) << method;
    EXPECT_NE(cli.run({"call", "--help"}).out.find("lumotrek call --list"), std::string::npos);
}

// A job a `call` started is stopped as the command ends: the process ends
// within seconds (not when the render would have finished) and no browser
// or browser folder is left.
TEST(CommandLineManners, CallStopsItsJobAtExitAndLeavesNoBrowser) {
    Cli cli;
    TempDir out;
    // 600 s at 5 fps make 3000 frames, far more than can be drawn within the time limit below. If
    // the command waited for its job, the test would notice.
    const Json req = {{"gpx_path", track()},  {"map_style", "offline"},  {"width", 160},
                      {"height", 90},         {"fps", 5},                {"duration_s", 600},
                      {"output_path", (out / "long.mp4").string()}};
    // A steady clock, so a change of the system time during the run cannot falsify the
    // measurement. The span covers the start of the program, the call and the stopping of the job.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cli.run({"call", "animator_start_render", req.dump()});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // An ASSERT, because the output is parsed as JSON next, and a failed run may have written
    // none.
    ASSERT_EQ(r.code, 0) << r.err;
    // The answer only says that the job was started, not that the video is done. A missing "ok"
    // counts as a failure.
    EXPECT_TRUE(Json::parse(r.out).value("ok", false)) << r.out;
    // The render itself would take minutes; stopping takes a few seconds.
    EXPECT_LT(seconds, 20.0);
    // The browser's command line names a path below this Cli's temporary folder, which makes the
    // folder the needle to search for.
    EXPECT_EQ(processes_naming(cli.tmp().string()), 0u);
    EXPECT_EQ(cli.browser_folders(), 0u);
}

// The width × height of a video (ffprobe) or a PNG file (its header).
std::pair<int, int> picture_size(const fs::path& file) {
    if (file.extension() == ".png") {
        const std::string b = lt::testing::read_text(file);
        // PNG stores its numbers with the highest byte first. Each byte goes through unsigned char
        // because a plain char may be signed, and a byte from 0x80 up would then turn negative and
        // spoil the sum. The bytes 00 00 20 00 give 0x20 << 8 = 8192.
        auto be32 = [&](size_t at) {
            return (static_cast<unsigned char>(b[at]) << 24) | (static_cast<unsigned char>(b[at + 1]) << 16) |
                   (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
        };
        // Before the width come 8 bytes of signature, 4 of chunk length and 4 of chunk type, so
        // the width starts at byte 16 and the height at 20. The last byte read is 23; the size is
        // checked first, and a shorter file gives 0 × 0, which matches no expected size.
        return b.size() > 24 ? std::make_pair(be32(16), be32(20)) : std::make_pair(0, 0);
    }
    auto r = lt::platform::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=width,height", "-of", "json", file.string()});
    // The third argument turns exceptions off: output that is no JSON, as after a failed ffprobe,
    // gives a discarded value and ends as 0 × 0 below.
    const Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return {0, 0};
    return {j["streams"][0].value("width", 0), j["streams"][0].value("height", 0)};
}

// Every size the bounds let through renders, at the corners of the range:
// the smallest frames, and the longest and thinnest ones. Odd sizes are
// refused at the start where the codec cannot take them, and work elsewhere.
TEST(CommandLineManners, SizesAtTheBoundsRender) {
    // 16 and 8192 are the corners of the range; 17 × 8191 lies just inside it with both sides odd.
    // That pair is missing for render, whose refusal of odd sizes is tested after the loop.
    struct Case {
        const char* command;
        int width, height;
    } cases[] = {
        {"render", 16, 16},     {"render", 8192, 16},     {"render", 16, 8192},
        {"heightanim", 16, 16}, {"heightanim", 8192, 16}, {"heightanim", 17, 8191},
        {"tourmap", 16, 16},    {"tourmap", 8192, 16},    {"tourmap", 16, 8192}, {"tourmap", 17, 8191},
    };
    Cli cli;
    TempDir out;
    for (const auto& c : cases) {
        const std::string tag = std::string(c.command) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        const bool map = std::string(c.command) == "tourmap";
        // The size is part of the name, so no case can pass on a file left by an earlier one. The
        // extension also decides how picture_size reads the file.
        const fs::path file = out / (std::string(c.command) + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) + (map ? ".png" : ".mp4"));
        std::vector<std::string> args = {c.command, track(), "--width", std::to_string(c.width), "--height",
                                         std::to_string(c.height), "-o", file.string()};
        // 2 fps for 1 s without a hold keeps each video to about two frames; what counts here is
        // the size, not the length. A tour map is a single picture and takes no timing.
        if (!map) args.insert(args.end(), {"--fps", "2", "--duration", "1", "--hold", "0"});
        auto r = cli.run(args);
        EXPECT_EQ(r.code, 0) << tag << "\n" << r.err;
        // The exit code alone would not show a picture that was silently rounded or cropped to
        // another size, so the file itself is measured.
        EXPECT_EQ(picture_size(file), std::make_pair(c.width, c.height)) << tag;
    }
    // Only the width is odd, which is enough for the refusal. Both sides lie within the general
    // bounds, so this is a fault of size and codec together and ends with 1, not with the 2 of a
    // size out of range.
    auto odd = cli.run({"render", track(), "--width", "17", "--height", "16", "-o", (out / "odd.mp4").string()});
    EXPECT_EQ(odd.code, 1);
    EXPECT_NE(odd.err.find("Ungültige Bildgröße für H.264/H.265 (17×16): Breite und Höhe müssen gerade Zahlen sein."),
              std::string::npos)
        << odd.err;
    // All runs shared this Cli, so one count at the end covers them all, the refused one included.
    EXPECT_EQ(cli.browser_folders(), 0u);
}

// A render onto a full disk says so in German, and leaves no file behind
// there (the video's hidden file is removed too).
TEST(CommandLineManners, FullDiskIsSaidPlainly) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"render", track(), "--fps", "5", "--duration", "4", "--hold", "0"}, "r.mp4"},
        {{"heightanim", track(), "--fps", "5", "--duration", "4", "--hold", "0"}, "h.mp4"},
        {{"tourmap", track()}, "t.png"},
    };
    // Not const: the output path is known only once the disk exists, so the loop completes the
    // arguments of each case itself.
    for (auto& c : cases) {
        lt::testing::SmallDisk disk(64 * 1024);
        // Skips the whole test, not just this case, where the machine cannot provide such a disk.
        if (!disk.available()) GTEST_SKIP() << "no small disk to fill: " << disk.why();
        // Filled before the command starts, so the failure comes from writing the output and not
        // from a limit reached by chance midway.
        disk.fill();
        Cli cli;
        const fs::path out = disk / c.output;
        c.args.insert(c.args.end(), {"--width", "160", "--height", "90", "-o", out.string()});
        const std::string shown = joined(c.args);
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, 1) << shown << "\n" << r.err;
        // The path in the message is the output the user asked for, not the hidden file the video
        // is first written to.
        EXPECT_NE(r.err.find("Fehler: Der Datenträger ist voll: " + out.string() + " konnte nicht geschrieben werden."),
                  std::string::npos)
            << shown << "\n" << r.err;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(disk.path())) left.push_back(e.path().filename().string());
        // The listing includes hidden files, and the comparison is exact: besides the file that
        // fills the disk nothing may remain, not even an empty output.
        EXPECT_EQ(left, std::vector<std::string>{"filler"}) << shown;
    }
}

// An existing folder as output takes the file under its default name.
TEST(CommandLineManners, OutputFolderTakesTheDefaultName) {
    Cli cli;
    TempDir out;
    auto r = cli.run({"heightanim", lt::testing::data_path("heightanim/hill.gpx").string(), "-o", out.path().string(),
                      "--width", "160", "--height", "90", "--fps", "5", "--duration", "1", "--hold", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The default name is the track's stem with "_height.mp4", so hill.gpx gives hill_height.mp4.
    // Apart from white space at the ends, stdout holds the finished path and nothing else.
    EXPECT_EQ(lt::trim(r.out), (out / "hill_height.mp4").string());
    EXPECT_TRUE(fs::is_regular_file(out / "hill_height.mp4"));
}
