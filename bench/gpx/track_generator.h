#pragma once
// A synthetic but plausible mountain loop as GPX 1.1: elevation, time at 1 s
// to 5 s steps and heart rate in a Garmin TrackPointExtension, indented the
// way device exports are. Deterministic for a given seed.
#include <cstdint>
#include <filesystem>
#include <string>

namespace lt::bench {

struct TrackSpec {
    size_t points = 3500;
    uint64_t seed = 20240615;
    std::string name = "Rundtour Hochalm";
    double start_lat = 47.40123;
    double start_lon = 11.24891;
    double start_ele = 952.0;
    double climb_m = 650.0;   // summit above the start
};

// Writes the track; returns the file size in bytes.
uint64_t write_mountain_loop(const std::filesystem::path& out, const TrackSpec& spec);

}  // namespace lt::bench
