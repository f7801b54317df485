// Route methods of the bridge against a local fake of the Mapbox services.
#include "app/api_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "base/hash.h"
#include "base/text.h"
#include "support/fake_mapbox.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::FakeMapbox;
using lt::testing::FakeReply;
using lt::testing::FakeRequest;

namespace {

const std::string TOKEN = "pk.eyJ1IjoibHVtb3RyZWsiLCJhIjoiYnJpZGdlIn0.Br1dg3T0kenQRS456xyz";

// Runs the route methods against a fake server in the same process. The address and token reach
// the code through the stored settings, so a test changes servers or tokens by calling configure
// again.
class RouteMethods : public ::testing::Test {
protected:
    void SetUp() override {
        create_startup_folders(app_paths());
        lt::logger::setup_logging(app_paths().app_support);
        // Removed after the startup folders are made, so a test starts without route files, and
        // saving a route has to work when the folder is missing. The file count in the compute
        // test relies on this.
        fs::remove_all(app_paths().routes_dir);
        configure(TOKEN, fake_.base());
    }
    // The settings are stored outside the fixture and would outlive it. Without this step, later
    // tests would read the address of a fake server that is gone.
    void TearDown() override {
        update_settings([](Json& d) {
            d["mapbox_token"] = "";
            d.erase("mapbox_api_base");
            d.erase("mapbox_ca_bundle");
        });
    }
    static void configure(const std::string& token, const std::string& base, const std::string& ca = "") {
        update_settings([&](Json& d) {
            d["mapbox_token"] = token;
            d["mapbox_api_base"] = base;
            d["mapbox_ca_bundle"] = ca;
        });
    }
    Json call(const std::string& method, Json args) { return api_.call(method, args); }

    // Declared before the bridge, so it is destroyed after it and the server is still there while
    // the bridge shuts down.
    FakeMapbox fake_;
    Api api_;
};

// The blanks around the name and the arrow inside it are there for the naming rules: the ends are
// trimmed for the title, and the inner characters are replaced for the file.
Json zurich_geneva(const std::string& mode) {
    return Json{{"waypoints", {{8.54, 47.37}, {6.14, 46.2}}}, {"mode", mode}, {"name", "  Zürich → Genf "}};
}

}  // namespace

TEST_F(RouteMethods, WithoutTokenNothingIsSentButArcsStillWork) {
    // Three ways to have no usable token: empty, too short, and the full body behind another
    // prefix. The last differs from the good token in its first letter alone.
    for (const std::string& token : {std::string(""), std::string("pk.short"), std::string("sk.") + TOKEN.substr(3)}) {
        configure(token, fake_.base());
        struct Case {
            const char* method;
            Json args;
        } cases[] = {
            {"route_geocode", {"Bern"}},
            {"route_compute", {zurich_geneva("road")}},
            {"gpxinspect_route_ab", {{8.5, 47.3}, {8.6, 47.4}}},
            {"gpxinspect_route_gaps", {{{8.5, 47.3, 8.6, 47.4}}}},
            {"gpxinspect_map_match", {{{8.5, 47.3}, {8.6, 47.4}}}},
        };
        for (const auto& c : cases) EXPECT_EQ(call(c.method, c.args), (Json{{"ok", false}, {"error", "no_token"}}));
        // An arc is computed locally, so it works without a token.
        Json arc = call("route_compute", {zurich_geneva("arc")});
        EXPECT_TRUE(arc["ok"]) << arc.dump();
    }
    // Counted after the three rounds, so it covers the refused calls and the arcs alike.
    EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(RouteMethods, Geocode) {
    Json r = call("route_geocode", {"Hauptstraße 12/3"});
    ASSERT_TRUE(r["ok"]) << r.dump();
    // The query's ß and its slash come back intact in the first name.
    EXPECT_EQ(r["results"], (Json::parse(R"([{"name":"Hauptstraße 12/3, Schweiz","lon":8.54,"lat":47.37},
                                              {"name":"Paris","lon":2.35,"lat":48.86}])")));
    // The limit is read leniently and kept within 1 to 10. Numeric text counts, 2.9 is cut to 2, 0
    // rises to 1 and 99 drops to 10. Text that is no number gives the default of 5, as does
    // leaving the argument out.
    struct Case {
        Json limit;
        const char* sent;
    } cases[] = {{nullptr, "5"}, {3, "3"}, {"4", "4"}, {2.9, "2"}, {"viele", "5"}, {0, "1"}, {99, "10"}};
    for (const auto& c : cases) {
        // Cleared per case so that request 0 is the one this case sent.
        fake_.clear_requests();
        call("route_geocode", c.limit.is_null() ? Json{"Bern"} : Json{"Bern", c.limit});
        EXPECT_EQ(fake_.requests().at(0).params["limit"], c.sent) << c.limit.dump();
    }
    // The service's own message is passed on after the HTTP status.
    fake_.on_any([](const FakeRequest&) { return FakeReply{401, R"({"message":"Not Authorized - Invalid Token"})"}; });
    EXPECT_EQ(call("route_geocode", {"Bern"}),
              (Json{{"ok", false}, {"error", "Geocoding fehlgeschlagen: HTTP 401: Not Authorized - Invalid Token"}}));
}

TEST_F(RouteMethods, ComputeWritesTheSameFileForTheSameRoute) {
    Json a = call("route_compute", {zurich_geneva("road")});
    ASSERT_TRUE(a["ok"]) << a.dump();
    // The file name ends in the first ten hex digits of the SHA-1 of the coordinates as JSON.
    // Equal coordinates therefore give an equal name, and computing a route again replaces its
    // file instead of adding one.
    const std::string digest = lt::sha1_hex(a["coords"].dump()).substr(0, 10);
    // The blank, the arrow and the blank each become one underscore, so the arrow counts as one
    // character despite its three bytes.
    const fs::path want = app_paths().routes_dir / ("Zürich___Genf_road_" + digest + ".gpx");
    EXPECT_EQ(a["gpx_path"], want.string());
    EXPECT_EQ(a["name"], "Zürich → Genf");
    EXPECT_EQ(a["distance_m"], 12345.6);
    EXPECT_EQ(a["duration_s"], 3600.0);
    EXPECT_EQ(a["coords"].size(), 500u);
    EXPECT_EQ(fake_.requests().at(0).path, "/directions/v5/mapbox/driving/8.54,47.37;6.14,46.2");

    // Read back with the real GPX parser, to show that the file carries the same points, name and
    // travel time as the answer.
    auto track = lt::gpx::parse_gpx(want);
    EXPECT_EQ(track.points.size(), 500u);
    EXPECT_EQ(track.stats.name.value_or(""), "Zürich → Genf");
    EXPECT_DOUBLE_EQ(track.stats.duration_s, 3600.0);  // the travel time as timestamps

    Json again = call("route_compute", {zurich_geneva("road")});
    EXPECT_EQ(again["gpx_path"], a["gpx_path"]);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_paths().routes_dir)) ++files;
    EXPECT_EQ(files, 1u);

    // A flight arc: no request, no times, its own file.
    fake_.clear_requests();
    // The mode is matched without regard to case, and its lowered form goes into the file name.
    Json arc = call("route_compute", {zurich_geneva("ARC")});
    ASSERT_TRUE(arc["ok"]) << arc.dump();
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_EQ(arc["coords"].size(), 121u);
    EXPECT_EQ(arc["duration_s"], 0.0);
    EXPECT_NE(arc["gpx_path"].get<std::string>().find("Zürich___Genf_arc_"), std::string::npos);
    // With a duration of 0 there is nothing to spread over the points, so no time is written.
    EXPECT_EQ(lt::testing::read_text(arc["gpx_path"].get<std::string>()).find("<time>"), std::string::npos);
}

TEST_F(RouteMethods, ComputeRequestMembers) {
    // Unusable entries are skipped; one usable point is not enough.
    Json one = call("route_compute", {Json{{"waypoints", Json::parse(R"([[8.5,47.3],[8.6],"x",{"lon":1},[null,2]])")}}});
    EXPECT_EQ(one, (Json{{"ok", false}, {"error", "need_two_points"}}));
    EXPECT_EQ(call("route_compute", {"kaputt"}), (Json{{"ok", false}, {"error", "need_two_points"}}));
    EXPECT_EQ(fake_.request_count(), 0u);

    // No mode is given, so this is a road route. The third value of a waypoint, 400, does not
    // reach the request path, and "Bike" selects the cycling profile.
    Json r = call("route_compute", {Json{{"waypoints", Json::parse(R"([[8.54,47.37,400],[8.64,47.37]])")},
                                         {"profile", "Bike"},
                                         {"coarseness", 0},
                                         {"name", "   "}}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    // A name of blanks counts as none and is replaced by "Route".
    EXPECT_EQ(r["name"], "Route");
    EXPECT_EQ(fs::path(r["gpx_path"].get<std::string>()).filename().string().substr(0, 11), "Route_road_");
    EXPECT_EQ(fake_.requests().back().path, "/directions/v5/mapbox/cycling/8.54,47.37;8.64,47.37");
    EXPECT_EQ(r["coords"].size(), 501u);  // coarseness 0 wins over grob

    // The server can answer 200 and still have no route, so the code in the body decides.
    fake_.on_directions([](const FakeRequest&) { return FakeReply{200, R"({"code":"NoRoute","message":"Kein Weg"})"}; });
    EXPECT_EQ(lt::testing::german_answer(call("route_compute", {zurich_geneva("road")})),
              (Json{{"ok", false}, {"error", "Keine Route gefunden (Kein Weg)"}}));
    // Any other mode is a road route; its text cannot steer the file elsewhere.
    fake_.on_directions(FakeMapbox::default_directions);
    // The mode becomes part of the file name and is cleaned like the title. The six characters of
    // "../../" turn into six underscores, so the path stays inside the routes folder.
    Json odd = call("route_compute", {Json{{"waypoints", {{8.5, 47.3}, {8.6, 47.4}}}, {"mode", "../../Evil"}}});
    ASSERT_TRUE(odd["ok"]) << odd.dump();
    const fs::path odd_path = odd["gpx_path"].get<std::string>();
    EXPECT_EQ(odd_path.parent_path(), app_paths().routes_dir);
    EXPECT_EQ(odd_path.filename().string().substr(0, 17), "Route_______evil_");
    Json many = Json{{"waypoints", Json::array()}};
    // 26 waypoints are one more than the limit.
    for (int i = 0; i < 26; ++i) many["waypoints"].push_back({8.0 + i * 0.01, 47.0});
    EXPECT_EQ(lt::testing::german_answer(call("route_compute", {many})), (Json{{"ok", false}, {"error", "Maximal 25 Wegpunkte"}}));
}

TEST(RouteFileName, StemOfTheName) {
    const lt::route::Line line{{8.54, 47.37}, {6.14, 46.2}};
    const std::string hash = lt::sha1_hex("[[8.54,47.37],[6.14,46.2]]").substr(0, 10);
    // Letters of other scripts, digits, "-" and "_" stay; other characters become one underscore
    // each, dots and slashes included. The stem is cut at 40 characters, so 45 times x leaves 40.
    // An empty name gives "route".
    struct Case {
        std::string name, stem;
    } cases[] = {
        {"Zürich → Genf", "Zürich___Genf"},
        {"../../etc/passwd", "______etc_passwd"},
        {"Tag-1_Éze", "Tag-1_Éze"},
        {"東京 – 大阪", "東京___大阪"},
        {"a.b c", "a_b_c"},
        {std::string(45, 'x'), std::string(40, 'x')},
        {std::string(20, 'x') + std::string(30, '\xC3') , ""},  // broken bytes become "_" too
        {"", "route"},
    };
    for (const auto& c : cases) {
        std::string got = route_file_name(c.name, "road", line);
        // An empty stem marks the row with broken bytes. Each bad byte becomes one underscore, and
        // 20 letters leave room for 20 of the 30.
        if (c.stem.empty()) {
            EXPECT_EQ(got, std::string(20, 'x') + std::string(20, '_') + "_road_" + hash + ".gpx");
        } else {
            EXPECT_EQ(got, c.stem + "_road_" + hash + ".gpx") << c.name;
        }
    }
}

TEST_F(RouteMethods, RouteAb) {
    Json r = call("gpxinspect_route_ab", {{8.54, 47.37}, {8.541, 47.371}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_TRUE(r["matched"]);
    EXPECT_EQ(r["coords"].size(), 11u);
    // Without a profile the walking one is used, and the coordinates are sent with six decimals,
    // unlike those of route_compute.
    EXPECT_EQ(fake_.requests().at(0).path, "/directions/v5/mapbox/walking/8.540000,47.370000;8.541000,47.371000");

    // A point without a latitude is an ordinary refusal, not an exception passed out with a trace.
    Json bad = call("gpxinspect_route_ab", {{8.54}, {8.541, 47.371}});
    EXPECT_FALSE(bad["ok"]);
    EXPECT_FALSE(bad.contains("trace"));
    fake_.on_any([](const FakeRequest&) { return FakeReply{500, "{}"}; });
    EXPECT_EQ(call("gpxinspect_route_ab", {{8.54, 47.37}, {8.541, 47.371}, "cycling"}),
              (Json{{"ok", false}, {"error", "Routen-Anfrage fehlgeschlagen: HTTP 500"}}));
}

TEST_F(RouteMethods, RouteGapsKeepTheirPlaces) {
    // Gaps starting at lon 9.0 fail at the server.
    fake_.on_directions([](const FakeRequest& r) {
        // The fake chooses its reply by the start longitude. 9.0 and 7.0 are exact as doubles, so
        // comparing with == is reliable here.
        if (FakeMapbox::path_coords(r.path).at(0)[0] == 9.0) return FakeReply{500, "{}"};
        if (FakeMapbox::path_coords(r.path).at(0)[0] == 7.0)
            return FakeReply{200, R"({"code":"NoRoute","message":"none"})"};
        return FakeMapbox::default_directions(r);
    });
    // The answer must have one entry per gap, in the same order, so that the caller can match them
    // by index. Bad and distant gaps stand between good ones to show that none shifts its
    // neighbours.
    Json gaps = Json::parse(R"([
        [8.50, 47.30, 8.51, 47.31],
        [8.50, 47.30, 13.40, 52.52],
        [8.50, 47.30, "x", 47.31],
        [8.50, 47.30, 8.51],
        [9.00, 47.30, 9.01, 47.31],
        [8.54, 47.37, -171.46, -47.37],
        [7.00, 47.30, 7.01, 47.31],
        [8.60, 47.40, 8.61, 47.41]
    ])");
    Json r = call("gpxinspect_route_gaps", {gaps, "cycling"});
    ASSERT_TRUE(r["ok"]) << r.dump();
    const Json& routes = r["routes"];
    ASSERT_EQ(routes.size(), 8u);
    EXPECT_TRUE(routes[0]["ok"]);
    EXPECT_EQ(routes[0]["coords"].size(), 11u);
    EXPECT_EQ(routes[1], (Json{{"ok", false}, {"reason", "too_far"}}));  // about 630 km
    EXPECT_EQ(routes[2], (Json{{"ok", false}}));
    EXPECT_EQ(routes[3], (Json{{"ok", false}}));
    EXPECT_EQ(routes[4], (Json{{"ok", false}, {"error", "Routen-Anfrage fehlgeschlagen: HTTP 500"}}));
    EXPECT_EQ(routes[5], (Json{{"ok", false}, {"reason", "too_far"}}));  // the other side of the earth
    // A 200 without a route gives empty coords and no error text, which tells it apart from the
    // failed request at index 4.
    EXPECT_EQ(routes[6], (Json{{"ok", false}, {"coords", Json::array()}}));
    EXPECT_TRUE(routes[7]["ok"]);
    // Only the four gaps within reach were sent, each as cycling.
    auto reqs = fake_.requests();
    // The gaps at 0, 4, 6 and 7 were sent. The two too-far ones and the two malformed ones were
    // settled before any request.
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& q : reqs) EXPECT_EQ(q.path.substr(0, 30), "/directions/v5/mapbox/cycling/");

    EXPECT_EQ(call("gpxinspect_route_gaps", {Json::array()}), (Json{{"ok", true}, {"routes", Json::array()}}));
}

TEST_F(RouteMethods, MapMatch) {
    Json coords = Json::parse(R"([[8.5,47.3],"x",[8.5001,47.3001],[8.5002],[8.5002,47.3002]])");
    // The radius is sent once per usable point: five entries hold three points, hence three
    // numbers. Values are cut to whole metres and capped at 50, so 10.7 gives 10 and 500 gives 50;
    // missing or unreadable ones give 25.
    struct Case {
        Json radius;
        std::string sent;
    } cases[] = {{nullptr, "25;25;25"}, {10.7, "10;10;10"}, {"viel", "25;25;25"}, {"40", "40;40;40"}, {500, "50;50;50"}};
    for (const auto& c : cases) {
        fake_.clear_requests();
        Json r = call("gpxinspect_map_match", c.radius.is_null() ? Json{coords} : Json{coords, "walking", c.radius});
        ASSERT_TRUE(r["ok"]) << r.dump();
        EXPECT_TRUE(r["matched"]);
        EXPECT_EQ(r["coords"].size(), 3u);
        EXPECT_EQ(fake_.requests().at(0).params["radiuses"], c.sent) << c.radius.dump();
    }
    EXPECT_EQ(lt::testing::german_answer(call("gpxinspect_map_match", Json::array())),
              (Json{{"ok", false}, {"error", "Mindestens 2 Punkte zum Matchen nötig"}}));
}

TEST_F(RouteMethods, HttpsWithTheConfiguredCaBundle) {
    FakeMapbox secure(true);
    configure(TOKEN, secure.base(), secure.ca_file());
    Json ok = call("route_geocode", {"Bern"});
    EXPECT_TRUE(ok["ok"]) << ok.dump();
    // Same server, now without its bundle. The refusal shows that the certificate is really
    // checked and that the first call passed because of the setting.
    configure(TOKEN, secure.base(), "");
    Json refused = call("route_geocode", {"Bern"});
    EXPECT_FALSE(refused["ok"]);
    EXPECT_EQ(refused["error"].get<std::string>().rfind("Geocoding fehlgeschlagen: TLS-Fehler", 0), 0u)
        << refused.dump();
}

TEST_F(RouteMethods, NoResultOrLogLineHoldsTheToken) {
    // A server that echoes the request address in its error message.
    fake_.on_any([](const FakeRequest& r) {
        return FakeReply{400, Json{{"message", "Bad request " + r.target}, {"code", "InvalidInput"}}.dump()};
    });
    std::string results;
    results += call("route_geocode", {"Bern"}).dump();
    results += call("route_compute", {zurich_geneva("road")}).dump();
    results += call("gpxinspect_route_ab", {{8.5, 47.3}, {8.6, 47.4}}).dump();
    results += call("gpxinspect_route_gaps", {{{8.5, 47.3, 8.6, 47.4}}}).dump();
    results += call("gpxinspect_map_match", {{{8.5, 47.3}, {8.6, 47.4}}}).dump();
    // One request per method, so none of the five results comes from an early refusal that would
    // prove nothing.
    EXPECT_EQ(fake_.request_count(), 5u);
    EXPECT_EQ(results.find(TOKEN), std::string::npos) << results;
    // The masked form must be there: it shows that the echoed address did pass through and was
    // masked, not simply dropped.
    EXPECT_NE(results.find("access_token=pk.…456xyz"), std::string::npos) << results;

    // Lines may still be buffered, so the log is flushed before the file is read.
    lt::logger::get_logger("core.route")->flush();
    std::string log = lt::testing::read_text(lt::logger::log_path());
    EXPECT_NE(log.find("access_token=pk.…456xyz"), std::string::npos);
    EXPECT_EQ(log.find(TOKEN), std::string::npos);
    // A piece from the middle of the token must be absent too, which catches a token logged in
    // part.
    EXPECT_EQ(log.find(TOKEN.substr(3, 24)), std::string::npos);
}
