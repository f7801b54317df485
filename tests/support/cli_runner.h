#pragma once
// The built program (build/lumotrek) run as a user runs it, in a home of its
// own: support folder, cache and temporary folder all below a fresh
// temporary folder, so a run finds nothing an earlier one left and leaves
// nothing behind.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace lt::testing {

class Cli {
public:
    TempDir home;

    // The support folder ($XDG_DATA_HOME/Lumotrek Studio).
    std::filesystem::path support() const;
    // TMPDIR of the runs (made on first use).
    std::filesystem::path tmp() const;
    // HOME, XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR of the runs, and a
    // German locale (LANG=de_DE.UTF-8, LC_ALL and LC_MESSAGES empty).
    std::map<std::string, std::string> env() const;

    // Runs `lumotrek ARGS...` to its end; `extra` adds to or replaces the
    // environment above.
    platform::RunResult run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(300)) const;

    // Writes the settings document the next run starts with.
    void settings(const Json& doc) const;
    // The application log of the runs so far ("" before the first).
    std::string log() const;
    // Browser temporary folders ("lt_browser_*") left in tmp().
    size_t browser_folders() const;
};

}  // namespace lt::testing
