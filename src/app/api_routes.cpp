// Route builder and GPX-inspector routing: place search, road routes and
// flight arcs written as synthetic GPX files, routing of gaps and map
// matching. All of them use the active Mapbox token of the settings.
#include "app/api_routes.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <optional>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/token.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// Gaps longer than this are flights or ferries; the interface bridges them
// with a straight line instead of asking for a road.
constexpr double GAP_ROUTE_MAX_M = 300000.0;

// Extra members are ignored: [8.5, 47.4, 400] gives {8.5, 47.4}. The ranges of the two numbers are
// not checked here. Callers decide what nullopt means: line_of drops the entry,
// gpxinspect_route_ab refuses the whole request.
std::optional<route::Coord> coord_of(const Json& v) {
    if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number()) return std::nullopt;
    return route::Coord{v[0].get<double>(), v[1].get<double>()};
}

// The usable [lon, lat] entries of a list; others are skipped.
route::Line line_of(const Json& list) {
    route::Line out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (auto c = coord_of(v)) out.push_back(*c);
    return out;
}

// The pairs keep the order in which coord_of reads them, so a line sent to the interface can come
// back as an argument. route_file_name hashes the dump of this array as well; a change of its
// shape would give unchanged routes new file names.
Json to_json(const route::Line& line) {
    Json out = Json::array();
    for (const auto& c : line) out.push_back(Json::array({c[0], c[1]}));
    return out;
}

// A whole number from a number (truncated) or a text holding one.
std::optional<int> whole_number(const Json& v) {
    constexpr long long lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    if (v.is_number_integer()) return static_cast<int>(std::clamp(v.get<long long>(), lo, hi));
    if (v.is_number_float()) {
        // NaN and infinity must go before the cast, since converting them to int is undefined. The
        // rest is cut towards zero and limited to the int range: 7.9 gives 7, -7.9 gives -7, and
        // 1e12 gives 2147483647.
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<int>(std::clamp(std::trunc(d), double(lo), double(hi)));
    }
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        try {
            // stoll stops at the first character it can't use, so the count of used characters has
            // to equal the length: "12" passes, "12abc" and "5.5" don't. An empty text, or one
            // beyond long long, makes stoll throw; the empty catch turns that into nullopt.
            // "3000000000" still fits long long and is clamped to 2147483647.
            size_t used = 0;
            long long n = std::stoll(s, &used);
            if (used == s.size()) return static_cast<int>(std::clamp(n, lo, hi));
        } catch (...) {
        }
    }
    return std::nullopt;
}

// A member missing from the request arrives as null and takes `def`. Any non-empty text counts as
// true, "0" and "false" included; empty arrays and objects count as false.
bool truthy(const Json& v, bool def) {
    if (v.is_null()) return def;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

// Runs a route method body. Service failures answer with their message;
// anything else too, with a trace when `with_trace`, and logged under
// `method` when given. No text that leaves here holds the token.
Json route_guarded(const std::string& token, const char* method, bool with_trace, const std::function<Json()>& body) {
    // The body runs before this function returns, which is why the callers' lambdas may capture
    // their locals by reference. RouteError has to be caught first: it is an expected answer of
    // the service and gets neither trace nor log entry. In the general branch the message and
    // trace are redacted before they are logged, so the log is covered too.
    try {
        return body();
    } catch (const route::RouteError& e) {
        return fail(redact_secrets(e.what(), token));
    } catch (...) {
        std::string message = redact_secrets(message_of_current(), token);
        std::string trace = redact_secrets(trace_of_current(), token);
        if (method) logger::get_logger("app")->error("{}: {}\n{}", method, message, trace);
        Json out = fail(message);
        if (with_trace) out["trace"] = trace;
        return out;
    }
}

// ASCII is decided without the locale object. For other characters the locale is created once, on
// first use, and kept for the life of the process. If it can't be created, every non-ASCII
// character counts as a letter and stays in the file name.
bool letter_or_digit(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    // The process locale may be "C"; the built-in C.UTF-8 locale of glibc
    // classifies all of Unicode.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8) return true;
    return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The name as a file-name stem: letters and digits of any script, "-" and
// "_" stay; everything else (spaces, arrows, dots, slashes) becomes "_".
std::string file_stem(const std::string& name) {
    std::string out;
    // The loop below takes each sequence length from the lead byte alone and then reads the
    // following bytes without a bounds check. It relies on valid UTF-8, so the replacement of
    // invalid bytes has to come first.
    const std::string text = utf8_replace_invalid(name);
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // The lead byte gives its payload bits and each following byte adds six. For "ü" (C3 BC)
        // the length is 2, C3 & 1F is 3, and 3 * 64 + 3C gives 252, which is U+00FC.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // A whole sequence is either copied or replaced by a single "_", so a character never gets
        // split. "A → B" becomes "A___B", one underscore for each space and one for the arrow.
        if (c == '-' || c == '_' || letter_or_digit(cp))
            out.append(text, i, len);
        else
            out += '_';
        i += len;
    }
    out = utf8_prefix(out, 40);
    return out.empty() ? "route" : out;
}

}  // namespace

// Settings are asked for on each call, so callers need no refresh after a change. A blank or
// non-text `mapbox_api_base` leaves the default of ServiceOptions in place.
route::ServiceOptions route_service_options() {
    Json s = load_settings();
    route::ServiceOptions o;
    if (s.contains("mapbox_api_base") && s["mapbox_api_base"].is_string()) {
        std::string base = trim(s["mapbox_api_base"].get<std::string>());
        if (!base.empty()) o.api_base = base;
    }
    if (s.contains("mapbox_ca_bundle") && s["mapbox_ca_bundle"].is_string())
        o.ca_file = trim(s["mapbox_ca_bundle"].get<std::string>());
    return o;
}

std::string route_file_name(const std::string& name, const std::string& mode, const route::Line& coords) {
    // The digest keeps two routes of the same name and mode apart when their coordinates differ.
    // Equal name, mode and coordinates give the same file name again, so computing a route twice
    // addresses one file.
    const std::string digest = sha1_hex(to_json(coords).dump());
    // The mode is the caller's text as well: it must not reach the path.
    return file_stem(name) + "_" + file_stem(mode) + "_" + digest.substr(0, 10) + ".gpx";
}

// Methods that need the token fetch it once, answer "no_token" before doing anything else, and
// hand the same token to both the service call and route_guarded, which needs it to redact
// failures.
void register_route_methods(MethodTable& t) {
    t["route_geocode"] = [](Api&, const Json& args) -> Json {
        const std::string token = active_mapbox_token();
        if (token.empty()) return fail("no_token");
        return route_guarded(token, nullptr, true, [&] {
            // The default of arg covers a missing limit, value_or one that is present but
            // unusable: "7" gives 7, "x" gives 5.
            const int limit = whole_number(arg(args, 1, 5)).value_or(5);
            Json results = Json::array();
            for (const auto& p : route::geocode(arg_string(args, 0), token, limit, route_service_options()))
                results.push_back(Json{{"name", p.name}, {"lon", p.lon}, {"lat", p.lat}});
            return ok_result({{"results", results}});
        });
    };

    t["route_compute"] = [](Api&, const Json& args) -> Json {
        const Json req = arg(args, 0, Json::object());
        const Json none;
        // Both branches are const Json lvalues, so the conditional yields a reference and copies
        // nothing. `none` is a named null for that reason: a temporary in its place would leave
        // callers with a dangling reference.
        auto member = [&](const char* key) -> const Json& {
            return req.is_object() && req.contains(key) ? req[key] : none;
        };
        const route::Line waypoints = line_of(member("waypoints"));
        // Counted after unusable entries were dropped: three entries with one malformed still make
        // a route of two points. The check precedes the token check, so a request that is too
        // short gets this answer even without a token.
        if (waypoints.size() < 2) return fail("need_two_points");
        std::string mode = member("mode").is_string() ? to_lower(member("mode").get<std::string>()) : "";
        if (mode.empty()) mode = "road";
        std::string name = member("name").is_string() ? trim(member("name").get<std::string>()) : "";
        if (name.empty()) name = "Route";

        std::string token;
        // Only "arc" works without a token, as it is computed without service options. Any other
        // mode text takes the road branch below and appears in the file name.
        if (mode != "arc") {
            token = active_mapbox_token();
            if (token.empty()) return fail("no_token");
        }
        return route_guarded(token, nullptr, true, [&] {
            route::Route r;
            if (mode == "arc") {
                r = route::arc_route(waypoints);
            } else {
                const std::string profile = member("profile").is_string() ? member("profile").get<std::string>() : "";
                // Stays empty unless the request holds a number, so road_route can tell "not
                // given" from 0.
                std::optional<double> coarseness;
                if (member("coarseness").is_number()) coarseness = member("coarseness").get<double>();
                r = route::road_route(waypoints, token, profile.empty() ? "driving" : profile,
                                      truthy(member("grob"), true), coarseness, route_service_options());
            }
            const fs::path dir = app_paths().routes_dir;
            fs::create_directories(dir);
            // The name is reduced to a stem for the path only; the GPX file and the answer carry
            // it as given, apart from trimming.
            const fs::path file = dir / route_file_name(name, mode, r.coords);
            route::write_gpx(r.coords, file, name, r.duration_s);
            logger::get_logger("app")->info("Route gespeichert: {} ({} Punkte, {:.1f} km)", file.string(),
                                            r.coords.size(), r.distance_m / 1000.0);
            return ok_result({{"gpx_path", file.string()},
                              {"coords", to_json(r.coords)},
                              {"distance_m", r.distance_m},
                              {"duration_s", r.duration_s},
                              {"name", name}});
        });
    };

    t["gpxinspect_route_ab"] = [](Api&, const Json& args) -> Json {
        const std::string token = active_mapbox_token();
        if (token.empty()) return fail("no_token");
        return route_guarded(token, "gpxinspect_route_ab", false, [&] {
            auto a = coord_of(arg(args, 0)), b = coord_of(arg(args, 1));
            // Thrown inside the guard, so a malformed point is logged under the method name and
            // answered as a failure.
            if (!a || !b) throw Error(Msg("route.invalid_point"));
            auto line = route::directions_geometry(*a, *b, token, arg_string(args, 2, "walking"),
                                                   route_service_options());
            return ok_result({{"coords", to_json(line.coords)}, {"matched", line.matched}});
        });
    };

    t["gpxinspect_route_gaps"] = [](Api&, const Json& args) -> Json {
        const std::string token = active_mapbox_token();
        if (token.empty()) return fail("no_token");
        return route_guarded(token, "gpxinspect_route_gaps", false, [&] {
            // The answer holds one entry per gap in the order of the request. Each path through
            // the loop must push exactly one, or the caller could no longer pair routes with gaps
            // by index.
            const Json gaps = arg(args, 0, Json::array());
            const std::string profile = arg_string(args, 1, "walking");
            const route::ServiceOptions options = route_service_options();
            Json routes = Json::array();
            for (const auto& gap : gaps.is_array() ? gaps : Json::array()) {
                bool usable = gap.is_array() && gap.size() >= 4;
                for (size_t i = 0; usable && i < 4; ++i) usable = gap[i].is_number();
                if (!usable) {
                    routes.push_back(Json{{"ok", false}});
                    continue;
                }
                const route::Coord a{gap[0].get<double>(), gap[1].get<double>()};
                const route::Coord b{gap[2].get<double>(), gap[3].get<double>()};
                // Coord holds longitude first, while the distance call takes latitude first, hence
                // index 1 before 0. The comparison is negated so that a NaN distance is refused as
                // well. A gap of exactly 300000 m is still routed.
                if (!(gpx::_haversine_m(a[1], a[0], b[1], b[0]) <= GAP_ROUTE_MAX_M)) {
                    routes.push_back(Json{{"ok", false}, {"reason", "too_far"}});
                    continue;
                }
                // The inner catch limits a failure to its own gap; without it one failed request
                // would discard the routes already found. Its text leaves here directly, so it has
                // to be redacted at this point.
                try {
                    auto line = route::directions_geometry(a, b, token, profile, options);
                    // An unmatched line, or one with fewer than two points, is sent with ok false
                    // but keeps its coordinates.
                    routes.push_back(
                        Json{{"ok", line.matched && line.coords.size() >= 2}, {"coords", to_json(line.coords)}});
                } catch (const std::exception& e) {
                    routes.push_back(Json{{"ok", false}, {"error", redact_secrets(e.what(), token)}});
                }
            }
            return ok_result({{"routes", routes}});
        });
    };

    t["gpxinspect_map_match"] = [](Api&, const Json& args) -> Json {
        const std::string token = active_mapbox_token();
        if (token.empty()) return fail("no_token");
        return route_guarded(token, "gpxinspect_map_match", false, [&] {
            // As with the geocode limit, a missing and an unreadable radius both end at the same
            // default.
            const int radius = whole_number(arg(args, 2, route::_MATCH_RADIUS_M)).value_or(route::_MATCH_RADIUS_M);
            auto line = route::map_match(line_of(arg(args, 0, Json::array())), token,
                                         arg_string(args, 1, "walking"), radius, route_service_options());
            return ok_result({{"coords", to_json(line.coords)}, {"matched", line.matched}});
        });
    };
}

}  // namespace lt::app
