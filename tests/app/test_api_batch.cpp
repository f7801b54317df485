// Batch starts through the bridge that must be refused before anything
// runs: each says why, and no job starts. Whole batches run in the page
// test (ui.batch) on the real program.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api.h"
#include "app/paths.h"
#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::TempDir;

TEST(BatchStart, RefusalsSayWhyAndStartNothing) {
    lt::app::create_startup_folders(lt::app::app_paths());
    TempDir dir;
    const fs::path tracks = dir.path() / "tracks", empty = dir.path() / "empty", out = dir.path() / "out";
    fs::create_directories(tracks);
    fs::create_directories(empty);
    lt::write_file_atomic(tracks / "a.gpx", "<gpx/>");
    // Neither is a track: an earlier report and a file of another kind.
    lt::write_file_atomic(empty / "batch-report.json", "{\"jobs\": []}");
    lt::write_file_atomic(empty / "notes.bak", "x");
    lt::write_file_atomic(dir.path() / "blocked", "a file where the output folder should be");
    lt::write_file_atomic(dir.path() / "broken.json", "{not json");

    struct Case {
        const char* what;
        Json req;
        std::string error_id;  // or, when empty, a part of the error text
        std::string text;
    };
    const Case cases[] = {
        {"unknown kind", {{"tracks_dir", tracks.string()}, {"kind", "poster"}, {"output_dir", out.string()}}, "batch.unknown_kind", ""},
        {"no folder", {{"tracks_dir", (dir.path() / "nowhere").string()}, {"output_dir", out.string()}},
         "batch.tracks_folder_missing", ""},
        {"no tracks", {{"tracks_dir", empty.string()}, {"output_dir", out.string()}}, "batch.no_tracks", ""},
        {"no output folder", {{"tracks_dir", tracks.string()}}, "batch.output_dir_missing", ""},
        {"output not writable", {{"tracks_dir", tracks.string()}, {"output_dir", (dir.path() / "blocked").string()}}, "",
         "blocked"},
        {"preset unreadable",
         {{"tracks_dir", tracks.string()}, {"output_dir", out.string()}, {"preset", (dir.path() / "broken.json").string()}}, "",
         "broken.json"},
    };
    lt::app::Api api;
    for (const auto& c : cases) {
        const Json r = api.call("batch_start", Json::array({c.req}));
        EXPECT_EQ(r.value("ok", true), false) << c.what;
        if (!c.error_id.empty()) EXPECT_EQ(r.value("error_id", ""), c.error_id) << c.what << ": " << r.dump();
        else EXPECT_NE(r.value("error", "").find(c.text), std::string::npos) << c.what << ": " << r.dump();
        EXPECT_FALSE(api.batch_job.running()) << c.what;
    }
    EXPECT_FALSE(fs::exists(out / "batch-report.json"));
    EXPECT_EQ(api.call("batch_report", Json::array({out.string()})).value("error_id", ""), "batch.report_missing");
}
