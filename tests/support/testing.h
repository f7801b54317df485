#pragma once
// Shared test helpers. Every test binary runs with HOME, XDG_DATA_HOME and
// XDG_CACHE_HOME pointing at a fresh temporary folder (see test_main.cpp), so
// no test ever touches the real home folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lt::testing {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// tests/data/<rel> in the source tree.
std::filesystem::path data_path(const std::string& rel);
// The build tree (where build/lumotrek lives).
std::filesystem::path binary_dir();
// The source tree.
std::filesystem::path source_dir();
// The temporary home folder of this test process.
std::filesystem::path test_home();

// The bundled sample track (resources/samples/mountain_loop.gpx).
std::filesystem::path sample_track();

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// restores the old value afterwards. The time zone is re-read both times.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

void write_text(const std::filesystem::path& p, std::string_view text);
std::string read_text(const std::filesystem::path& p);

// A GPX file of one track through `lon_lat` ([lon, lat] pairs), points
// `seconds_apart` seconds apart from 2024-06-01T10:00:00Z (no times when 0).
void write_track_gpx(const std::filesystem::path& p, const std::vector<std::array<double, 2>>& lon_lat,
                     int seconds_apart = 10);

// How often `what` occurs in `text` (non-overlapping).
size_t count_of(std::string_view text, std::string_view what);

// A bridge answer without its message id (error_id, error_args), to compare
// the rest exactly. An answer with an error but no id keeps a member
// "error_id_missing", so that the comparison fails.
Json german_answer(Json answer);

}  // namespace lt::testing
