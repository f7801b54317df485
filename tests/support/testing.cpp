/*
 * Gives tests throwaway folders, temporary environment settings and helpers that write, read and
 * compare text. TempDir and ScopedEnv undo their work in their destructors, so a folder or setting
 * lasts as long as its object. The environment belongs to the whole process, so test_home follows
 * a ScopedEnv that changes HOME.
 */
#include "support/testing.h"

#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace lt::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lt_test_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path data_path(const std::string& rel) { return fs::path(LT_TESTDATA_DIR) / rel; }
fs::path binary_dir() { return fs::path(LT_BINARY_DIR); }
fs::path source_dir() { return fs::path(LT_SOURCE_DIR); }
fs::path test_home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::path();
}

fs::path sample_track() { return source_dir() / "resources" / "samples" / "mountain_loop.gpx"; }

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
    // old_ empty, so the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
    ::tzset();
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
    ::tzset();
}

void write_text(const fs::path& p, std::string_view text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_track_gpx(const fs::path& p, const std::vector<std::array<double, 2>>& lon_lat, int seconds_apart) {
    std::string gpx =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"test\" "
        "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
    for (size_t i = 0; i < lon_lat.size(); ++i) {
        char buf[200];
        // The pairs hold longitude first, hence index 1 before 0. Elevations run from 500 to 549
        // and start over at point 50.
        std::snprintf(buf, sizeof buf, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>%d</ele>", lon_lat[i][1], lon_lat[i][0],
                      500 + static_cast<int>(i % 50));
        gpx += buf;
        if (seconds_apart > 0) {
            // Point 400 at 10 seconds apart gives t = 4000, written as 11:06:40. The date is
            // fixed, so t must stay below 50400 to keep the hour under 24.
            const long t = static_cast<long>(i) * seconds_apart;
            std::snprintf(buf, sizeof buf, "<time>2024-06-01T%02ld:%02ld:%02ldZ</time>", 10 + t / 3600, t / 60 % 60,
                          t % 60);
            gpx += buf;
        }
        gpx += "</trkpt>\n";
    }
    gpx += "</trkseg></trk></gpx>\n";
    write_text(p, gpx);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    // An empty needle matches everywhere and would never advance the loop below.
    if (what.empty()) return 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string_view::npos; p += what.size()) ++n;
    return n;
}

Json german_answer(Json answer) {
    if (!answer.is_object()) return answer;
    const bool has_error = answer.contains("error") && answer["error"].is_string() &&
                           !answer["error"].get_ref<const std::string&>().empty();
    // Must run before error_id is erased. An empty error string counts as no error and needs no
    // id.
    if (has_error && !(answer.contains("error_id") && answer["error_id"].is_string())) answer["error_id_missing"] = true;
    answer.erase("error_id");
    answer.erase("error_args");
    return answer;
}

}  // namespace lt::testing
