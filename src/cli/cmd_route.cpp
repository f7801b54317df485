// `lumotrek route PLACE_OR_LON,LAT ...`: a synthetic route (road route or
// flight arc) through the route builder's bridge methods, written as a GPX
// file that the render commands take as their track.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "app/paths.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"
#include "core/route/mapbox.h"
#include "base/number_text.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::cli {

namespace {

// `name` and `output` stay nullopt when not given: the request then has no name, and the file is
// left where the bridge wrote it.
struct RouteOptions {
    std::string mode = "road";
    std::string profile = "driving";
    std::optional<std::string> name;
    std::optional<fs::path> output;
    std::vector<std::string> places;  // as typed
    bool help = false;
};

// "8.54,47.37" as (lon, lat); nullopt when the word is not a pair of
// decimal numbers ("0x10" and "inf" are none).
std::optional<std::pair<double, double>> lon_lat(const std::string& word) {
    auto comma = word.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto lon = parse_double(word.substr(0, comma)), lat = parse_double(word.substr(comma + 1));
    if (!lon || !lat) return std::nullopt;
    return std::make_pair(*lon, *lat);
}

// A word meant as LON,LAT: two parts that both begin like a number (or
// are inf or nan). Place names and addresses ("10 Downing Street, London")
// do not.
bool looks_like_lon_lat(const std::string& word) {
    auto comma = word.find(',');
    if (comma == std::string::npos || word.find(',', comma + 1) != std::string::npos) return false;
    auto numeric_start = [](const std::string& part) {
        const std::string t = to_lower(trim(part));
        size_t i = 0;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (t.compare(i, 3, "inf") == 0 || t.compare(i, 3, "nan") == 0) return true;
        if (i < t.size() && t[i] == '.') ++i;
        return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
    };
    return numeric_start(word.substr(0, comma)) && numeric_start(word.substr(comma + 1));
}

RouteOptions parse_route_options(const Args& args) {
    RouteOptions o;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (!options_done && word == "--") {
            options_done = true;
            continue;
        }
        // A negative longitude ("-73.98,40.75") is a place, not an option.
        if (options_done || word.empty() || word[0] != '-' || lon_lat(word)) {
            o.places.push_back(word);
            continue;
        }
        if (word == "-h" || word == "--help") {
            o.help = true;
            return o;
        }
        std::string name = word, value;
        bool inline_value = false;
        if (auto eq = word.find('='); eq != std::string::npos && starts_with(word, "--")) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            inline_value = true;
        }
        if (name != "--mode" && name != "--profile" && name != "--name" && name != "-o" && name != "--output")
            throw UsageError(Msg("cli.unknown_option", {{"option", name}}));
        if (!inline_value) {
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", name}}));
            value = args[++i];
        }
        if (name == "--mode") {
            o.mode = to_lower(value);
            if (o.mode != "road" && o.mode != "arc") throw UsageError(Msg("cli.mode_expected", {{"value", value}}));
        } else if (name == "--profile") {
            o.profile = to_lower(value);
            if (!route::_PROFILES().count(o.profile))
                throw UsageError(Msg("cli.profile_expected", {{"value", value}}));
        } else if (name == "--name") {
            o.name = value;
        } else {
            if (value.empty()) throw UsageError(Msg("cli.option_needs_file_name", {{"option", name}}));
            o.output = fs::absolute(value).lexically_normal();
        }
    }
    if (o.places.size() < 2) throw UsageError(Msg("cli.start_and_end"));
    if (o.mode == "road" && o.places.size() > static_cast<size_t>(route::MAX_WAYPOINTS))
        throw UsageError(Msg("route.max_waypoints"));
    for (const auto& p : o.places) {
        auto c = lon_lat(p);
        // A coordinate typed wrong is refused, not looked up as a place.
        if (!c && looks_like_lon_lat(p))
            throw UsageError(Msg("cli.invalid_coordinate", {{"value", p}}));
        if (c && (std::fabs(c->first) > 180.0 || std::fabs(c->second) > 90.0))
            throw UsageError(Msg("cli.coordinate_out_of_range", {{"value", p}}));
    }
    return o;
}

std::string coord_text(double lon, double lat) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.5f, %.5f", lon, lat);
    return buf;
}

std::string duration_text(double seconds) {
    if (!(seconds > 0.0)) return say("cli.no_time_given");
    long long s = std::llround(seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld h", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// The text of a failed answer: its error code or its message.
std::string error_text(const Json& answer, const std::string& fallback_id, const std::string& needs_token_id) {
    const std::string error = answer.value("error", std::string());
    if (error == "no_token") return say("cli.route_no_token", {{"what", Msg(needs_token_id)}});
    if (error == "need_two_points") return say("route.start_and_end_needed");
    if (error.empty()) return say(fallback_id);
    return reason_text(answer);
}

// Returns 1 so that callers can report and leave in one return statement.
int route_failed(const std::string& message) {
    std::cerr << "lumotrek route: " << message << "\n";
    return 1;
}

}  // namespace

int cmd_route(lt::app::Api& api, const Args& args) {
    RouteOptions opts;
    try {
        opts = parse_route_options(args);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek route: " << reason_text(e) << "\nusage: " << usage_of("route") << "\n";
        return 2;
    }
    if (opts.help) {
        std::cout << command_help("route");
        return 0;
    }

    Json waypoints = Json::array();
    for (const auto& place : opts.places) {
        if (auto c = lon_lat(place)) {
            waypoints.push_back(Json::array({c->first, c->second}));
            continue;
        }
        Json found = api.call("route_geocode", Json::array({place, 1}));
        if (!found.value("ok", false))
            return route_failed(error_text(found, "cli.geocoding_failed", "cli.places_need_token"));
        const Json& results = found["results"];
        if (!results.is_array() || results.empty()) return route_failed(say("cli.no_place_found", {{"place", place}}));
        const Json& hit = results[0];
        std::cerr << place << " → " << hit.value("name", place) << " ("
                  << coord_text(hit.value("lon", 0.0), hit.value("lat", 0.0)) << ")\n";
        waypoints.push_back(Json::array({hit["lon"], hit["lat"]}));
    }

    if (opts.output) {
        std::error_code ec;
        if (opts.output->has_parent_path()) fs::create_directories(opts.output->parent_path(), ec);
        const fs::file_status st = fs::status(*opts.output, ec);
        if (fs::is_directory(st)) return route_failed(say("frame.output_is_folder", {{"path", opts.output->string()}}));
        if (fs::exists(st) && !fs::is_regular_file(st))
            return route_failed(say("frame.output_not_regular", {{"path", opts.output->string()}}));
    }
    // What the routes folder held before, so that a failed -o can take back
    // the file this run added there.
    std::set<std::string> routes_before;
    {
        std::error_code ec;
        for (fs::directory_iterator it(app::app_paths().routes_dir, ec), end; !ec && it != end; it.increment(ec))
            routes_before.insert(it->path().filename().string());
    }

    Json req = Json{{"waypoints", waypoints}, {"mode", opts.mode}, {"profile", opts.profile}};
    if (opts.name) req["name"] = *opts.name;
    Json res = api.call("route_compute", Json::array({req}));
    if (!res.value("ok", false))
        return route_failed(error_text(res, "cli.route_failed", "cli.roads_need_token"));

    fs::path gpx = res.value("gpx_path", std::string());
    if (opts.output) {
        std::error_code ec;
        if (!fs::equivalent(gpx, *opts.output, ec)) {
            try {
                // Atomic: a failed write (a full disk) leaves no empty or
                // half file at -o, and an older one there as it was.
                write_file_atomic(*opts.output, read_file(gpx));
            } catch (const std::exception& e) {
                // The command failed, so it leaves nothing of its own behind.
                if (!routes_before.count(gpx.filename().string())) fs::remove(gpx, ec);
                return route_failed(say("cli.gpx_not_written", {{"reason", reason_text(e)}}));
            }
        }
        gpx = *opts.output;
    }
    char dist[64];
    std::snprintf(dist, sizeof dist, "%.1f km", res.value("distance_m", 0.0) / 1000.0);
    std::cout << gpx.string() << "\n"
              << say("cli.route_distance", {{"distance", std::string(dist)}}) << "\n"
              << say("cli.route_duration", {{"duration", duration_text(res.value("duration_s", 0.0))}}) << std::endl;
    return 0;
}

}  // namespace lt::cli
