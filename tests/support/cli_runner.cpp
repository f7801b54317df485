#include "support/cli_runner.h"

namespace fs = std::filesystem;

namespace lt::testing {

fs::path Cli::support() const { return home.path() / "data" / "Lumotrek Studio"; }

fs::path Cli::tmp() const {
    fs::create_directories(home.path() / "tmp");
    return home.path() / "tmp";
}

std::map<std::string, std::string> Cli::env() const {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"TMPDIR", tmp().string()},
            // The program's own German texts, which most tests read; a test of
            // another language passes its own LANG.
            {"LANG", "de_DE.UTF-8"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            // The free map sources: a closed port unless a test serves them.
            {"LT_MAP_SOURCES_URL", "http://127.0.0.1:9"}};

}

platform::RunResult Cli::run(std::vector<std::string> args, const std::map<std::string, std::string>& extra,
                             std::chrono::milliseconds timeout) const {
    args.insert(args.begin(), (binary_dir() / "lumotrek").string());
    auto e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return platform::run_capture(args, timeout, e);
}

void Cli::settings(const Json& doc) const { write_text(support() / "settings.json", doc.dump(2)); }

std::string Cli::log() const { return read_text(support() / "logs" / "app.log"); }

size_t Cli::browser_folders() const {
    size_t n = 0;
    for (const auto& f : fs::directory_iterator(tmp()))
        if (f.path().filename().string().rfind("lt_browser_", 0) == 0) ++n;
    return n;
}

}  // namespace lt::testing
