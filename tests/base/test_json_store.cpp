// The JSON store's read-modify-write across threads and processes.
#include "base/json_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::TempDir;

namespace {

Json load_or_empty(const fs::path& file) {
    try {
        return Json::parse(lt::testing::read_text(file));
    } catch (...) {
        return Json::object();
    }
}

void add_keys(const fs::path& file, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i)
        lt::update_json_store(file, [&] { return load_or_empty(file); },
                              [&](Json& d) { d[prefix + std::to_string(i)] = i; });
}

}  // namespace

// Two processes, each with two threads, change one store at once: no update
// is lost and no temporary file is left behind.
TEST(JsonStore, WritersInSeveralProcessesAndThreadsKeepEveryKey) {
    TempDir dir;
    const fs::path file = dir / "store" / "doc.json";  // the folder is made on first use
    constexpr int kEach = 100;
    std::vector<pid_t> children;
    for (const char* prefix : {"p", "q"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                std::thread other([&] { add_keys(file, std::string(prefix) + "t", kEach); });
                add_keys(file, prefix, kEach);
                other.join();
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Json doc = load_or_empty(file);
    int missing = 0;
    for (const char* prefix : {"p", "pt", "q", "qt"})
        for (int i = 0; i < kEach; ++i) missing += doc.value(prefix + std::to_string(i), -1) != i;
    EXPECT_EQ(missing, 0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"doc.json", "doc.json.lock"}));
}

TEST(JsonStore, NestedUpdateOfTheSameStoreOnOneThreadDoesNotWait) {
    TempDir dir;
    const fs::path file = dir / "doc.json";
    lt::update_json_store(file, [] { return Json::object(); }, [&](Json& outer) {
        outer["outer"] = true;
        add_keys(file, "inner", 1);
    });
    // The outer write came last and wins, as with any two writers in turn.
    EXPECT_EQ(load_or_empty(file), (Json{{"outer", true}}));
}

TEST(JsonStore, FailedChangeLeavesTheStoreAsItWas) {
    TempDir dir;
    const fs::path file = dir / "doc.json";
    lt::testing::write_text(file, "{\"a\": 1}");
    EXPECT_THROW(lt::update_json_store(file, [&] { return load_or_empty(file); },
                                       [](Json& d) {
                                           d["a"] = 2;
                                           throw lt::Error("nein");
                                       }),
                 lt::Error);
    EXPECT_EQ(lt::testing::read_text(file), "{\"a\": 1}");
    // The locks were released: the next change goes through.
    add_keys(file, "b", 1);
    EXPECT_EQ(load_or_empty(file), (Json{{"a", 1}, {"b0", 0}}));
}

TEST(JsonStore, UniqueTemporaryNamesPerWriter) {
    const fs::path a = lt::unique_temp_path("/x/doc.json"), b = lt::unique_temp_path("/x/doc.json");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), "/x");
    EXPECT_TRUE(a.filename().string().starts_with("doc.json." + std::to_string(::getpid()) + "."));
    EXPECT_EQ(a.extension(), ".tmp");
}

// A writer killed after writing its temporary file and before renaming it
// leaves the file behind; the next write of the same store removes it, but
// not the temporary file of a writer that still runs, nor another store's.
TEST(JsonStore, TemporaryFileOfAKilledWriterGoesWithTheNextWrite) {
    TempDir dir;
    const fs::path file = dir / "sessions.json";
    const pid_t child = ::fork();
    if (child == 0) {
        const fs::path tmp = lt::unique_temp_path(file);
        lt::testing::write_text(tmp, std::string(100000, 'x'));
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const fs::path killed = file.string() + "." + std::to_string(child) + ".1.tmp";
    ASSERT_TRUE(fs::exists(killed));
    const fs::path running = lt::unique_temp_path(file);
    lt::testing::write_text(running, "in progress");
    const fs::path other = dir / ("settings.json." + std::to_string(child) + ".1.tmp");
    lt::testing::write_text(other, "{}");

    lt::write_store_text(file, "{}");
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(lt::testing::read_text(file), "{}");
}

