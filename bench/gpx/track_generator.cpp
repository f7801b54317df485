/*
 * Generates a synthetic hiking loop and writes it as GPX with elevation, time and heart rate.
 * write_mountain_loop first runs simulate four times with an empty callback to find a loop length
 * that closes near the requested point count, then once more with a callback that formats each
 * Sample into a buffer. For each point simulate takes the place from Outline, the height from
 * elevation_at and the speed from hiking_speed_kmh, and adds noise from Rng. Each run reseeds Rng
 * from the spec, so the sizing passes and the final pass draw the same number sequence.
 */
#include "track_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/gpx/gpx.h"

namespace lt::bench {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMetresPerDegLat = 111'320.0;
constexpr double kSummitAt = 0.45;       // fraction of the loop where the summit is
constexpr size_t kSummitRestPoints = 150;  // a ten-minute break at the top

// A SplitMix64 generator. Its whole state is s_, so the order of draws in simulate is part of the
// result: adding or moving one changes every later point for the same seed.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53, giving a
    // value from 0 up to but not including 1.
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double gauss() {
        // uniform() can return 0, whose logarithm is minus infinity; the floor keeps the
        // Box-Muller result finite.
        const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
    }
    // Gives 1 to 5 seconds, 3 on average.
    int step_seconds() { return 1 + static_cast<int>(next() % 5); }

private:
    uint64_t s_;
};

// The loop's outline for a unit size, tabulated by arc length so a position
// can be found for any distance along it.
class Outline {
public:
    // Sums the chords between 8193 evenly spaced angles. The first chord has length zero, so
    // len_[0] is 0 and the last entry is the full perimeter. len_ never decreases, which the
    // binary search in at() depends on.
    Outline() {
        theta_.resize(kSamples + 1);
        len_.resize(kSamples + 1);
        double acc = 0.0;
        auto [px, py] = raw(0.0);
        for (size_t k = 0; k <= kSamples; ++k) {
            const double t = 2 * kPi * static_cast<double>(k) / kSamples;
            auto [x, y] = raw(t);
            acc += std::hypot(x - px, y - py);
            px = x;
            py = y;
            theta_[k] = t;
            len_[k] = acc;
        }
    }
    double perimeter() const { return len_.back(); }
    // Unit-size offset from the start at fraction u of the perimeter.
    std::pair<double, double> at(double u) const {
        const double target = u * perimeter();
        auto it = std::lower_bound(len_.begin(), len_.end(), target);
        // Rounding could place the target just past the last entry, so the index is held at the
        // final sample. Between samples the angle is interpolated by length, which keeps equal
        // steps in u close to equal distances on the ground.
        size_t k = std::min(static_cast<size_t>(it - len_.begin()), kSamples);
        double t = theta_[k];
        if (k > 0 && len_[k] > len_[k - 1])
            t = theta_[k - 1] + (theta_[k] - theta_[k - 1]) * (target - len_[k - 1]) / (len_[k] - len_[k - 1]);
        auto [x, y] = raw(t);
        // Subtracting the start makes at(0) exactly (0, 0), so the track begins at the spec's
        // start coordinates.
        auto [x0, y0] = raw(0.0);
        return {x - x0, y - y0};
    }

private:
    static constexpr size_t kSamples = 8192;
    static std::pair<double, double> raw(double t) {
        // The two waves take at most 0.30 off the radius, so it stays at 0.70 or more and the
        // outline never runs through its centre.
        const double r = 1.0 + 0.22 * std::sin(3 * t) + 0.08 * std::cos(5 * t);
        return {r * std::cos(t), 0.7 * r * std::sin(t)};
    }
    std::vector<double> theta_, len_;
};

// Height in metres at fraction u of the loop. Wrapping u first lets callers pass values just below
// 0 or above 1. The shape rises from 0 at the start to 1 at the summit and returns to 0, and the
// six undulations fade out at both ends, so the loop closes at start_ele.
double elevation_at(double u, const TrackSpec& spec) {
    u -= std::floor(u);
    const double shape = u < kSummitAt ? 0.5 - 0.5 * std::cos(kPi * u / kSummitAt)
                                       : 0.5 + 0.5 * std::cos(kPi * (u - kSummitAt) / (1 - kSummitAt));
    const double undulation = 25.0 * std::sin(2 * kPi * 6 * u) * std::sin(kPi * u);
    return spec.start_ele + spec.climb_m * shape + undulation;
}

// Tobler's hiking function, km/h, for a grade given as rise over run.
// The grade is capped so that the loop sizing below cannot spiral into an
// ever shorter, ever steeper loop.
double hiking_speed_kmh(double grade) {
    // Fastest on a 5 % descent, at 6 km/h; level ground gives about 5.0 km/h and the steepest
    // allowed climb about 1.5 km/h.
    return 6.0 * std::exp(-3.5 * std::abs(std::clamp(grade, -0.35, 0.35) + 0.05));
}

// One track point: east and north in metres from the start, height in metres, heart rate in beats
// per minute and time in epoch seconds.
struct Sample {
    double east = 0.0, north = 0.0, ele = 0.0, hr = 0.0;
    int64_t t_s = 0;
};

// Walks the loop of length `loop_m`; calls `emit` per point. Stops after
// `limit` points, or when the loop is closed if `stop_at_end` is set.
template <class Emit>
size_t simulate(const TrackSpec& spec, const Outline& outline, double loop_m, size_t limit,
                bool stop_at_end, Emit&& emit) {
    Rng rng(spec.seed);
    const double scale = loop_m / outline.perimeter();
    double d = 0.0, jx = 0.0, jy = 0.0, je = 0.0, hr = 92.0, pace = 1.0;
    int64_t t = 1718433730;  // 2024-06-15T06:42:10Z
    // u stays past the summit mark once it is reached, so this flag is what limits the break to
    // one.
    bool rested = false;
    size_t count = 0;
    while (count < limit) {
        const double u = d / loop_m;
        if (stop_at_end && u >= 1.0) break;
        // Two metres as a fraction of the loop. The heights on either side are therefore 4 m
        // apart, which is the divisor that turns the difference into rise over run.
        const double eps = 2.0 / loop_m;
        const double grade = (elevation_at(u + eps, spec) - elevation_at(u - eps, spec)) / 4.0;
        // Each offset keeps 90 % of the previous one, so the error drifts as a GPS fix does
        // instead of jumping, and its spread settles near 1.4 m per axis.
        jx = 0.9 * jx + 0.6 * rng.gauss();
        jy = 0.9 * jy + 0.6 * rng.gauss();
        je = 0.8 * je + 0.5 * rng.gauss();
        // A 10 % climb aims at 95 + 26 = 121 beats, a 10 % descent at 92.5. The rate then closes 8
        // % of the gap per point, so it lags behind the terrain.
        const double hr_target = std::clamp(95.0 + 260.0 * std::max(0.0, grade) - 25.0 * std::max(0.0, -grade), 80.0, 178.0);
        hr += (hr_target - hr) * 0.08 + rng.gauss();
        // Wrapping u lets a walk that has passed the end carry on into a second lap, which happens
        // when stop_at_end is off and the limit is not yet reached.
        auto [x, y] = outline.at(u - std::floor(u));
        emit(Sample{x * scale + jx, y * scale + jy, elevation_at(u, spec) + je, hr, t});
        ++count;

        if (!rested && u >= kSummitAt) {
            rested = true;
            // The break adds 150 points 4 s apart, 600 s in all, scattered around one spot while d
            // stands still. It also respects the limit, so the total never exceeds it.
            for (size_t k = 0; k < kSummitRestPoints && count < limit; ++k) {
                t += 4;
                hr += (82.0 - hr) * 0.05 + rng.gauss();
                emit(Sample{x * scale + 1.5 * rng.gauss(), y * scale + 1.5 * rng.gauss(),
                            elevation_at(u, spec) + 0.4 * rng.gauss(), hr, t});
                ++count;
            }
        }
        const int dt = rng.step_seconds();
        pace = std::clamp(pace + 0.02 * rng.gauss(), 0.85, 1.15);
        // Dividing by 3.6 turns km/h into m/s. On level ground at normal pace, 3 s covers about
        // 4.2 m.
        d += hiking_speed_kmh(grade) / 3.6 * pace * dt;
        t += dt;
    }
    return count;
}

// Works character by character on the input, so the ampersands it produces are not escaped again.
// Apostrophes pass through, which is valid in the element text where the name is used.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

uint64_t write_mountain_loop(const std::filesystem::path& out, const TrackSpec& spec) {
    const Outline outline;
    // Size the loop so that it closes at about the requested point count.
    double loop_m = static_cast<double>(spec.points) * 2.7;
    for (int round = 0; round < 4; ++round) {
        const size_t got = simulate(spec, outline, loop_m, SIZE_MAX, true, [](const Sample&) {});
        // The summit break has the same number of points at any loop length, so it is taken out
        // before scaling. With 1150 points wanted and 1350 produced, the length is multiplied by
        // 1000 / 1200. The max keeps both unsigned differences at 1 or more, avoiding wrap-around
        // and division by zero.
        const double moving = static_cast<double>(std::max<size_t>(got, kSummitRestPoints + 1) - kSummitRestPoints);
        const double wanted = static_cast<double>(std::max(spec.points, kSummitRestPoints + 1) - kSummitRestPoints);
        loop_m *= wanted / moving;
    }

    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + out.string());
    const std::string name = xml_escape(spec.name);
    std::fprintf(f,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<gpx version=\"1.1\" creator=\"Lumotrek make_track\" "
                 "xmlns=\"http://www.topografix.com/GPX/1/1\" "
                 "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                 "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\" "
                 "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
                 "http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
                 "  <metadata>\n    <name>%s</name>\n    <time>2024-06-15T06:42:10Z</time>\n  </metadata>\n"
                 "  <trk>\n    <name>%s</name>\n    <type>hiking</type>\n    <trkseg>\n",
                 name.c_str(), name.c_str());
    const double lat_scale = 1.0 / kMetresPerDegLat;
    // A degree of longitude shrinks with the cosine of the latitude. One factor, taken at the
    // start, serves the whole loop, and the start must not be at a pole.
    const double lon_scale = 1.0 / (kMetresPerDegLat * std::cos(spec.start_lat * kPi / 180.0));
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    auto flush = [&] {
        std::fwrite(buf.data(), 1, used, f);
        used = 0;
    };
    // With stop_at_end off, the limit alone ends the walk, so exactly spec.points points are
    // written even though the sizing is approximate.
    simulate(spec, outline, loop_m, spec.points, false, [&](const Sample& s) {
        // One point's text must fit in the 1024 bytes kept free here, because the length snprintf
        // returns is added to `used` without another check.
        if (used + 1024 > buf.size()) flush();
        std::string time = lt::gpx::format_iso_time_utc(s.t_s * 1'000'000);
        // Replaces the last six characters, so it depends on the formatted time ending in an
        // offset of that length, such as +00:00.
        time.replace(time.size() - 6, 6, "Z");
        const int n = std::snprintf(
            buf.data() + used, buf.size() - used,
            "      <trkpt lat=\"%.7f\" lon=\"%.7f\">\n"
            "        <ele>%.1f</ele>\n"
            "        <time>%s</time>\n"
            "        <extensions>\n"
            "          <gpxtpx:TrackPointExtension>\n"
            "            <gpxtpx:hr>%d</gpxtpx:hr>\n"
            "          </gpxtpx:TrackPointExtension>\n"
            "        </extensions>\n"
            "      </trkpt>\n",
            spec.start_lat + s.north * lat_scale, spec.start_lon + s.east * lon_scale, s.ele,
            time.c_str(), static_cast<int>(std::lround(s.hr)));
        used += static_cast<size_t>(n);
    });
    // The last partial block has to go out before the closing tags, which are written straight to
    // the file.
    flush();
    std::fprintf(f, "    </trkseg>\n  </trk>\n</gpx>\n");
    const long size = std::ftell(f);
    // The stream's error flag stays set once raised, so this one check also covers the earlier
    // writes. It must be read before fclose, and the throw comes after it so the file is closed
    // either way.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) throw std::runtime_error("write failed: " + out.string());
    return static_cast<uint64_t>(size);
}

}  // namespace lt::bench
