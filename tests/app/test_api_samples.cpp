// The bundled sample tracks are handed out as copies in the support folder,
// so nothing a module saves beside its track lands in the program's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api.h"
#include "app/paths.h"
#include "app/save_target.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::read_text;
using lt::testing::sample_track;
using lt::testing::write_text;

TEST(SampleTracks, AreCopiesInTheSupportFolderRefreshedWhenTheyDiffer) {
    create_startup_folders(app_paths());
    Api api;
    Json r = api.call("list_sample_tracks");
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_FALSE(r["samples"].empty());
    EXPECT_EQ(r["samples"][0]["name"], "mountain_loop");
    const fs::path copy = r["samples"][0]["path"].get<std::string>();
    EXPECT_EQ(copy, app_paths().app_support / "samples" / "mountain_loop.gpx");
    EXPECT_FALSE(is_program_path(copy));
    EXPECT_EQ(read_text(copy), read_text(sample_track()));

    // A damaged copy (here: cut short) is made anew on the next listing.
    write_text(copy, "<gpx/>");
    r = api.call("list_sample_tracks");
    EXPECT_EQ(read_text(copy), read_text(sample_track()));
}
