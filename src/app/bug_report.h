#pragma once
// The pre-filled bug report behind `prepare_bug_report` (api_logs.cpp).
#include <filesystem>
#include <string>

namespace lt::app {

struct BugReport {
    std::string to;
    std::string subject;
    std::string body;
    std::string mailto;
};

// Builds the report from the context text, the log excerpt and the log
// file's path; the mailto text falls back to a short form past 6000 characters.
BugReport build_bug_report(const std::string& context, const std::string& log_excerpt,
                           const std::filesystem::path& log_file);

// Percent-encoding for mailto parts: letters, digits and "_.-~/" stay.
std::string mailto_encode(const std::string& text);

}  // namespace lt::app
