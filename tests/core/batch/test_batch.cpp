// Manifests, job hashes, task results and the report, without renderers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "core/batch/jobs.h"
#include "core/batch/manifest.h"
#include "core/batch/pool.h"
#include "core/batch/slurm.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::TempDir;
using namespace lt::batch;

namespace {

// A folder with two tracks the rows can name.
struct Tracks {
    // Declared first and so created before the constructor body writes the two tracks into it.
    TempDir dir;
    Tracks() {
        lt::testing::write_text(dir / "a.gpx", "<gpx/>");
        lt::testing::write_text(dir / "b.fit", "fit");
    }
    // The manifest itself is never written to disk. Its path only tells the parser the folder that
    // relative tracks belong to, and the file name lets a test pass JSON as m.json.
    Manifest parse(const std::string& text, const std::string& name = "m.csv") {
        return parse_manifest_text(text, dir / name);
    }
};

// Stands in for the settings of the real modules, so resolve_settings can be tested without
// renderers. width and height exist in all three sections, pitch and map_style only in animator,
// tm_only only in tourmap.
bool known(const std::string& section, const std::string& key) {
    static const std::set<std::string> animator = {"pitch", "width", "height", "map_style"};
    static const std::set<std::string> tourmap = {"width", "height", "tm_only"};
    static const std::set<std::string> heightanim = {"width", "height"};
    // Any section other than animator and tourmap is answered from the heightanim set.
    const auto& s = section == "animator" ? animator : section == "tourmap" ? tourmap : heightanim;
    return s.count(key) > 0;
}

}  // namespace

// The separator is found from the text: with semicolons in the header, "1,5" stays one cell. A
// byte-order mark must not become part of the first column name, or "track" would not be
// recognised.
TEST(Csv, QuotesSeparatorsAndLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::vector<std::string>> want;
    } cases[] = {
        {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"quoted comma and quote", "a\n\"x, \"\"y\"\"\"\n", {{"a"}, {"x, \"y\""}}},
        {"line break inside quotes", "a,b\n\"one\ntwo\",3\n", {{"a", "b"}, {"one\ntwo", "3"}}},
        {"empty cells", "a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},
        {"semicolons of a German spreadsheet", "a;b\n1,5;2\n", {{"a", "b"}, {"1,5", "2"}}},
        {"byte-order mark", "\xEF\xBB\xBFtrack\nx\n", {{"track"}, {"x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_csv(c.text), c.want);
    }
    // A quote that is never closed would swallow the rest of the file, so it is an error and not a
    // long cell.
    EXPECT_THROW(parse_csv("a\n\"open\n"), ManifestError);
}

// A faulty row does not stop the parsing; it stays in the list with its error text, so the good
// rows can still run. Rows are numbered from 1 in messages and tasks, while m.rows counts from 0.
TEST(Manifest, CsvRowsAndTheirFaults) {
    Tracks t;
    const Manifest m = t.parse(
        "track,kind,output,pitch,name,parts\n"
        "a.gpx,video,first,45,,\n"          // 1: extension added, pitch a number
        "b.fit,tourmap,,,2024,\n"          // 2: name stays text, default output from it
        "missing.gpx,video,x,,,\n"         // 3: no such track
        "a.gpx,slideshow,y,,,\n"           // 4: unknown kind
        "a.gpx,heightanim,first.mp4,,,\n"  // 5: same output as row 1
        "a.gpx,video,../out,,,\n"          // 6: outside the folder
        "a.gpx,video,long,,,3\n"           // 7: three parts
        "a.gpx,tourmap,still,,,2\n"        // 8: parts only for videos
        "a.gpx,video,z,,,0\n");            // 9: bad parts
    ASSERT_EQ(m.rows.size(), 9u);
    EXPECT_EQ(m.rows[0].error, "");
    EXPECT_EQ(m.rows[0].output, "first.mp4");
    EXPECT_EQ(m.rows[0].track, (t.dir / "a.gpx").string());
    // A cell that looks like a number becomes one for pitch, but the name 2024 two lines below
    // must stay text.
    EXPECT_EQ(m.rows[0].set["pitch"], Json(45));
    EXPECT_EQ(m.rows[1].error, "");
    EXPECT_EQ(m.rows[1].set["name"], Json("2024"));
    // With an empty output cell the name is used, with the extension that fits the kind: .png for
    // a tourmap.
    EXPECT_EQ(m.rows[1].output, "2024.png");
    EXPECT_NE(m.rows[2].error.find("nicht gefunden"), std::string::npos);
    EXPECT_NE(m.rows[3].error.find("slideshow"), std::string::npos);
    // Row 1 wrote "first" and row 5 "first.mp4"; they collide only once the extension is added.
    // The first row keeps the output and the later one is told which row has it.
    EXPECT_NE(m.rows[4].error.find("Zeile 1"), std::string::npos) << m.rows[4].error;
    EXPECT_NE(m.rows[5].error.find("../out"), std::string::npos);
    EXPECT_EQ(m.rows[6].error, "");
    EXPECT_EQ(m.rows[6].parts, 3);
    EXPECT_NE(m.rows[7].error, "");
    EXPECT_NE(m.rows[8].error, "");

    const auto tasks = plan_tasks(m);
    // Rows 1, 2 and the three parts of row 7.
    ASSERT_EQ(tasks.size(), 5u);
    // Tasks 0 and 1 are rows 1 and 2, and tasks 2 to 4 are parts 0 to 2 of row 7. The index runs
    // on over all rows, while the part starts at 0 for each.
    EXPECT_EQ(tasks[2].row, 7);
    EXPECT_EQ(tasks[4].part, 2);
    EXPECT_EQ(tasks[4].index, 4);
}

TEST(Manifest, JsonWithSharedSettingsAndFaults) {
    Tracks t;
    // Settings can stand directly in a row, like pitch, or in its "set" object, like height.
    // Shared ones apply to all kinds at the top level, or to one kind inside its section.
    Manifest m = t.parse(R"({"settings": {"width": 320, "tourmap": {"tm_only": 1}},
                             "jobs": [{"track": "a.gpx", "output": "v", "pitch": 30},
                                      {"track": "a.gpx", "kind": "tourmap", "output": "m", "set": {"height": 90}},
                                      {"track": "a.gpx", "output": "bad", "no_such": 1},
                                      "not a row"]})",
                         "m.json");
    ASSERT_EQ(m.rows.size(), 4u);
    resolve_settings(m, Json::object(), known);
    // tm_only is missing here because it was shared for tourmap only, and a row without a kind is
    // treated as a video.
    EXPECT_EQ(m.rows[0].set, Json({{"width", 320}, {"pitch", 30}}));
    EXPECT_EQ(m.rows[1].set, Json({{"width", 320}, {"tm_only", 1}, {"height", 90}}));
    // An unknown setting in a row spoils only that row; the same fault among the shared settings
    // below stops the whole manifest.
    EXPECT_NE(m.rows[2].error.find("no_such"), std::string::npos);
    EXPECT_NE(m.rows[3].error, "");

    // A shared setting no module knows is a typo for every row.
    Manifest typo = t.parse(R"({"settings": {"widht": 1}, "jobs": [{"track": "a.gpx"}]})", "m.json");
    EXPECT_THROW(resolve_settings(typo, Json::object(), known), ManifestError);
    EXPECT_THROW(t.parse("{nope", "m.json"), ManifestError);
    // Without a track column, or with a header and no rows, there is nothing to run, so the
    // manifest as a whole is refused.
    EXPECT_THROW(t.parse("kind,output\nvideo,a\n"), ManifestError);
    EXPECT_THROW(t.parse("track\n"), ManifestError);
}

// Later sources override earlier ones member by member. Row 1 takes map_style from the preset,
// while the project raises pitch from 5 to 10 and adds width 100.
TEST(Manifest, PresetThenSharedThenProjectThenRow) {
    Tracks t;
    lt::testing::write_text(t.dir / "p.json", R"({"settings": {"animator": {"pitch": 10, "width": 100, "gone": 1}}})");
    lt::testing::write_text(t.dir / "broken.json", "{");
    Manifest m = t.parse("track,output,project,width\na.gpx,one,p.json,\na.gpx,two,,640\na.gpx,three,broken.json,\n");
    resolve_settings(m, Json({{"animator", {{"pitch", 5}, {"map_style", "offline"}}}}), known);
    // The project outranks the preset; members this version lacks are dropped.
    EXPECT_EQ(m.rows[0].set, Json({{"pitch", 10}, {"map_style", "offline"}, {"width", 100}}));
    EXPECT_EQ(m.rows[1].set, Json({{"pitch", 5}, {"map_style", "offline"}, {"width", 640}}));
    // A project file that cannot be read is the fault of its own row, and the other two still
    // resolve.
    EXPECT_NE(m.rows[2].error.find("broken.json"), std::string::npos);
}

// The hash decides whether finished work may be skipped, so it must change with each input that
// changes the output and stay the same for mere differences in spelling.
TEST(JobHash, ChangesWithWhatDecidesTheOutput) {
    Tracks t;
    Manifest m = t.parse("track,output,pitch,width\na.gpx,v,30,320\n");
    const JobRow base = m.rows[0];
    const std::string h = job_hash(base, "1.0");
    EXPECT_EQ(h.size(), 40u);
    // The order of the columns does not count.
    Manifest swapped = t.parse("width,output,pitch,track\n320,v,30,a.gpx\n");
    EXPECT_EQ(job_hash(swapped.rows[0], "1.0"), h);

    // Each variant starts again from a copy of base, so a difference in the hash comes from one
    // change alone.
    JobRow other = base;
    other.set["pitch"] = 31;
    EXPECT_NE(job_hash(other, "1.0"), h);
    other = base;
    other.parts = 2;
    EXPECT_NE(job_hash(other, "1.0"), h);
    EXPECT_NE(job_hash(base, "1.1"), h);
    // The row is unchanged and still names the same path; only the bytes of the track differ.
    // job_hash must therefore read the file when it is called.
    lt::testing::write_text(t.dir / "a.gpx", "<gpx></gpx>");
    EXPECT_NE(job_hash(base, "1.0"), h);
}

// An output counts as done only if the file exists, is not empty and has a record with the same
// hash. Each step below adds or breaks one of these conditions.
TEST(Outputs, HashRecordDecidesWhatIsSkipped) {
    TempDir dir;
    const fs::path out = dir / "v.mp4";
    EXPECT_FALSE(output_matches(out, "h1"));
    lt::testing::write_text(out, "video");
    EXPECT_FALSE(output_matches(out, "h1"));  // no record: done by someone else
    record_hash(out, "h1");
    EXPECT_TRUE(output_matches(out, "h1"));
    EXPECT_FALSE(output_matches(out, "h2"));
    // The record for h1 is still there, so only the size of the file can lead to the refusal.
    lt::testing::write_text(out, "");
    EXPECT_FALSE(output_matches(out, "h1"));  // an empty file is no output
}

// The job name and the error contain a comma, quotes and a line break, the characters that would
// break a CSV row if they were written as they are.
TEST(Report, TaskResultsRoundTripAndTheReportQuotes) {
    TempDir dir;
    Result r{3, 1, "a, \"b\".mp4", "failed", "", 2.25, "Track nicht lesbar:\nzwei"};
    write_task_result(dir.path(), 7, r);
    auto back = read_task_result(dir.path(), 7);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->row, 3);
    EXPECT_EQ(back->part, 1);
    EXPECT_EQ(back->error, r.error);
    // A result that was never written and one that is cut short both read as no result, without an
    // exception, so a task that died does not stop the report.
    EXPECT_FALSE(read_task_result(dir.path(), 8));
    lt::testing::write_text(task_result_path(dir.path(), 9), "{");
    EXPECT_FALSE(read_task_result(dir.path(), 9));

    write_report(dir.path(), {r, Result{4, -1, "ok.mp4", "done", "/x/ok.mp4", 1.0, ""}});
    const std::string csv = lt::testing::read_text(dir / "batch-report.csv");
    // Cells with special characters are quoted and their inner quotes doubled. Seconds get one
    // decimal, and 2.25, exactly halfway, is expected as 2.2.
    EXPECT_EQ(csv,
              "job,status,output,seconds,error\n"
              "\"a, \"\"b\"\".mp4\",failed,,2.2,\"Track nicht lesbar:\nzwei\"\n"
              "ok.mp4,done,/x/ok.mp4,1.0,\n");
    const Json report = Json::parse(lt::testing::read_text(dir / "batch-report.json"));
    EXPECT_EQ(report["failed"], 1);
    EXPECT_EQ(report["done"], 1);
    // JSON brings back the plain name, without the doubled quotes of the CSV.
    EXPECT_EQ(report["jobs"][0]["job"], "a, \"b\".mp4");
}

TEST(Pool, RunsAtMostNAtOnceAndSurvivesAFailingItem) {
    std::atomic<int> running{0}, peak{0}, ran{0};
    std::mutex mu;
    std::vector<int> order;
    int ticks = 0;
    run_pool(
        3, 10,
        [&](int i) {
            // Raises peak to the number now running. When another thread changed peak in between,
            // the exchange fails and reloads p, and the loop ends once the value is stored or a
            // higher one is already there.
            const int now = ++running;
            int p = peak;
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            {
                std::lock_guard lock(mu);
                order.push_back(i);
            }
            // Keeps each item busy long enough for others to start beside it; otherwise the check
            // for a peak of at least 2 could fail by chance.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
            ++ran;
            // Thrown after the counters are updated, so item 4 is counted too and ran must reach
            // 10 although it fails.
            if (i == 4) throw std::runtime_error("one item fails");
        },
        [&] { ++ticks; }, std::chrono::milliseconds(5));
    EXPECT_EQ(ran, 10);
    EXPECT_LE(peak, 3);
    EXPECT_GE(peak, 2);
    EXPECT_GE(ticks, 1);
    // A stop request starts nothing further.
    std::atomic<int> started{0};
    // The stop request comes after four starts. Items already under way may still finish, so the
    // check below only demands that fewer than 50 started.
    run_pool(2, 50, [&](int) { ++started; std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, {},
             std::chrono::milliseconds(5), [&] { return started >= 4; });
    EXPECT_LT(started, 50);
    EXPECT_GE(default_jobs(), 1);
}

// Each argument is put in single quotes, so the shell leaves $HOME alone, and an apostrophe is
// written as '\''. The task number alone stands in double quotes, because the shell must fill it
// in when the job runs.
TEST(Slurm, ScriptsAndCommandLines) {
    const std::string script =
        job_script({"/opt/lt/lumotrek", "batch", "/data/it's here/m.csv", "-o", "/data/$HOME out"}, true, "lumotrek-batch",
                   "/data/logs/task-%A_%a.log");
    EXPECT_EQ(script,
              "#!/bin/sh\n#SBATCH --job-name=lumotrek-batch\n#SBATCH --output=/data/logs/task-%A_%a.log\n"
              "exec '/opt/lt/lumotrek' 'batch' '/data/it'\\''s here/m.csv' '-o' '/data/$HOME out' \"$SLURM_ARRAY_TASK_ID\"\n");
    SubmitOptions o;
    // Five tasks become the range 0-4, as the numbering starts at 0, and %2 lets at most two of
    // them run at once. Options that are not set do not appear in the command.
    o.array_size = 5;
    o.max_running = 2;
    o.partition = "render";
    EXPECT_EQ(sbatch_command(o, "/s.sh"),
              (std::vector<std::string>{"sbatch", "--parsable", "--array=0-4%2", "--partition=render", "/s.sh"}));
    SubmitOptions j;
    j.dependency = "afterok:12_3:12_4";
    j.kill_on_invalid_dep = true;
    EXPECT_EQ(sbatch_command(j, "/j.sh"), (std::vector<std::string>{"sbatch", "--parsable", "--dependency=afterok:12_3:12_4",
                                                                    "--kill-on-invalid-dep=yes", "/j.sh"}));
    EXPECT_EQ(parse_job_id("42\n"), "42");
    // With --parsable, sbatch may add the cluster name after a semicolon; only the number is kept.
    EXPECT_EQ(parse_job_id("42;cluster\n"), "42");
    // Text that is no job number gives no value, so an error message cannot pass for an id.
    EXPECT_EQ(parse_job_id("sbatch: error: Batch job submission failed"), std::nullopt);
    EXPECT_EQ(parse_job_id(""), std::nullopt);
}

TEST(Slurm, TaskStatesFromSacctAndSqueue) {
    // Mixes plain tasks, a job step (12_0.batch), a range of waiting tasks and a task of another
    // job.
    const std::string sacct =
        "12_0|COMPLETED|0:0\n12_0.batch|COMPLETED|0:0\n12_1|FAILED|1:0\n12_2|CANCELLED by 0|0:15\n"
        "12_[3-5%2]|PENDING|0:0\n13_0|COMPLETED|0:0\n12_6|TIMEOUT|0:0\n";
    const auto s = parse_task_states(sacct, "12");
    // Tasks 0, 1, 2 and 6, plus 3 to 5 from the range "[3-5%2]", make seven. The line for 13_0
    // belongs to another job and must not count.
    EXPECT_EQ(s.size(), 7u);
    EXPECT_EQ(s.at(0), "COMPLETED");
    EXPECT_EQ(s.at(1), "FAILED");
    // sacct writes "CANCELLED by 0" here; only the first word is kept, so the state can be
    // compared.
    EXPECT_EQ(s.at(2), "CANCELLED");
    EXPECT_EQ(s.at(4), "PENDING");
    EXPECT_EQ(s.at(6), "TIMEOUT");
    EXPECT_TRUE(state_failed(s.at(2)));
    EXPECT_TRUE(state_failed("OUT_OF_MEMORY"));
    EXPECT_FALSE(state_failed("COMPLETED"));
    EXPECT_TRUE(state_running("PENDING"));
    // This line has just the task and its state, so the exit code column must not be required.
    EXPECT_EQ(parse_task_states("12_7|RUNNING\n", "12").at(7), "RUNNING");
}
