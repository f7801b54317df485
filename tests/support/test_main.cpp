// Test entry point: isolates every test process from the real home folder
// before any test runs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // A child that closes its end of a pipe must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "lt_home_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 3;
    fs::path home = tmpl;
    fs::create_directories(home / "data");
    fs::create_directories(home / "cache");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(home, ec);
    return rc;
}
