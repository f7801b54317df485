#include "base/replace_leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::read_text;
using lt::testing::write_text;

namespace {

// A child process that ends at once (`wait` true: reaped, its pid dead)
// or waits to be killed.
pid_t child(bool wait) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!wait) ::_exit(0);
        ::pause();
        ::_exit(0);
    }
    if (!wait) ::waitpid(pid, nullptr, 0);
    return pid;
}

std::string fresh_name(const std::string& photo, pid_t pid) {
    std::string n = ".";
    n += photo;
    n += ".lt-";
    n += std::to_string(pid);
    n += "-a1B2c3";
    return n;
}

}  // namespace

TEST(ReplaceLeftovers, TheNextWriteIntoTheFolderRemovesWhatKilledProcessesLeft) {
    lt::testing::TempDir s;
    const fs::path target = s.path() / "photo.jpg";
    write_text(target, "old bytes");
    const pid_t ended = child(false), writing = child(true);
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {fresh_name("photo.jpg", ended), true},
        {fresh_name("other photo.jpg", ended), true},
        {fresh_name("busy.jpg", writing), false},
        {fresh_name("mine.jpg", ::getpid()), false},
        {".old.jpg.lt-a1B2c3", false},          // no process named: not known to be dead
        {"photo.jpg.lt-1-a1B2c3", false},       // not hidden: no fresh file of ours
        {".photo.jpg.lt-1-a1B2c3.jpg", false},  // another suffix
    };
    for (const auto& c : cases) write_text(s.path() / c.name, "half a photo");
    fs::create_directory(s.path() / fresh_name("folder", ended));

    lt::replace_file(target, "new bytes");
    EXPECT_EQ(read_text(target), "new bytes");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(s.path() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(s.path() / fresh_name("folder", ended)));
    ::kill(writing, SIGKILL);
    ::waitpid(writing, nullptr, 0);

    // The fresh file of a write carries the writer's process id.
    EXPECT_EQ(lt::replace_temp_owner(fs::path(lt::replace_temp_template(target)).filename().string()), ::getpid());
    // A folder is looked at once a minute at most.
    write_text(s.path() / fresh_name("photo.jpg", ended), "half a photo");
    EXPECT_EQ(lt::remove_dead_replace_leftovers(s.path()), 0);
}
