/*
 * Turns coordinates or a search text into service URLs, sends them and reduces the JSON answers to
 * places and lines. The public functions check their input and build the URL, fetch turns a
 * failure into a RouteError with the operation's prefix, and _http_get_json does the transfer, the
 * status check and the parsing. Small readers give an empty value, not an exception, for a member
 * that is missing or of the wrong type, so the caller decides whether a gap is an error. Only
 * road_route reshapes its line afterwards. Calls share nothing but the constant profile table.
 */
#include "core/route/mapbox.h"
#include "core/route/mapbox_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/logger.h"
#include "base/text.h"
#include "base/token.h"
#include "core/route/geometry_internal.h"
#include "platform/http/http_client.h"

namespace lt::route {

namespace {


std::shared_ptr<spdlog::logger> route_log() { return logger::get_logger("core.route"); }

// The callers append paths that begin with a slash, so a base ending in "/" would otherwise give
// "//directions".
std::string without_trailing_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Always writes six decimals, so 13.4 becomes "13.400000"; one step of the last digit is about
// 0.11 m of latitude.
std::string six_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// "lon,lat;lon,lat;..." with each number written by `number`.
std::string coords_text(const Line& line, std::string (*number)(double)) {
    std::string out;
    for (const auto& c : line) {
        if (!out.empty()) out += ';';
        out += number(c[0]) + "," + number(c[1]);
    }
    return out;
}

// Has to run before the URL is built, because a NaN or an infinity would be printed as a word into
// the coordinate list. Only finiteness is tested: a longitude of 200 passes.
void check_coords(const Line& line) {
    for (const auto& c : line)
        if (!std::isfinite(c[0]) || !std::isfinite(c[1])) throw RouteError(Msg("route.invalid_coordinate"));
}

// The contains test must stay in front of the lookup: reading a missing key from a const object is
// undefined in the JSON library, not an exception.
std::optional<std::string> string_member(const Json& j, const char* key) {
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return std::nullopt;
}

// A missing or non-numeric member reads as 0, so a route without a "duration" is still usable and
// simply has duration 0.
double number_member(const Json& j, const char* key) {
    if (j.is_object() && j.contains(key) && j[key].is_number()) return j[key].get<double>();
    return 0.0;
}

// The entries of a GeoJSON coordinate list that hold at least two numbers.
Line line_of(const Json& coordinates) {
    Line out;
    if (!coordinates.is_array()) return out;
    for (const auto& c : coordinates)
        if (c.is_array() && c.size() >= 2 && c[0].is_number() && c[1].is_number())
            out.push_back({c[0].get<double>(), c[1].get<double>()});
    return out;
}

// Returns a reference into `holder`, which must outlive its use. For a gap it refers to a shared
// null value, which line_of turns into an empty line.
const Json& geometry_coordinates(const Json& holder) {
    static const Json none;
    if (!holder.is_object() || !holder.contains("geometry")) return none;
    const Json& g = holder["geometry"];
    if (!g.is_object() || !g.contains("coordinates")) return none;
    return g["coordinates"];
}

// The first entry of a non-empty list member, or nullptr.
const Json* first_of(const Json& answer, const char* key) {
    // The pointer returned refers into `answer`, so the answer must stay alive and unchanged while
    // it is used.
    if (!answer.is_object() || !answer.contains(key)) return nullptr;
    const Json& list = answer[key];
    if (!list.is_array() || list.empty()) return nullptr;
    return &list[0];
}

// A 2xx status alone does not mean a result: the body's "code" has to be exactly "Ok", and a
// missing code counts as a failure.
bool answer_ok(const Json& answer) { return string_member(answer, "code").value_or("") == "Ok"; }

// One request whose failure becomes a RouteError with the operation's
// prefix; the token never reaches the message.
Json fetch(const std::string& prefix, const std::string& url, const std::string& token,
           const ServiceOptions& options) {
    try {
        return _http_get_json(url, options);
    } catch (const std::exception& e) {
        throw RouteError(prefix + redact_secrets(e.what(), token));
    }
}

// Percent-encoding keeps a character such as "&" inside the token from ending the parameter early;
// url_token relies on this when it cuts at the next "&" or "#".
std::string token_param(const std::string& token) { return "access_token=" + percent_encode_component(token); }

// `fallback` must itself be a key of the table, or table.at throws. The lookup is case-sensitive:
// road_route lowers the name first, so "Car" gives driving there, while the matching functions
// would fall back to walking.
std::string api_profile(const std::string& value, const std::string& fallback) {
    const auto& table = _PROFILES();
    auto it = table.find(value.empty() ? fallback : value);
    return it != table.end() ? it->second : table.at(fallback);
}

// The query value of access_token in a URL, or "".
std::string url_token(const std::string& url) {
    auto at = url.find("access_token=");
    if (at == std::string::npos) return "";
    // Skips the 13 characters of "access_token=", so "?limit=1&access_token=abc&x=2" gives "abc".
    at += 13;
    auto end = url.find_first_of("&#", at);
    return url.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The timeout text is made from the configured limit, not from the time that passed: 20000 ms is
// reported as 20 s. Kinds without a wording of their own keep the exception's text.
std::string transport_text(const http::TransportError& e, const ServiceOptions& options) {
    switch (e.kind()) {
        case http::Failure::timeout:
            return "Zeitüberschreitung nach " + decimal_text(options.timeout.count() / 1000.0) + " s";
        case http::Failure::connect: return std::string("Keine Verbindung zum Server (") + e.what() + ")";
        case http::Failure::tls: return std::string("TLS-Fehler (") + e.what() + ")";
        case http::Failure::too_large:
        case http::Failure::other: break;
    }
    return e.what();
}

}  // namespace

const std::map<std::string, std::string>& _PROFILES() {
    static const std::map<std::string, std::string> table = {
        {"driving", "driving"}, {"walking", "walking"}, {"cycling", "cycling"}, {"auto", "driving"},
        {"car", "driving"},     {"foot", "walking"},    {"bike", "cycling"},
    };
    return table;
}

Json _http_get_json(const std::string& url, const ServiceOptions& options) {
    // The token is taken from the URL itself and therefore in its encoded form, the way it appears
    // there. Both log lines below use this text and not `url`.
    const std::string shown = redact_secrets(url, url_token(url));
    // Tested before the request is built, so a refused URL is never sent.
    if (!http::secure_or_local_url(url)) throw Error(Msg("route.unsafe_api_url"));

    http::Request req;
    req.url = url;
    req.headers = {{"User-Agent", USER_AGENT}, {"Accept", "application/json"}};
    req.timeout = options.timeout;
    req.ca_file = options.ca_file;
    const auto started = std::chrono::steady_clock::now();
    http::Response resp;
    try {
        resp = http::get(req);
    } catch (const http::TransportError& e) {
        std::string text = transport_text(e, options);
        route_log()->warn("Mapbox-Anfrage fehlgeschlagen: GET {}: {}", shown, text);
        throw Error(text);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    route_log()->info("Mapbox-Anfrage: GET {} → HTTP {} ({} ms)", shown, resp.status, ms);

    // With the last argument false a body that is not JSON gives a discarded value instead of an
    // exception. The status can then be judged first, and an HTML error page with status 502 is
    // reported as "HTTP 502" and not as bad JSON.
    Json answer = Json::parse(utf8_replace_invalid(resp.body), nullptr, false);
    if (resp.status < 200 || resp.status >= 300) {
        std::string text = "HTTP " + std::to_string(resp.status);
        if (auto message = string_member(answer, "message"); message && !trim(*message).empty())
            text += ": " + trim(*message);
        throw Error(text);
    }
    if (answer.is_discarded()) throw Error(Msg("route.answer_not_json"));
    return answer;
}

std::vector<Place> geocode(const std::string& query_in, const std::string& token, int limit,
                           const ServiceOptions& options) {
    const std::string query = trim(query_in);
    // Comes before the token check, so a blank search gives an empty list even when no token is
    // set.
    if (query.empty()) return {};
    if (token.empty()) throw RouteError(Msg("route.no_token"));
    limit = std::clamp(limit, 1, 10);
    const std::string url = without_trailing_slash(options.api_base) + "/geocoding/v5/mapbox.places/" +
                            percent_encode_component(query) + ".json?limit=" + std::to_string(limit) +
                            "&language=de&" + token_param(token);
    Json answer = fetch("Geocoding fehlgeschlagen: ", url, token, options);

    std::vector<Place> hits;
    if (!answer.is_object() || !answer.contains("features") || !answer["features"].is_array()) return hits;
    for (const auto& f : answer["features"]) {
        // A feature without a usable centre is skipped and the rest are kept; one bad entry does
        // not fail the search.
        if (!f.is_object() || !f.contains("center")) continue;
        const Json& c = f["center"];
        if (!c.is_array() || c.size() != 2 || !c[0].is_number() || !c[1].is_number()) continue;
        Place p;
        auto place_name = string_member(f, "place_name");
        auto text = string_member(f, "text");
        // Takes the first name that is not empty: the full place name, then the short text, then
        // the query itself, so a hit always has a name.
        p.name = place_name && !place_name->empty() ? *place_name : text && !text->empty() ? *text : query;
        p.lon = c[0].get<double>();
        p.lat = c[1].get<double>();
        hits.push_back(std::move(p));
    }
    return hits;
}

Route road_route(const Line& waypoints, const std::string& token, const std::string& profile, bool grob,
                 std::optional<double> coarseness, const ServiceOptions& options) {
    if (token.empty()) throw RouteError(Msg("route.no_token"));
    if (waypoints.size() < 2) throw RouteError(Msg("route.start_and_end_needed"));
    if (waypoints.size() > static_cast<size_t>(MAX_WAYPOINTS)) throw RouteError(Msg("route.max_waypoints"));
    check_coords(waypoints);
    // A NaN or infinite coarseness counts as not given. It has to be sorted out before the clamp,
    // which would pass a NaN through.
    double coarse = coarseness && std::isfinite(*coarseness) ? *coarseness : (grob ? 0.55 : 0.1);
    coarse = std::clamp(coarse, 0.0, 1.0);
    const std::string api = api_profile(to_lower(profile), "driving");

    const std::string url = without_trailing_slash(options.api_base) + "/directions/v5/mapbox/" + api + "/" +
                            coords_text(waypoints, decimal_text) + "?geometries=geojson&overview=full&" + token_param(token);
    Json answer = fetch("Directions-Anfrage fehlgeschlagen: ", url, token, options);

    if (!answer_ok(answer)) {
        // The reason is the service's message, else its code, else a fixed text. It is redacted
        // here because this error is thrown outside fetch.
        std::string reason = string_member(answer, "message").value_or("");
        if (reason.empty()) reason = string_member(answer, "code").value_or("");
        if (reason.empty()) reason = "Unbekannter Fehler";
        throw RouteError(Msg("route.no_route_reason", {{"reason", redact_secrets(reason, token)}}));
    }
    // Points into `answer`; distance and duration are still read through it after the line has
    // been reshaped.
    const Json* route = first_of(answer, "routes");
    if (!route) throw RouteError(Msg("route.no_route"));
    Line line = line_of(geometry_coordinates(*route));
    if (line.size() < 2) throw RouteError(Msg("route.too_few_points"));
    // The full geometry is asked for and made coarse here; the smoothing
    // lets the line move evenly in an animation whatever the coarseness.
    if (coarse > 0.0) line = _simplify_dp(line, coarse * _MAX_SIMPLIFY_DEG);
    Route r;
    r.coords = _catmull_rom(line, _SMOOTH_POINTS);
    // Length and time are the service's values for the real road, not measured on the simplified
    // and smoothed line.
    r.distance_m = number_member(*route, "distance");
    r.duration_s = number_member(*route, "duration");
    return r;
}

MatchedLine directions_geometry(const Coord& a, const Coord& b, const std::string& token, const std::string& profile,
                                const ServiceOptions& options) {
    if (token.empty()) throw RouteError(Msg("route.no_token"));
    check_coords({a, b});
    const std::string api = api_profile(profile, "walking");
    const std::string url = without_trailing_slash(options.api_base) + "/directions/v5/mapbox/" + api + "/" +
                            coords_text({a, b}, six_decimals) + "?geometries=geojson&overview=full&" + token_param(token);
    Json answer = fetch("Routen-Anfrage fehlgeschlagen: ", url, token, options);
    // An answer without a route gives an empty, unmatched line, so the caller can tell "no route"
    // from a failed request, which has already thrown in fetch.
    if (!answer_ok(answer)) return {};
    const Json* route = first_of(answer, "routes");
    if (!route) return {};
    Line line = line_of(geometry_coordinates(*route));
    if (line.size() < 2) return {};
    return {std::move(line), true};
}

MatchedLine _match_chunk(const Line& points, const std::string& token, const std::string& api,
                         double radius_m, const ServiceOptions& options) {
    if (points.size() < 2) return {points, false};
    check_coords(points);
    // Fractions are cut off before the clamp: 25.9 becomes 25, 0.4 becomes 1 and 80 becomes 50.
    // The finite test guards the cast, and NaN or infinity takes the default of 25.
    const int r = std::isfinite(radius_m) ? static_cast<int>(std::clamp(std::trunc(radius_m), 1.0, 50.0))
                                          : _MATCH_RADIUS_M;
    std::string radiuses;
    // The service wants one radius per coordinate, so three points at 25 m give "25;25;25".
    for (size_t i = 0; i < points.size(); ++i) radiuses += (i ? ";" : "") + std::to_string(r);
    const std::string url = without_trailing_slash(options.api_base) + "/matching/v5/mapbox/" + api + "/" +
                            coords_text(points, six_decimals) + "?geometries=geojson&overview=full&tidy=true&radiuses=" +
                            radiuses + "&" + token_param(token);
    Json answer = fetch("Map-Matching fehlgeschlagen: ", url, token, options);
    // Where the service cannot match, the window keeps its own points so
    // the track does not break there.
    if (!answer_ok(answer)) return {points, false};
    const Json* matching = first_of(answer, "matchings");
    if (!matching) return {points, false};
    Line line = line_of(geometry_coordinates(*matching));
    if (line.size() < 2) return {points, false};
    return {std::move(line), true};
}

MatchedLine map_match(const Line& coords, const std::string& token, const std::string& profile, double radius_m,
                      const ServiceOptions& options) {
    if (token.empty()) throw RouteError(Msg("route.no_token"));
    const std::string api = api_profile(profile, "walking");
    if (coords.size() < 2) throw RouteError(Msg("route.match_two_points"));
    if (coords.size() <= static_cast<size_t>(_MATCH_MAX)) return _match_chunk(coords, token, api, radius_m, options);

    MatchedLine out;
    bool any_part = false;
    // Windows start every 100 - 2 = 98 points. A trace of 250 points is sent as 0..99, 98..197 and
    // 196..249. The last window has at least 3 points, because another one starts only if more
    // than 100 remained.
    const size_t step = _MATCH_MAX - _MATCH_OVERLAP;
    for (size_t start = 0;; start += step) {
        const size_t end = std::min(start + _MATCH_MAX, coords.size());
        // The windows are requested one after the other, and a request that fails throws out of
        // the loop, so the parts already matched are lost with it.
        MatchedLine part = _match_chunk(Line(coords.begin() + start, coords.begin() + end), token, api, radius_m,
                                        options);
        if (!part.coords.empty()) {
            // The windows overlap; the seam point is already in the line.
            auto from = part.coords.begin() + (any_part ? 1 : 0);
            out.coords.insert(out.coords.end(), from, part.coords.end());
            any_part = true;
        }
        // One matched window is enough to mark the whole line as matched, even if others kept
        // their own points.
        out.matched = out.matched || part.matched;
        if (start + _MATCH_MAX >= coords.size()) break;
    }
    if (out.coords.size() < 2) out.coords = coords;
    return out;
}

}  // namespace lt::route
