// The `lumotrek call` command as a user runs it.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/cli_runner.h"

using lt::Json;
using lt::testing::Cli;

TEST(CliCall, SettingsRoundTripThroughTheSupportFolder) {
    Cli cli;
    auto set = cli.run({"call", "settings_set", R"({"animator":{"pitch":30}})"});
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out.back(), '\n');
    EXPECT_EQ(set.out.find('\n'), set.out.size() - 1);  // one line
    EXPECT_TRUE(Json::parse(set.out)["ok"]);

    auto get = cli.run({"call", "settings_get"});
    ASSERT_EQ(get.code, 0);
    Json s = Json::parse(get.out);
    EXPECT_EQ(s["animator"]["pitch"], 30);
    EXPECT_EQ(s["animator"]["fps"], 30);
    EXPECT_FALSE(s["animator"].contains("timeline_events"));
    EXPECT_TRUE(std::filesystem::exists(cli.support() / "settings.json"));
    EXPECT_TRUE(std::filesystem::is_directory(cli.home.path() / "Pictures" / "Lumotrek Tour Maps"));
}

TEST(CliCall, ExitCodes) {
    Cli cli;
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "{\"x\":";
        return s + "1" + std::string(levels, '}');
    };
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"call", "no_such_method"}, 2},
        {{"call", "settings_set", "{not json"}, 2},
        {{"call"}, 2},
        {{"frobnicate"}, 2},
        {{"call", "settings_reset_module", "\"foo\""}, 0},  // a result with ok false is still a result
        {{"call", "get_mapbox_token"}, 0},
        // Within the bridge's bound: a result (the settings' own limit refuses it).
        {{"call", "settings_set", nested(127)}, 0},
        // Refused as it is read, before anything copies it.
        {{"call", "settings_set", nested(12'000)}, 2},
    };
    for (const auto& c : cases) {
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back().substr(0, 40) << "\n" << r.err;
        if (c.code == 2) {
            EXPECT_FALSE(r.err.empty());
        }
    }
    auto r = cli.run({"call", "settings_reset_module", "\"foo\""});
    EXPECT_EQ(Json::parse(r.out)["error"], "Unbekanntes Modul: foo");
}
