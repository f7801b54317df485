#pragma once
// The walk shared by the photo benchmarks: one photo every kStepS seconds
// from kStartEpoch along a straight line, and the GPX of the same line, so
// every tool compared lands on the same spots.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace lt::bench {

inline constexpr int kStepS = 10;                        // seconds between photos
inline constexpr long long kStartEpoch = 1723708800;     // 2024-08-15T08:00:00Z

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Position along the walk at `s` seconds after the start.
inline void position(double s, double& lat, double& lon, double& alt) {
    lat = 47.1 + s * 1e-5;
    lon = 11.2 - s * 2e-5;
    alt = 600 + s * 0.05;
}

// "YYYY-mm-ddTHH:MM:SSZ" of an epoch second.
inline std::string stamp(long long epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The i-th photo's path in `dir` (IMG_0000.jpg, ...).
inline std::filesystem::path photo(const std::filesystem::path& dir, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    return dir / name;
}

}  // namespace lt::bench
