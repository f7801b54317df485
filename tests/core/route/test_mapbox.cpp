// The web-services client against a local fake of the three Mapbox APIs.
#include "core/route/mapbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "base/json.h"
#include "base/text.h"
#include "base/token.h"
#include "support/fake_mapbox.h"
#include "support/testing.h"

using namespace lt::route;
using lt::Json;
using lt::testing::FakeMapbox;
using lt::testing::FakeReply;
using lt::testing::FakeRequest;
using lt::testing::count_of;

namespace {

// Redacted text keeps the first three and the last six characters. Tests also search for the 20
// characters after the prefix, so a partly shortened token would be noticed too.
const std::string TOKEN = "pk.eyJ1IjoibHVtb3RyZWsiLCJhIjoidGVzdCJ9.S3cr3tT0kenXYZ789abc";

// Options that send the client to the fake and leave everything else at its default. The fake has
// to outlive the calls made with them.
ServiceOptions at(const FakeMapbox& fake) {
    ServiceOptions o;
    o.api_base = fake.base();
    return o;
}

// The message of the RouteError `fn` throws ("" when it throws none).
template <class Fn>
std::string route_error(Fn fn) {
    // Only RouteError is turned into text. Any other exception leaves the helper and fails the
    // test, and a call that throws nothing yields "", which matches none of the expected messages.
    try {
        fn();
    } catch (const RouteError& e) {
        return e.what();
    }
    return "";
}

// A trace whose longitude grows by 0.0001° per point, so a coordinate tells its index. It begins
// at exactly 8.0 by default, which the matching handlers below use to recognise the first window.
Line straight(size_t n, double lon0 = 8.0) {
    Line line;
    for (size_t i = 0; i < n; ++i) line.push_back({lon0 + i * 0.0001, 47.0 + i * 0.00005});
    return line;
}

}  // namespace

TEST(Geocode, RequestShapeAndHits) {
    FakeMapbox fake;
    auto hits = geocode("  Hauptstraße 12/3  ", TOKEN, 3, at(fake));
    ASSERT_EQ(fake.request_count(), 1u);
    // target is the raw request line with its query, so the escaping is still visible in it. The
    // outer spaces of the query are trimmed before it is escaped, while the inner one becomes %20.
    FakeRequest r = fake.requests()[0];
    // The whole query is one path segment: "/" and the space are escaped.
    EXPECT_EQ(r.target.substr(0, r.target.find('?')), "/geocoding/v5/mapbox.places/Hauptstra%C3%9Fe%2012%2F3.json");
    EXPECT_EQ(r.params["limit"], "3");
    EXPECT_EQ(r.params["language"], "de");
    EXPECT_EQ(r.params["access_token"], TOKEN);
    EXPECT_EQ(r.user_agent, "LumotrekStudio");

    // The one-element centre is skipped; a hit without place_name uses text.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].name, "Hauptstraße 12/3, Schweiz");
    EXPECT_EQ(hits[0].lon, 8.54);
    EXPECT_EQ(hits[0].lat, 47.37);
    EXPECT_EQ(hits[1].name, "Paris");
    EXPECT_EQ(hits[1].lon, 2.35);

    // Neither place_name nor text: the query names the hit.
    fake.on_geocoding([](const FakeRequest&) {
        return FakeReply{200, R"({"features":[{"center":[1,2]},{"center":"x"},{"text":"","center":[3,4,5]}]})"};
    });
    hits = geocode("Irgendwo", TOKEN, 1, at(fake));
    // Only a centre of exactly two elements counts, so both the string and the three-element array
    // are dropped. The limit of 1 isn't the cause: it is only sent along, and the HTTPS test below
    // gets two hits with the same limit.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].name, "Irgendwo");
}

TEST(Geocode, LimitIsClampedAndBlankOrTokenlessQueriesSendNothing) {
    FakeMapbox fake;
    struct Case {
        int limit;
        const char* sent;
    } cases[] = {{0, "1"}, {-4, "1"}, {1, "1"}, {7, "7"}, {10, "10"}, {50, "10"}};
    // The limit is brought into 1 to 10 before sending: -4 goes out as 1, 50 as 10.
    for (const auto& c : cases) {
        fake.clear_requests();
        geocode("Bern", TOKEN, c.limit, at(fake));
        ASSERT_EQ(fake.request_count(), 1u);
        EXPECT_EQ(fake.requests()[0].params["limit"], c.sent) << c.limit;
    }
    fake.clear_requests();
    EXPECT_TRUE(geocode("   ", TOKEN, 5, at(fake)).empty());
    // With both query and token blank the result is empty instead of an error, so the query is
    // checked before the token.
    EXPECT_TRUE(geocode("", "", 5, at(fake)).empty());
    EXPECT_EQ(route_error([&] { geocode("Bern", "", 5, at(fake)); }), "Mapbox-Token nicht konfiguriert");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(RoadRoute, RequestCoarsenessAndSmoothing) {
    FakeMapbox fake;
    // One leg: the fake answers 11 points with a 0.001° zig-zag.
    Route coarse = road_route({{8.54, 47.37}, {8.64, 47.37}}, TOKEN, "driving", true, std::nullopt, at(fake));
    FakeRequest r = fake.requests().at(0);
    // Coordinates go into the path longitude first, with no trailing zeros.
    EXPECT_EQ(r.path, "/directions/v5/mapbox/driving/8.54,47.37;8.64,47.37");
    EXPECT_EQ(r.params["geometries"], "geojson");
    EXPECT_EQ(r.params["overview"], "full");
    EXPECT_EQ(r.params["access_token"], TOKEN);
    EXPECT_EQ(coarse.distance_m, 12345.6);
    EXPECT_EQ(coarse.duration_s, 3600.0);
    // Simplified to its two ends, then evenly resampled to 500 points.
    EXPECT_EQ(coarse.coords.size(), 500u);
    // Both ends lie on 47.37, so a latitude that differs would mean part of the zig-zag survived
    // simplification.
    for (const auto& c : coarse.coords) EXPECT_NEAR(c[1], 47.37, 1e-9);

    // Coarseness 0: no simplification, the zig-zag smoothed: 10 segments of 50.
    Route fine = road_route({{8.54, 47.37}, {8.64, 47.37}}, TOKEN, "driving", true, 0.0, at(fake));
    // The count tells which way the line went. 500 means only two ends were left and were
    // resampled evenly; 10 * 50 + 1 = 501 means all 11 points stayed and were smoothed segment by
    // segment.
    EXPECT_EQ(fine.coords.size(), 501u);
    // Without grob the tolerance (0.1 × 0.06°) still swallows a 0.001° wiggle.
    EXPECT_EQ(road_route({{8.54, 47.37}, {8.64, 47.37}}, TOKEN, "driving", false, std::nullopt, at(fake))
                  .coords.size(),
              500u);
    // Coarseness outside 0..1 is clamped; below 0 means none.
    EXPECT_EQ(road_route({{8.54, 47.37}, {8.64, 47.37}}, TOKEN, "driving", true, -3.0, at(fake)).coords.size(), 501u);

    // Small numbers go out without an exponent.
    fake.clear_requests();
    // Without fixed notation these longitudes would go out as 1e-05 and -1e-06. The latitudes show
    // that a whole number loses its decimal point.
    road_route({{1e-05, 47.0}, {-0.000001, 48.0}}, TOKEN, "driving", true, std::nullopt, at(fake));
    EXPECT_EQ(fake.requests().at(0).path, "/directions/v5/mapbox/driving/0.00001,47;-0.000001,48");
}

// Here names are lower-cased before the lookup, and an empty or unknown name falls back to
// driving. directions_geometry and map_match fall back to walking instead.
TEST(RoadRoute, ProfilesAreCaseInsensitive) {
    FakeMapbox fake;
    struct Case {
        const char* profile;
        const char* api;
    } cases[] = {{"Car", "driving"},  {"WALKING", "walking"}, {"foot", "walking"}, {"Bike", "cycling"},
                 {"auto", "driving"}, {"", "driving"},        {"boat", "driving"}};
    for (const auto& c : cases) {
        fake.clear_requests();
        road_route({{8, 47}, {9, 47}}, TOKEN, c.profile, true, std::nullopt, at(fake));
        EXPECT_EQ(fake.requests().at(0).path, std::string("/directions/v5/mapbox/") + c.api + "/8,47;9,47")
            << c.profile;
    }
}

TEST(RoadRoute, ChecksComeBeforeAnyRequest) {
    FakeMapbox fake;
    Line many;
    // 26 points, one more than a request may carry.
    for (int i = 0; i < 26; ++i) many.push_back({8.0 + i * 0.01, 47.0});
    EXPECT_EQ(route_error([&] { road_route(many, TOKEN, "driving", true, std::nullopt, at(fake)); }),
              "Maximal 25 Wegpunkte");
    EXPECT_EQ(route_error([&] { road_route({{8, 47}}, TOKEN, "driving", true, std::nullopt, at(fake)); }),
              "Mindestens Start und Ziel nötig");
    // This call has both too many points and no token. The token message wins, so that check comes
    // first.
    EXPECT_EQ(route_error([&] { road_route(many, "", "driving", true, std::nullopt, at(fake)); }),
              "Mapbox-Token nicht konfiguriert");
    EXPECT_EQ(fake.request_count(), 0u);
    many.pop_back();  // 25 are allowed
    EXPECT_NO_THROW(road_route(many, TOKEN, "driving", true, std::nullopt, at(fake)));
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(RoadRoute, AnswersWithoutAUsableRoute) {
    FakeMapbox fake;
    // The text in brackets is the answer's message, else its code, else a fixed phrase. An answer
    // with code Ok but no route gets no brackets. In the last case [9] is skipped for lacking a
    // latitude, which leaves one point where two are needed.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"code":"NoRoute","message":"No route found"})", "Keine Route gefunden (No route found)"},
        {R"({"code":"NoSegment"})", "Keine Route gefunden (NoSegment)"},
        {R"({})", "Keine Route gefunden (Unbekannter Fehler)"},
        {R"({"code":"Ok","routes":[]})", "Keine Route gefunden"},
        {R"({"code":"Ok"})", "Keine Route gefunden"},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[8,47],[9]]}}]})", "Route enthält zu wenige Punkte"},
    };
    for (const auto& c : cases) {
        // The handler refers to c, so it is valid only during this round; the next round, or the
        // handler set after the loop, replaces it.
        fake.on_directions([&](const FakeRequest&) { return FakeReply{200, c.body}; });
        EXPECT_EQ(route_error([&] { road_route({{8, 47}, {9, 47}}, TOKEN, "driving", true, std::nullopt, at(fake)); }),
                  c.error)
            << c.body;
    }
    // Missing distance and duration count as 0.
    fake.on_directions([](const FakeRequest&) {
        return FakeReply{200, R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[8,47],[9,47]]}}]})"};
    });
    Route r = road_route({{8, 47}, {9, 47}}, TOKEN, "driving", true, std::nullopt, at(fake));
    EXPECT_EQ(r.distance_m, 0.0);
    EXPECT_EQ(r.duration_s, 0.0);
}

// Unlike road_route, this call reports a missing route through matched = false and throws only for
// a failed request or a missing token.
TEST(DirectionsGeometry, TwoPointRoute) {
    FakeMapbox fake;
    // The path asserted below has six fixed decimals, where road_route sends 8.54 as it is.
    MatchedLine m = directions_geometry({8.54, 47.37}, {8.541, 47.371}, TOKEN, "Car", at(fake));
    FakeRequest r = fake.requests().at(0);
    // Not lower-cased: "Car" is not a profile and means walking here.
    EXPECT_EQ(r.path, "/directions/v5/mapbox/walking/8.540000,47.370000;8.541000,47.371000");
    EXPECT_TRUE(m.matched);
    EXPECT_EQ(m.coords.size(), 11u);  // as answered: not simplified, not smoothed

    fake.clear_requests();
    directions_geometry({8.54, 47.37}, {8.541, 47.371}, TOKEN, "cycling", at(fake));
    directions_geometry({8.54, 47.37}, {8.541, 47.371}, TOKEN, "", at(fake));
    EXPECT_EQ(fake.requests().at(0).path.substr(0, 30), "/directions/v5/mapbox/cycling/");
    EXPECT_EQ(fake.requests().at(1).path.substr(0, 30), "/directions/v5/mapbox/walking/");

    // No route, an empty list and a line of a single point all count as unmatched, and no
    // coordinates are handed out.
    for (const char* body : {R"({"code":"NoRoute"})", R"({"code":"Ok","routes":[]})",
                             R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[8,47]]}}]})"}) {
        fake.on_directions([&](const FakeRequest&) { return FakeReply{200, body}; });
        m = directions_geometry({8.54, 47.37}, {8.541, 47.371}, TOKEN, "walking", at(fake));
        EXPECT_FALSE(m.matched) << body;
        EXPECT_TRUE(m.coords.empty()) << body;
    }
    // The body isn't JSON, so the message ends after the status code.
    fake.on_directions([](const FakeRequest&) { return FakeReply{500, "boom"}; });
    EXPECT_EQ(route_error([&] { directions_geometry({8, 47}, {9, 47}, TOKEN, "walking", at(fake)); }),
              "Routen-Anfrage fehlgeschlagen: HTTP 500");
    EXPECT_EQ(route_error([&] { directions_geometry({8, 47}, {9, 47}, "", "walking", at(fake)); }),
              "Mapbox-Token nicht konfiguriert");
}

// A request carries at most 100 points and each window starts 98 after the previous one. 250
// points give windows at 0, 98 and 196 with 100, 100 and 54 points; dropping the first point of
// the later two leaves 100 + 99 + 53 = 252. The total exceeds 250 because of the two shared points
// at a seam only one is dropped, so the other appears twice.
TEST(MapMatch, WindowsOverlapByTwoPoints) {
    FakeMapbox fake;
    struct Case {
        size_t points;
        std::vector<size_t> starts, sizes;
        size_t joined;
    } cases[] = {
        {2, {0}, {2}, 2},
        {100, {0}, {100}, 100},
        {101, {0, 98}, {100, 3}, 102},
        {250, {0, 98, 196}, {100, 100, 54}, 252},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.points);
        fake.clear_requests();
        Line trace = straight(c.points);
        MatchedLine m = map_match(trace, TOKEN, "walking", 25, at(fake));
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), c.starts.size());
        for (size_t w = 0; w < reqs.size(); ++w) {
            auto sent = FakeMapbox::path_coords(reqs[w].path);
            ASSERT_EQ(sent.size(), c.sizes[w]);
            // The sent coordinates have been through text, so they are compared with a tolerance.
            // It is far below the 0.0001° between neighbours, so a window that starts one point
            // off would fail.
            EXPECT_NEAR(sent[0][0], trace[c.starts[w]][0], 1e-6);
            EXPECT_EQ(reqs[w].path.substr(0, 28), "/matching/v5/mapbox/walking/");
            EXPECT_EQ(reqs[w].params["tidy"], "true");
            // One radius must go out for each point of the window, not for the whole trace.
            EXPECT_EQ(count_of(reqs[w].params["radiuses"], "25"), c.sizes[w]);
        }
        EXPECT_TRUE(m.matched);
        // Each later window drops its first point at the seam.
        EXPECT_EQ(m.coords.size(), c.joined);
        // The fake's standard answer moves each latitude up by 0.0001°, which tells matched points
        // from raw ones.
        EXPECT_NEAR(m.coords.back()[1], trace.back()[1] + 0.0001, 1e-6);
    }
}

TEST(MapMatch, UnmatchedWindowsKeepTheirPointsAndFailuresEndTheCall) {
    FakeMapbox fake;
    // The second window cannot be matched.
    fake.on_matching([](const FakeRequest& r) {
        // The second window starts at index 98, so at longitude 8.0098. Comparing with 8.0
        // therefore singles out the first window without counting requests.
        auto pts = FakeMapbox::path_coords(r.path);
        if (std::fabs(pts[0][0] - 8.0) > 1e-9) return FakeReply{200, R"({"code":"NoMatch","message":"x"})"};
        return FakeMapbox::default_matching(r);
    });
    Line trace = straight(150);
    MatchedLine m = map_match(trace, TOKEN, "walking", 25, at(fake));
    // One matched window is enough for the whole result to count as matched.
    EXPECT_TRUE(m.matched);
    // 150 points make windows of 100 and 52. The second loses its first point at the seam even
    // when it is unmatched, so 51 raw points follow.
    ASSERT_EQ(m.coords.size(), 100u + 51u);
    EXPECT_NEAR(m.coords[99][1], trace[99][1] + 0.0001, 1e-6);  // matched
    EXPECT_NEAR(m.coords[100][1], trace[99][1], 1e-12);         // raw, from index 99 on
    EXPECT_EQ(m.coords.back(), trace.back());

    fake.on_matching([](const FakeRequest&) { return FakeReply{200, R"({"code":"Ok","matchings":[]})"}; });
    m = map_match(straight(5), TOKEN, "walking", 25, at(fake));
    EXPECT_FALSE(m.matched);
    // With no window matched the trace comes back exactly as given, not as the rounded numbers
    // that were sent.
    EXPECT_EQ(m.coords, straight(5));

    // A failing window fails the whole call.
    fake.on_matching([](const FakeRequest& r) {
        auto pts = FakeMapbox::path_coords(r.path);
        if (std::fabs(pts[0][0] - 8.0) > 1e-9) return FakeReply{500, "{}"};
        return FakeMapbox::default_matching(r);
    });
    // The first window was matched by then, but its points are discarded: the caller gets the
    // error and no partial line.
    EXPECT_EQ(route_error([&] { map_match(straight(150), TOKEN, "walking", 25, at(fake)); }),
              "Map-Matching fehlgeschlagen: HTTP 500");

    fake.clear_requests();
    EXPECT_EQ(route_error([&] { map_match(straight(1), TOKEN, "walking", 25, at(fake)); }),
              "Mindestens 2 Punkte zum Matchen nötig");
    EXPECT_EQ(route_error([&] { map_match(straight(10), "", "walking", 25, at(fake)); }),
              "Mapbox-Token nicht konfiguriert");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(MapMatch, RadiusAndProfile) {
    FakeMapbox fake;
    // The radius is limited to 1 to 50 and its fraction cut off: 80 becomes 50, 7.9 becomes 7, and
    // 0 and -5 become 1. In the profiles, "bike" is known here, while "Car" and "" end up as
    // walking.
    struct Case {
        double radius;
        std::string sent;
        std::string profile, api;
    } cases[] = {{25, "25;25;25", "walking", "walking"}, {0, "1;1;1", "Car", "walking"},
                 {80, "50;50;50", "driving", "driving"}, {7.9, "7;7;7", "bike", "cycling"},
                 {-5, "1;1;1", "", "walking"}};
    for (const auto& c : cases) {
        fake.clear_requests();
        map_match(straight(3), TOKEN, c.profile, c.radius, at(fake));
        FakeRequest r = fake.requests().at(0);
        EXPECT_EQ(r.params["radiuses"], c.sent) << c.radius;
        // 20 is the length of the fixed part of the path before the profile.
        EXPECT_EQ(r.path.substr(0, 20 + c.api.size()), "/matching/v5/mapbox/" + c.api) << c.profile;
    }
}

TEST(HttpFailures, BecomeGermanRouteErrorsWithoutTheToken) {
    FakeMapbox fake;
    ServiceOptions quick = at(fake);
    // Short enough to keep the test quick, while the slow case answers only after 1200 ms and so
    // must run into it. The value also appears in the expected message, as 0.2 s.
    quick.timeout = std::chrono::milliseconds(200);
    struct Case {
        const char* what;
        FakeReply reply;
        std::string error;  // the start of the message
    } cases[] = {
        {"401", {401, R"({"message":"Not Authorized - Invalid Token"})"},
         "Geocoding fehlgeschlagen: HTTP 401: Not Authorized - Invalid Token"},
        {"500", {500, "Internal Server Error"}, "Geocoding fehlgeschlagen: HTTP 500"},
        {"not json", {200, "<html>Wartung</html>"}, "Geocoding fehlgeschlagen: Antwort ist kein gültiges JSON"},
        {"slow", {200, R"({"features":[]})", std::chrono::milliseconds(1200)},
         "Geocoding fehlgeschlagen: Zeitüberschreitung nach 0.2 s"},
        // A server that quotes the request address back.
        {"echo", {403, R"({"message":"Forbidden: /geocoding?access_token=)" + TOKEN + R"("})"},
         "Geocoding fehlgeschlagen: HTTP 403: Forbidden: /geocoding?access_token=pk.…789abc"},
    };
    for (const auto& c : cases) {
        // Replaces the answer for all three services. As above, the handler refers to c and is
        // used only within this round.
        fake.on_any([&](const FakeRequest&) { return c.reply; });
        std::string error = route_error([&] { geocode("Bern", TOKEN, 1, quick); });
        // Only the start is compared, so a message may go on with further detail.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        EXPECT_EQ(error.find(TOKEN), std::string::npos) << c.what;
        // Also catches a token that was cut or altered at its ends, which the search for the whole
        // text would miss.
        EXPECT_EQ(error.find(TOKEN.substr(3, 20)), std::string::npos) << c.what;
    }

    ServiceOptions closed;
    // Nothing listens on this port, so the connection itself fails. Plain HTTP is accepted for
    // this local address, unlike for the host name further down.
    closed.api_base = "http://127.0.0.1:" + std::to_string(FakeMapbox::closed_port());
    std::string error = route_error([&] { geocode("Bern", TOKEN, 1, closed); });
    EXPECT_EQ(error.rfind("Geocoding fehlgeschlagen: Keine Verbindung zum Server", 0), 0u) << error;
    EXPECT_EQ(error.find(TOKEN), std::string::npos);

    // The token never travels over plain HTTP to another machine.
    ServiceOptions plain;
    plain.api_base = "http://api.mapbox.com";
    // The refusal names the address as the reason, not a failed connection: the address is checked
    // before the request goes out.
    error = route_error([&] { geocode("Bern", TOKEN, 1, plain); });
    EXPECT_EQ(error, "Geocoding fehlgeschlagen: Unsichere oder ungültige API-Adresse (nur HTTPS erlaubt)");
}

TEST(HttpFailures, InvalidUtf8InTheAnswerIsReplaced) {
    FakeMapbox fake;
    fake.on_geocoding([](const FakeRequest&) {
        // The byte FC is ü in Latin-1 but can't occur in UTF-8. It has to become U+FFFD, the bytes
        // EF BF BD, while the rest of the answer stays usable. The escape ends where it should
        // only because the following "r" is not a hex digit.
        return FakeReply{200, "{\"features\":[{\"place_name\":\"Z\xfcrich\",\"center\":[8.54,47.37]}]}"};
    });
    auto hits = geocode("Zürich", TOKEN, 1, at(fake));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].name, "Z\xEF\xBF\xBDrich");
}

TEST(Https, TrustsTheConfiguredCaAndRefusesOtherwise) {
    // Starts the fake with TLS; its certificate can be verified only through the CA file it
    // provides.
    FakeMapbox fake(true);
    ServiceOptions trusted = at(fake);
    trusted.ca_file = fake.ca_file();
    auto hits = geocode("Bern", TOKEN, 1, trusted);
    // Two hits although the limit is 1: the fake ignores the limit and the client doesn't cut the
    // list itself.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(fake.request_count(), 1u);

    // The system store does not know the test CA.
    std::string error = route_error([&] { geocode("Bern", TOKEN, 1, at(fake)); });
    EXPECT_EQ(error.rfind("Geocoding fehlgeschlagen: TLS-Fehler", 0), 0u) << error;
    EXPECT_EQ(fake.request_count(), 1u);  // no request got through
}

TEST(Redaction, TokenPreviewAndLogLines) {
    EXPECT_EQ(lt::redact_token(TOKEN), "pk.…789abc");
    // A token this short shows its prefix alone, since six further characters would reveal all of
    // it.
    EXPECT_EQ(lt::redact_token("pk.short"), "pk.…");
    EXPECT_EQ(lt::redact_secrets("a " + TOKEN + " b " + TOKEN, TOKEN), "a pk.…789abc b pk.…789abc");
    // An empty token must leave the text unchanged; as a search text it would match at every
    // position.
    EXPECT_EQ(lt::redact_secrets("no token here", ""), "no token here");
    const std::string odd = "pk.abc/def+ghi=jkl0123456789";
    // The characters / + and = change when percent-encoded, so the token has to be found in that
    // form too. The preview still shows the end of the plain token.
    EXPECT_EQ(lt::redact_secrets("x=" + lt::percent_encode_component(odd), odd), "x=pk.…456789");

    // Request lines in the log show the shortened token only.
    lt::testing::TempDir support;
    // Has to come before the first request, or its line would be absent from the file counted
    // below.
    auto log_file = lt::logger::setup_logging(support.path());
    FakeMapbox fake;
    geocode("Bern", TOKEN, 1, at(fake));
    fake.on_any([](const FakeRequest&) { return FakeReply{401, R"({"message":"Invalid Token"})"}; });
    // The result is ignored: route_error only absorbs the expected exception, so that the test
    // goes on to the log.
    route_error([&] { road_route({{8, 47}, {9, 47}}, TOKEN, "driving", true, std::nullopt, at(fake)); });
    ServiceOptions closed;
    closed.api_base = "http://127.0.0.1:" + std::to_string(FakeMapbox::closed_port());
    route_error([&] { geocode("Bern", TOKEN, 1, closed); });
    // Lines may still be buffered, so they are written out before the file is read.
    lt::logger::get_logger("core.route")->flush();
    std::string log = lt::testing::read_text(log_file);
    // One line for each of the three requests: the answered one, the one refused with 401 and the
    // one that never connected.
    EXPECT_EQ(count_of(log, "access_token=pk.…789abc"), 3u) << log;
    EXPECT_EQ(log.find(TOKEN), std::string::npos) << log;
    EXPECT_EQ(log.find(TOKEN.substr(3, 20)), std::string::npos) << log;
}
