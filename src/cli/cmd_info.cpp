// `lumotrek info TRACK [--json]`: the statistics of a track in any readable
// format.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"
#include "core/imports/imports.h"

namespace fs = std::filesystem;

namespace lt::cli {
namespace {

// Prints the statistics of one track, as aligned text or, with --json, as one line of compact
// JSON. The arguments are checked before the track is read, so a usage mistake returns 2 while a
// failed read returns 1. Both outputs take their figures from the stats that come with the parsed
// track; the time span alone is worked out here, by a walk over the points. The track's own
// warnings belong to the result and go to stdout, while errors go to stderr.
std::string duration_text(double s) {
    // Rounded once, before the split, so that a carry reaches the minutes and hours: 3599.6
    // becomes 3600 and prints 1:00:00, not 0:59:60. Hours do not roll over into days, so 90000
    // gives 25:00:00.
    const long long total = std::llround(s);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return buf;
}

std::string number(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// An absent value becomes null instead of 0, so that a track without elevation differs from one at
// sea level.
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The first and the last time of the track, when it has any.
std::pair<std::optional<std::string>, std::optional<std::string>> time_span(const gpx::ParsedTrack& t) {
    std::optional<std::string> first, last;
    for (const auto& p : t.points)
        if (p.time) {
            // `first` is set once and `last` at each timed point, so both are filled or both stay
            // empty, and a single timed point gives the same text twice. They follow the order of
            // the points; the times are not compared.
            if (!first) first = p.time;
            last = p.time;
        }
    return {first, last};
}

}  // namespace

int cmd_info(lt::app::Api&, const Args& args) {
    std::string track;
    bool json = false;
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") {
            std::cout << command_help("info");
            return 0;
        }
        if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is too short for this branch and is taken as the track name.
            std::cerr << "lumotrek info: " << say("cli.unknown_option", {{"option", a}}) << "\nusage: " << usage_of("info") << "\n";
            return 2;
        } else if (track.empty()) {
            // An empty argument leaves `track` empty, so it ends in the missing track error below.
            track = a;
        } else {
            std::cerr << "lumotrek info: " << say("cli.only_one_track", {{"value", a}}) << "\nusage: " << usage_of("info") << "\n";
            return 2;
        }
    }
    if (track.empty()) {
        std::cerr << "lumotrek info: " << say("cli.track_missing") << "\nusage: " << usage_of("info") << "\n";
        return 2;
    }
    try {
        const gpx::ParsedTrack t = imports::read_track(track);
        const gpx::TrackStats& s = t.stats;
        const auto [first, last] = time_span(t);
        if (json) {
            Json warnings = Json::array();
            for (const auto& w : t.warnings) warnings.push_back(gpx::to_json(w));
            Json fields = Json::array(), channels = Json::array();
            for (const auto& f : s.sensor_fields) {
                fields.push_back(gpx::to_json(f));
                channels.push_back(f.key);
            }
            Json out = {{"n_points", s.n_points},       {"distance_m", s.distance_m},
                        {"duration_s", s.duration_s},   {"ascent_m", s.ascent_m},
                        {"descent_m", s.descent_m},     {"ele_min", opt(s.ele_min)},
                        {"ele_max", opt(s.ele_max)},    {"bbox", gpx::to_json(s.bbox)},
                        {"name", s.name ? Json(*s.name) : Json(nullptr)},
                        {"moving_time_s", s.moving_time_s}, {"max_speed_kmh", s.max_speed_kmh},
                        {"sensor_fields", fields},      {"channels", channels},
                        {"start_time", first ? Json(*first) : Json(nullptr)},
                        {"end_time", last ? Json(*last) : Json(nullptr)},
                        {"warnings", std::move(warnings)}};
            // With the replace handler a track name that is not valid UTF-8 still prints, with
            // replacement characters; the default handler would throw.
            std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
            return 0;
        }
        // A track without a name shows its file name without the extension, so rides/alps.gpx
        // prints alps. The JSON gives null there.
        std::cout << "Track:        " << (s.name ? *s.name : fs::path(track).stem().string()) << "\n"
                  << "Points:       " << s.n_points << "\n"
                  << "Distance:     " << number(s.distance_m / 1000.0, 2) << " km\n"
                  << "Total time:   " << duration_text(s.duration_s) << "\n"
                  << "Moving time:  " << duration_text(s.moving_time_s) << "\n"
                  << "Max speed:    " << number(s.max_speed_kmh, 1) << " km/h\n"
                  << "Ascent:       " << number(s.ascent_m, 0) << " m\n"
                  << "Descent:      " << number(s.descent_m, 0) << " m\n"
                  << "Elevation:    "
                  << (s.ele_min ? number(*s.ele_min, 0) + " - " + number(*s.ele_max, 0) + " m" : std::string("-")) << "\n"
                  << "Time span:    " << (first ? *first + " - " + *last : std::string("-")) << "\n"
                  << "Channels:     ";
        if (s.sensor_fields.empty()) std::cout << "-";
        for (size_t i = 0; i < s.sensor_fields.size(); ++i) {
            const auto& f = s.sensor_fields[i];
            // German uses the label stored with the field; otherwise the English one is looked up
            // by the field's key.
            const std::string label = lang() == Lang::de ? f.label : gpx::field_meta(f.key, Lang::en).first;
            std::cout << (i ? ", " : "") << f.key << " (" << label << (f.unit.empty() ? "" : ", " + f.unit) << ")";
        }
        std::cout << "\n";
        for (const auto& w : t.warnings) std::cout << "Warning:      " << localized(w.message) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "lumotrek info: " << reason_text(e) << "\n";
        return 1;
    }
}

}  // namespace lt::cli
