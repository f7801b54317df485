// What the program says about itself: the version, the overview, each
// command's help with aligned columns, the forms that open the window, and
// the bash completion the package installs. Run as a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/paths.h"
#include "base/text.h"
#include "cli/help.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::TempDir;

namespace {

// The program without a display: a form that would open the window fails
// to instead, after its arguments were accepted.
const std::map<std::string, std::string> NO_DISPLAY = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}};

struct Program {
    lt::testing::Cli cli;
    lt::platform::RunResult operator()(std::vector<std::string> args) const {
        return cli.run(std::move(args), NO_DISPLAY, std::chrono::seconds(60));
    }
    bool made_support_folder() const { return fs::exists(cli.support()); }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

TEST(CommandLineHelp, VersionOverviewAndEachCommandsHelp) {
    Program run;
    auto r = run({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("lumotrek ") + lt::app::APP_VERSION + "\n");

    // The overview lists every option of each command (it once left out
    // --transparent, --map, --terrain and further tracks of render).
    const std::string overview = run({"--help"}).out;
    EXPECT_EQ(run({"help"}).out, overview);
    for (const char* shown : {"lumotrek render TRACK [TRACK2 ...]", "[--transparent]", "[--map FILE]",
                              "[--terrain FILE]", "lumotrek geotag TRACK PATH ...", "lumotrek call --list",
                              "lumotrek ui [--browser] [--port N] [--no-open]", "lumotrek [FILE ...]"})
        EXPECT_NE(overview.find(shown), std::string::npos) << shown;

    for (const auto& doc : lt::cli::command_docs()) {
        SCOPED_TRACE(doc.name);
        auto own = run({doc.name, "--help"});
        auto asked = run({"help", doc.name});
        EXPECT_EQ(asked.code, 0);
        EXPECT_EQ(asked.out, lt::cli::command_help(doc));
        EXPECT_EQ(own.code, 0) << own.err;
        EXPECT_EQ(own.out, asked.out);
        // The texts of all options start in one column.
        size_t column = 0;
        for (const std::string& line : lines(asked.out)) {
            if (!lt::starts_with(line, "  -")) continue;
            const size_t gap = line.find("  ", 2);
            if (gap == std::string::npos) continue;  // a long label: its text is on the next line
            const size_t text = line.find_first_not_of(' ', gap);
            if (!column) column = lt::utf8_length(line.substr(0, text));
            EXPECT_EQ(lt::utf8_length(line.substr(0, text)), column) << line;
        }
        for (const std::string& line : lines(asked.out)) EXPECT_LE(lt::utf8_length(line), 100u) << line;
    }
    r = run({"help", "rendr"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("unknown command: rendr"), std::string::npos) << r.err;
    EXPECT_FALSE(run.made_support_folder());
}

// Every option the help names is one its command takes: given without its
// value or track, the command complains about that, never that it does not
// know the option.
TEST(CommandLineHelp, EveryOptionInTheHelpIsKnownToItsCommand) {
    for (const auto& doc : lt::cli::command_docs()) {
        if (doc.name == "help" || doc.name == "call" || doc.name == "ui") continue;
        for (const auto& o : doc.options) {
            for (const std::string& name : o.names) {
                SCOPED_TRACE(doc.name + " " + name);
                Program run;
                auto r = run({doc.name, name});
                EXPECT_EQ(r.code, 2) << r.err;
                for (const char* unknown : {"unbekannte Option", "unknown option"})
                    EXPECT_EQ(r.err.find(unknown), std::string::npos) << r.err;
            }
        }
    }
    // ui's options would start a server; only its one option with a value
    // is checked, given without one.
    Program run;
    auto r = run({"ui", "--port"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--port wants a number"), std::string::npos) << r.err;
}

TEST(CommandLineHelp, WhatIsNeitherACommandNorAFileIsRefused) {
    TempDir dir;
    lt::testing::write_text(dir / "tour.gpx", "<gpx/>");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"rendr", "x.gpx"}, "unknown command or missing file: rendr"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{(dir / "tour.gpx").string(), (dir / "gone.gpx").string()}, "no such file: " + (dir / "gone.gpx").string()},
        {{"--", "-x.gpx"}, "no such file: -x.gpx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Program run;
        auto r = run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(run.made_support_folder());
    }
    // Files that exist open the window; without a display that fails, after
    // the files were accepted.
    Program run;
    auto r = run({(dir / "tour.gpx").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Fenster kann nicht geöffnet werden"), std::string::npos) << r.err;
}

// The completion script in a real bash with bash-completion: what a Tab
// offers after each kind of word.
TEST(CommandLineHelp, BashCompletionOffersCommandsOptionsAndFileTypes) {
    const fs::path framework = "/usr/share/bash-completion/bash_completion";
    if (!fs::exists(framework)) GTEST_SKIP() << "bash-completion is not installed (scripts/setup installs it)";
    Program run;
    TempDir dir;
    const fs::path script = dir / "lumotrek.bash";
    lt::testing::write_text(script, run({"help", "--bash-completion"}).out);
    fs::create_directories(dir / "files" / "photos");
    for (const char* f : {"walk.gpx", "ride.FIT", "notes.md", "IMG_1.jpg", "clip.MOV", "alps.pmtiles", "log.txt"})
        lt::testing::write_text(dir / "files" / f, "x");

    struct Case {
        std::string line;  // the words typed, the last one being completed
        std::vector<std::string> offered;
        std::vector<std::string> not_offered;
    } cases[] = {
        {"lumotrek ren", {"render"}, {"tourmap"}},
        {"lumotrek --v", {"--version"}, {}},
        {"lumotrek render --sty", {"--style"}, {}},
        {"lumotrek render --tr", {"--transparent"}, {}},
        {"lumotrek render --style ", {"offline", "satellite"}, {"walk.gpx"}},
        {"lumotrek render --width ", {}, {"walk.gpx", "offline"}},
        {"lumotrek render ", {"walk.gpx", "ride.FIT", "log.txt", "photos/"}, {"IMG_1.jpg", "notes.md"}},
        {"lumotrek render walk.gpx --map ", {"alps.pmtiles", "photos/"}, {"walk.gpx"}},
        {"lumotrek geotag walk.gpx ", {"IMG_1.jpg", "clip.MOV", "photos/"}, {"notes.md"}},
        {"lumotrek convert walk.gpx --format ", {"kmz", "tcx"}, {"walk.gpx"}},
        {"lumotrek call animator_st", {"animator_start_render", "animator_status"}, {"set_window"}},
        {"lumotrek help ", {"render", "geotag"}, {}},
        {"lumotrek walk.gpx ", {"IMG_1.jpg", "walk.gpx", "photos/"}, {"notes.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string body =
            "source " + framework.string() + "\nsource " + script.string() + "\ncd " + (dir / "files").string() +
            "\nCOMP_LINE='" + c.line + "'\nCOMP_POINT=${#COMP_LINE}\nread -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
            "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
            "_lumotrek lumotrek \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "for w in \"${COMPREPLY[@]}\"; do [[ -d $w ]] && w=$w/; echo \"$w\"; done\n";
        auto r = lt::platform::run_capture({"bash", "--norc", "-c", body}, std::chrono::seconds(30));
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<std::string> got = lines(r.out);
        auto has = [&](const std::string& w) { return std::find(got.begin(), got.end(), w) != got.end(); };
        for (const auto& w : c.offered) EXPECT_TRUE(has(w)) << w << " not in:\n" << r.out;
        for (const auto& w : c.not_offered) EXPECT_FALSE(has(w)) << w << " in:\n" << r.out;
    }
}

}  // namespace
