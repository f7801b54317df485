// Temporary files of killed writers: which names count, and that only those
// of processes that are gone are removed.
#include "base/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::TempDir;

namespace {

// A process id that belonged to a process that has ended (and was reaped).
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace

TEST(Leftovers, NamesOfTheTemporaryFiles) {
    struct Case {
        std::string name;
        std::string target;
        std::optional<pid_t> owner;
    } cases[] = {
        {"sessions.json.4242.1.tmp", "sessions.json", 4242},
        {"sessions.json.4242.17.tmp", "", 4242},
        {"my.file.json.7.3.tmp", "my.file.json", 7},
        {"settings.json.4242.1.tmp", "sessions.json", std::nullopt},  // another store
        {"sessions.json.4242.tmp", "", std::nullopt},                 // no counter
        {"sessions.json.04242.1.tmp", "", std::nullopt},
        {"sessions.json.-4.1.tmp", "", std::nullopt},
        {"sessions.json.42a.1.tmp", "", std::nullopt},
        {".4242.1.tmp", "", std::nullopt},
        {"sessions.json", "", std::nullopt},
        {"notes.tmp", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::unique_temp_owner(c.name, c.target), c.owner) << c.name;
    // What unique_temp_path makes reads back as this process.
    EXPECT_EQ(lt::unique_temp_owner(lt::unique_temp_path("/x/a.json").filename().string(), "a.json"), ::getpid());
}

TEST(Leftovers, OnlyFilesOfEndedProcessesGo) {
    TempDir dir;
    const pid_t gone = ended_pid();
    ASSERT_FALSE(lt::process_running(gone));
    ASSERT_TRUE(lt::process_running(::getpid()));
    ASSERT_TRUE(lt::process_running(1));  // another user's process counts as running too

    const std::string dead = "a.json." + std::to_string(gone) + ".1.tmp";
    const std::string mine = "a.json." + std::to_string(::getpid()) + ".1.tmp";
    const std::string init = "a.json.1.1.tmp";
    lt::testing::write_text(dir / dead, "x");
    lt::testing::write_text(dir / mine, "x");
    lt::testing::write_text(dir / init, "x");
    lt::testing::write_text(dir / "a.json", "{}");
    // A folder or a link of that form is not ours to remove (nor what it points at).
    const std::string dead_dir = "b.json." + std::to_string(gone) + ".1.tmp";
    const std::string dead_link = "c.json." + std::to_string(gone) + ".1.tmp";
    fs::create_directory(dir / dead_dir);
    fs::create_symlink(dir / "a.json", dir / dead_link);

    const auto removed = lt::remove_leftovers(dir.path(), [](const std::string& n) { return lt::unique_temp_owner(n); });
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], dir / dead);
    for (const std::string& kept : {mine, init, std::string("a.json"), dead_dir, dead_link})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
    // A missing folder is nothing to do.
    EXPECT_TRUE(lt::remove_leftovers(dir / "none", [](const std::string&) { return std::nullopt; }).empty());
}
