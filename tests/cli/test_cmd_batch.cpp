// `lumotrek batch`, `render --frames … --part-out` and `join`, run as a
// user runs them, with the real browser and ffmpeg on the offline map.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/frame_digests.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::Cli;
using lt::testing::TempDir;

namespace {

std::string sample() { return (lt::testing::source_dir() / "resources" / "samples" / "mountain_loop.gpx").string(); }
std::string tcx() { return lt::testing::data_path("imports/ride.tcx").string(); }

// Throws if the report is missing or is no valid JSON, which fails the test that asked for it.
Json report_of(const fs::path& dir) { return Json::parse(lt::testing::read_text(dir / "batch-report.json")); }

// The key is the output's name with its extension, so a row that asks for "ride" is found as
// "ride.mp4". Two rows of the same name would fall together here, which is why the test with a
// doubled output goes by the position in the report instead.
std::map<std::string, Json> jobs_by_name(const Json& report) {
    std::map<std::string, Json> out;
    for (const auto& j : report["jobs"]) out[j["job"].get<std::string>()] = j;
    return out;
}

// Short renders: every kind at 320 × 180, 2 s at 5 fps.
const char* SMALL = R"("width": 320, "height": 180, "fps": 5, "duration_s": 2, "hold_s": 0)";

}  // namespace

// Two track formats, a broken track, a tour map and an elevation video:
// four outputs, one failure that stops nothing; the rerun skips all four,
// --force renders them again.
TEST(BatchCommand, LocalManifestRunsResumesAndReports) {
    // The rows are really rendered, which needs the browser; without it the test is skipped rather
    // than failed.
    if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no headless shell";
    Cli cli;
    TempDir work;
    lt::testing::write_text(work / "broken.gpx", "this is no track\n");
    const fs::path manifest = work / "m.json";
    // SMALL is a run of JSON members without braces, put into the manifest's common settings. With
    // 2 s at 5 fps each video has about 10 frames. The second row gives its output without an
    // extension, and the kind has to supply it.
    lt::testing::write_text(manifest, std::string(R"({"settings": {)") + SMALL + R"(}, "jobs": [
        {"track": ")" + sample() + R"(", "kind": "video", "output": "loop.mp4", "line_color": "#00aaff"},
        {"track": ")" + tcx() + R"(", "kind": "video", "output": "ride"},
        {"track": "broken.gpx", "kind": "video", "output": "broken.mp4"},
        {"track": ")" + sample() + R"(", "kind": "tourmap", "output": "map.png"},
        {"track": ")" + tcx() + R"(", "kind": "heightanim", "output": "profile.mp4"}]})");
    const fs::path out = work / "out";
    // Two rows may run at once, so the report must stay complete even when they do not finish in
    // the manifest's order.
    auto r = cli.run({"batch", manifest.string(), "-o", out.string(), "--jobs", "2"}, {}, std::chrono::seconds(600));
    EXPECT_EQ(r.code, 1) << r.err;  // one row failed
    auto jobs = jobs_by_name(report_of(out));
    ASSERT_EQ(jobs.size(), 5u) << r.err;
    for (const char* name : {"loop.mp4", "ride.mp4", "map.png", "profile.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(jobs[name]["status"], "done") << jobs[name].dump();
        // A size well above zero rules out an output that was only created and never filled.
        EXPECT_GT(fs::file_size(out / name), 1000u);
    }
    EXPECT_EQ(jobs["broken.mp4"]["status"], "failed");
    EXPECT_NE(jobs["broken.mp4"]["error"].get<std::string>(), "");
    EXPECT_FALSE(fs::exists(out / "broken.mp4"));
    const std::string csv = lt::testing::read_text(out / "batch-report.csv");
    // rfind with position 0 tests only the start of the text: the header has to be the very first
    // line.
    EXPECT_EQ(csv.rfind("job,status,output,seconds,error\n", 0), 0u);
    EXPECT_NE(csv.find("broken.mp4,failed"), std::string::npos) << csv;
    // Nothing half-written is left beside the outputs.
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();

    // The status "skipped" is only what the report claims; the unchanged time of the file shows
    // that it was not written again.
    const auto before = fs::last_write_time(out / "loop.mp4");
    r = cli.run({"batch", manifest.string(), "-o", out.string()}, {}, std::chrono::seconds(600));
    // Still 1 although nothing new went wrong: the broken track has no output that could be
    // skipped, so its row fails again.
    EXPECT_EQ(r.code, 1) << r.err;
    jobs = jobs_by_name(report_of(out));
    for (const char* name : {"loop.mp4", "ride.mp4", "map.png", "profile.mp4"}) EXPECT_EQ(jobs[name]["status"], "skipped") << name;
    EXPECT_EQ(fs::last_write_time(out / "loop.mp4"), before);

    // A changed row is rendered again, the others stay.
    std::string text = lt::testing::read_text(manifest);
    // The colour stands only in the row of loop.mp4, so that row alone differs from the last run.
    // The new value has the same 7 characters; if the old one were not found, replace would throw.
    text.replace(text.find("#00aaff"), 7, "#ff0000");
    lt::testing::write_text(manifest, text);
    r = cli.run({"batch", manifest.string(), "-o", out.string()}, {}, std::chrono::seconds(600));
    jobs = jobs_by_name(report_of(out));
    EXPECT_EQ(jobs["loop.mp4"]["status"], "done");
    EXPECT_EQ(jobs["ride.mp4"]["status"], "skipped");

    // Takes the output folder, not the manifest. Asking for the status succeeds with 0 even though
    // the batch it tells of had a failed row.
    auto status = cli.run({"batch", "--status", out.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("1 fehlgeschlagen"), std::string::npos) << status.out;
}

// Ctrl-C: the running task is stopped, the waiting ones never start, and
// the report says which was which (a cancel is no scheduler's doing).
TEST(BatchCommand, InterruptStopsTheBatchAndTheReportSaysSo) {
    if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no headless shell";
    Cli cli;
    TempDir work;
    const fs::path manifest = work / "m.csv";
    std::string rows = "track,kind,output,duration_s,width,height,fps\n";
    // 600 s at 30 fps make 18000 frames a row, so the first one is certain to be still at work
    // when the interrupt arrives.
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) rows += tcx() + ",heightanim," + name + ",600,320,180,30\n";
    lt::testing::write_text(manifest, rows);
    const fs::path out = work / "out";
    // Started directly and not through cli.run, because the test needs the pid and the progress
    // text while the program is still running.
    lt::platform::SpawnOptions so;
    // With one job at a time, b and c are still waiting while a runs. The check of their reasons
    // further down rests on this.
    so.argv = {(lt::testing::binary_dir() / "lumotrek").string(), "batch", manifest.string(), "-o", out.string(),
               "--jobs", "1"};
    so.pipe_stderr = true;
    so.pipe_stdout = true;
    so.env_set = cli.env();
    so.new_process_group = false;  // the interrupt goes to lumotrek alone, as from a shell
    auto p = lt::platform::Process::spawn(so);
    // Interrupt once the first task is under way.
    std::string err;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The deadline keeps a batch that never reports a running task from blocking the test for
    // good.
    while (err.find("1 laufen") == std::string::npos && std::chrono::steady_clock::now() < until) {
        // The wait ends after 200 ms at the latest, so the deadline is checked even while the
        // program writes nothing. A plain read would block.
        pollfd pfd{p.stderr_fd(), POLLIN, 0};
        if (poll(&pfd, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = read(p.stderr_fd(), buf, sizeof buf);
            // Zero means the program has closed its stderr, usually because it ended early. The
            // loop stops, and the ASSERT below shows what was written until then.
            if (n <= 0) break;
            // Collected over all reads, because the words searched for may arrive split between
            // two of them.
            err.append(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(err.find("1 laufen"), std::string::npos) << err;
    kill(p.pid(), SIGINT);
    const auto code = p.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "still running after the interrupt";
    // The shell's convention for a program ended by a signal: 128 plus the number of SIGINT, which
    // is 2.
    EXPECT_EQ(*code, 130);
    // The report has to be there and complete even though the batch was broken off: all three
    // rows, the ones never started included.
    auto jobs = jobs_by_name(report_of(out));
    ASSERT_EQ(jobs.size(), 3u);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        // An interrupted row counts as "failed", so only its reason tells a task that was stopped
        // from one that never began.
        EXPECT_EQ(jobs[name]["status"], "failed") << name;
        EXPECT_FALSE(fs::exists(out / name)) << name;
    }
    for (const char* name : {"b.mp4", "c.mp4"})
        EXPECT_EQ(jobs[name]["error"], "Abgebrochen, bevor die Aufgabe begann") << jobs[name].dump();
    EXPECT_EQ(jobs["a.mp4"]["error"].get<std::string>().find("Scheduler"), std::string::npos) << jobs["a.mp4"].dump();
}

// Faults found before anything renders: exit 2 with the reason, or the row
// failed in the report while the others run.
TEST(BatchCommand, BadManifestsAndFolders) {
    Cli cli;
    TempDir work;
    lt::testing::write_text(work / "typo.json", R"({"settings": {"widht": 3}, "jobs": [{"track": "x.gpx"}]})");
    lt::testing::write_text(work / "nothing.csv", "kind,output\nvideo,a\n");
    // A valid manifest, so in the cases that use it the fault can only come from the option or the
    // output folder.
    lt::testing::write_text(work / "ok.csv", "track,kind\n" + sample() + ",tourmap\n");
    // A plain file where the output path needs a folder: "file/sub" cannot be created, whatever
    // rights the user has.
    lt::testing::write_text(work / "file", "a file, not a folder");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string want;
    } cases[] = {
        {{"batch", (work / "typo.json").string()}, 2, "widht"},
        {{"batch", (work / "nothing.csv").string()}, 2, "track"},
        {{"batch", (work / "missing.csv").string()}, 2, "nicht lesbar"},
        {{"batch", (work / "ok.csv").string(), "-o", (work / "file" / "sub").string()}, 2, "nicht beschreibbar"},
        {{"batch", (work / "ok.csv").string(), "--jobs", "0"}, 2, "--jobs"},
        {{"batch", (work / "ok.csv").string(), "--engine", "cloud"}, 2, "--engine"},
        {{"batch"}, 2, "MANIFEST"},
    };
    for (const auto& c : cases) {
        // The last argument names the case in a failure; it is the faulty value or path, or
        // "batch" itself where the manifest is left out.
        SCOPED_TRACE(c.args.back());
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    }

    // Rows that cannot run are failures of their own; no renderer needed.
    lt::testing::write_text(work / "rows.csv",
                            "track,kind,output,pitch,nonsense\n"
                            "missing.gpx,video,a,,\n" + sample() + ",slideshow,b,,\n" + sample() +
                                ",video,c.mp4,,1\n" + sample() + ",tourmap,c.mp4,,\n");
    // Each of the four rows has one fault of its own: a missing track, an unknown kind, a value in
    // an unknown column, and an output name already taken. The unknown column is blamed only where
    // a row fills it, so rows 1, 2 and 4 must show their own reasons.
    const fs::path out = work / "out";
    auto r = cli.run({"batch", (work / "rows.csv").string(), "-o", out.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const Json report = report_of(out);
    // The report keeps the order of the manifest, so the index is the row.
    ASSERT_EQ(report["jobs"].size(), 4u);
    EXPECT_NE(report["jobs"][0]["error"].get<std::string>().find("missing.gpx"), std::string::npos);
    EXPECT_NE(report["jobs"][1]["error"].get<std::string>().find("slideshow"), std::string::npos);
    EXPECT_NE(report["jobs"][2]["error"].get<std::string>().find("nonsense"), std::string::npos);
    // Row 4 is refused for its name although row 3, which has c.mp4 first, fails as well: a name
    // is taken as soon as an earlier row asks for it.
    EXPECT_NE(report["jobs"][3]["error"].get<std::string>().find("doppelt"), std::string::npos);
    EXPECT_EQ(report["failed"], 4);

    // The same in an English locale: the summary, the rows' reasons and a
    // usage error, with no German word of them left.
    const std::map<std::string, std::string> en{{"LANG", "C"}};
    // The same folder again: failed rows are not skipped, so all four are tried and reported anew.
    r = cli.run({"batch", (work / "rows.csv").string(), "-o", out.string()}, en);
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string want : {"Batch: 0 done, 4 failed — report: ", "  Row ", "Track not found: ", "slideshow",
                                   "twice"})
        EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    // These are words the German output uses for the same things; one of them here would mean that
    // a text was missed in the translation.
    for (const std::string german : {"fertig", "fehlgeschlagen", "Zeile", "Bericht", "doppelt", "nicht gefunden"})
        EXPECT_EQ(r.err.find(german), std::string::npos) << german << "\n" << r.err;
    r = cli.run({"batch"}, en);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("MANIFEST missing"), std::string::npos) << r.err;
}

// A video in three parts joins into what the one-piece render makes, frame
// for frame (ProRes codes every frame on its own, so equal pictures give
// equal frames); parts of another render, gaps and ranges outside the plan
// are refused.
TEST(BatchCommand, PartsJoinIntoTheWholeVideo) {
    if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no headless shell";
    Cli cli;
    // Set for the whole Cli, so the one-piece render and the parts are coded alike.
    cli.settings({{"render", {{"codec", "prores"}}}});
    TempDir out;
    // 3 s at 5 fps without a hold make 15 frames, numbered 0 to 14. The ranges below refer to
    // these.
    const std::vector<std::string> common = {"render", sample(), "--width", "320", "--height", "180", "--fps", "5",
                                             "--duration", "3", "--hold", "0"};
    // Every render starts from the same arguments, and the caller adds only what differs. Parts
    // can be joined only if they come from the same plan, so a size or rate changed for one has to
    // change for all.
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return cli.run(args, {}, std::chrono::seconds(300));
    };
    auto r = run({"-o", (out / "whole.mov").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // One digest per frame in playing order, so comparing two lists finds a frame that is changed,
    // missing or out of place.
    const auto whole = lt::testing::frame_digests(out / "whole.mov");
    ASSERT_EQ(whole.size(), 15u);
    // Uneven ranges, given out of order.
    for (const auto& [range, name] : std::vector<std::pair<std::string, std::string>>{
             {"9:", "c.mov"}, {"0:4", "a.mov"}, {"4:9", "b.mov"}}) {
        // A range includes its first frame but not its last: 0:4 gives 4 frames, 4:9 gives 5, and
        // 9: runs to the end with 6, which makes 15 in all.
        r = run({"--frames", range, "--part-out", (out / name).string()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(lt::testing::frame_digests(out / "b.mov").size(), 5u);
    // The parts are named in the order c, a, b, so join has to sort them by their frame ranges and
    // not by the command line.
    r = cli.run({"join", (out / "c.mov").string(), (out / "a.mov").string(), (out / "b.mov").string(), "-o",
                 (out / "joined.mov").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lt::testing::frame_digests(out / "joined.mov"), whole);

    // Another plan (another pitch) and the faults of a join.
    r = run({"--set", "pitch=10", "--frames", "4:9", "--part-out", (out / "other.mov").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // a with c lacks the frames 4 to 8; a given twice covers 0 to 3 twice; whole.mov was rendered
    // with -o and is therefore no part.
    struct Case {
        std::vector<std::string> parts;
        std::string want;
    } cases[] = {
        {{"a.mov", "other.mov", "c.mov"}, "verschiedener"},
        {{"a.mov", "c.mov"}, "fehlen"},
        {{"a.mov", "a.mov", "b.mov", "c.mov"}, "überlappen"},
        {{"whole.mov"}, "Kein Teil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<std::string> args = {"join"};
        for (const auto& p : c.parts) args.push_back((out / p).string());
        args.insert(args.end(), {"-o", (out / "bad.mov").string()});
        r = cli.run(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        // The parts are judged before the output is kept: a refused join leaves no file that could
        // pass for a finished video.
        EXPECT_FALSE(fs::exists(out / "bad.mov"));
    }
    // The range starts within the plan but ends beyond its 15 frames. It is refused, not
    // shortened, and since this shows only once the plan is known, the code is 1.
    r = run({"--frames", "10:20", "--part-out", (out / "late.mov").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("außerhalb des Plans (0:15)"), std::string::npos) << r.err;
    // Here the range itself is malformed, with a dash for the colon. That can be told from the
    // arguments alone, hence 2.
    r = run({"--frames", "4-9", "--part-out", (out / "x.mov").string()});
    EXPECT_EQ(r.code, 2);
    // --frames without --part-out is a usage error too: a piece of a video must be asked for as a
    // part.
    r = run({"--frames", "0:4"});
    EXPECT_EQ(r.code, 2);
}
