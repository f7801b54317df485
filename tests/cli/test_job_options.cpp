// Options of the job commands and the request they become.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/job_options.h"

namespace fs = std::filesystem;
using namespace lt::cli;
using lt::Json;

// Unquoted --set text still becomes typed values: 0.25 a number, false a boolean, the bracketed
// text an array, while #00aaff, which is no JSON, stays text. Options take their value as the next
// argument or after an equals sign.
TEST(JobOptions, FullCommandLineBecomesRequest) {
    JobOptions o = parse_job_options({"/t/track.gpx", "-o", "/out/h.mp4", "--width", "320", "--height=180", "--fps",
                                      "10", "--duration", "1", "--hold", "0.5", "--transparent", "--set",
                                      "line_color=#00aaff", "--set", "trim_start=0.25", "--set", "show_marker=false",
                                      "--set", "tracks=[{\"gpx_path\":\"/a.gpx\"}]"});
    Json req = job_request(o);
    // The whole object is compared, so a stray extra key fails too. Json compares numbers by
    // value, so 1 matches 1.0.
    EXPECT_EQ(req, (Json{{"gpx_path", "/t/track.gpx"},
                         {"output_path", "/out/h.mp4"},
                         {"width", 320},
                         {"height", 180},
                         {"fps", 10},
                         {"duration_s", 1},
                         {"hold_s", 0.5},
                         {"transparent_background", true},
                         {"line_color", "#00aaff"},
                         {"trim_start", 0.25},
                         {"show_marker", false},
                         {"tracks", Json::array({Json{{"gpx_path", "/a.gpx"}}})}}));
}

TEST(JobOptions, DefaultsRelativePathsAndOverrides) {
    // The --set comes before --width here, so 640 shows precedence, not the last one winning.
    JobOptions o = parse_job_options({"track.gpx", "--set", "width=640", "--width", "320"});
    Json req = job_request(o);
    EXPECT_EQ(req["gpx_path"], (fs::current_path() / "track.gpx").string());
    // An option that was not given leaves its key out instead of sending a default.
    EXPECT_FALSE(req.contains("output_path"));
    EXPECT_FALSE(req.contains("transparent_background"));
    EXPECT_EQ(req["width"], 640);  // --set wins

    // A renamed key replaces the usual one; the value is not sent under both names.
    RequestKeys keys;
    keys.duration = "anim_duration_s";
    Json other = job_request(parse_job_options({"t.gpx", "--duration", "7"}), keys);
    EXPECT_EQ(other["anim_duration_s"], 7);
    EXPECT_FALSE(other.contains("duration_s"));

    // The options' own names given to --set are those options.
    Json named = job_request(parse_job_options({"t.gpx", "--set", "duration=5", "--set", "hold=2", "--set", "intro=1"}));
    EXPECT_EQ(named["duration_s"], 5);
    EXPECT_EQ(named["hold_s"], 2);
    EXPECT_EQ(named["intro_s"], 1.0);
    EXPECT_FALSE(named.contains("duration"));

    // Help needs no track, though an otherwise empty command line is an error.
    EXPECT_TRUE(parse_job_options({"--help"}).help);
    // After a bare -- a leading dash no longer marks an option. The path is already absolute in
    // the parsed options, before job_request runs.
    EXPECT_EQ(parse_job_options({"--", "-odd-name.gpx"}).track, (fs::current_path() / "-odd-name.gpx").string());
}

TEST(JobOptions, MalformedCommandLines) {
    // Apart from the first two rows, each has exactly one valid track, so the error must come from
    // the option under test.
    const std::vector<Args> bad = {
        {},                                  // no track
        {"a.gpx", "b.gpx"},                  // two tracks
        {"a.gpx", "--bogus"},                // unknown option
        {"a.gpx", "--width"},                // missing value
        {"a.gpx", "--width", "0"},           // not positive
        {"a.gpx", "--width", "12px"},        // not a number
        {"a.gpx", "--fps", "-3"},
        {"a.gpx", "--duration", "-1"},
        {"a.gpx", "--hold", "abc"},
        {"a.gpx", "--set", "novalue"},
        {"a.gpx", "--set", "=1"},
        {"a.gpx", "-o", ""},
        {"a.gpx", "--transparent=yes"},
        {"a.gpx", "--set", "duration=-1"},   // checked as --duration is
        {"a.gpx", "--set", "hold=inf"},
        {"a.gpx", "--width", "0x100"},       // decimal only
        {"a.gpx", "--duration", "nan"},
    };
    for (const Args& args : bad) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        // Another exception type fails as well; the joined arguments tell which row it was.
        EXPECT_THROW(parse_job_options(args), UsageError) << joined;
    }
}
