// `lumotrek route` (and `lumotrek call route_compute`) run as child
// processes, as a user would, against a local fake of the Mapbox services.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/fake_mapbox.h"
#include "support/cli_runner.h"
#include "support/small_disk.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::Cli;
using lt::Json;
using lt::testing::FakeMapbox;
using lt::testing::FakeReply;
using lt::testing::FakeRequest;
using lt::testing::TempDir;

namespace {

// The log test depends on this value's shape: it expects the masked form to end in the last six
// characters, and it searches the log for the 24 characters from index 3. A new value needs those
// checks changed with it.
const std::string TOKEN = "pk.eyJ1IjoibHVtb3RyZWsiLCJhIjoiY2xpIn0.CommandL1neT0ken_98765q";

// `route` prints the path of the file first and its figures on later lines. Text without a newline
// comes back whole, because find then gives npos and substr takes everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Geocoding that knows two towns.
FakeReply two_towns(const FakeRequest& r) {
    // The place name is looked for in the request path, so one handler can serve both lookups of a
    // run.
    if (r.path.find("Genf") != std::string::npos)
        return {200, R"({"features":[{"place_name":"Genf, Schweiz","center":[6.14,46.2]}]})"};
    // Matches the ü both percent-encoded as its UTF-8 bytes (%C3%BC) and raw, so the test does not
    // depend on which form the path arrives in.
    if (r.path.find("Z%C3%BCrich") != std::string::npos || r.path.find("Zürich") != std::string::npos)
        return {200, R"({"features":[{"place_name":"Zürich, Schweiz","center":[8.54,47.37]}]})"};
    // An unknown town is a successful reply with an empty list, not an HTTP error. The Atlantis
    // run below gets this one.
    return {200, R"({"features":[]})"};
}

}  // namespace

// Places are given as longitude,latitude. No settings are written, so arc mode has to work without
// a token, and its result has to be a file that `render` accepts.
TEST(RouteCommand, FlightArcWithoutTokenFeedsTheRenderer) {
    Cli cli;
    TempDir out;
    auto r = cli.run({"route", "--mode", "arc", "8.54,47.37", "2.35,48.86", "-o", (out / "r.gpx").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(first_line(r.out), (out / "r.gpx").string());
    EXPECT_NE(r.out.find("Distanz: 48"), std::string::npos) << r.out;  // Zürich-Paris is about 489 km
    EXPECT_NE(r.out.find("Dauer: keine Zeitangabe"), std::string::npos) << r.out;
    auto track = lt::gpx::parse_gpx(out / "r.gpx");
    EXPECT_EQ(track.points.size(), 121u);
    // The same file sits in the routes folder.
    ASSERT_TRUE(fs::is_directory(cli.support() / "routes"));
    // A default-constructed directory_iterator is the end, so the distance counts the entries.
    // Exactly one also means that no temporary file stays beside the route.
    EXPECT_EQ(std::distance(fs::directory_iterator(cli.support() / "routes"), fs::directory_iterator()), 1);

    auto video = out / "r.mp4";
    // The route has no times, so this also shows that `render` can do without them. 2 s of ride
    // and 1 s of hold at 5 fps make 15 small frames.
    auto render = cli.run({"render", (out / "r.gpx").string(), "--width", "320", "--height", "180", "--fps", "5",
                           "--duration", "2", "--hold", "1", "-o", video.string()});
    ASSERT_EQ(render.code, 0) << render.err;
    EXPECT_EQ(first_line(render.out), video.string());
    // An MP4 file with frames in it (the render command's own tests look
    // at the frames closely).
    std::string bytes = lt::testing::read_text(video);
    // An MP4 starts with a four-byte box size followed by the box type, hence offset 4.
    EXPECT_EQ(bytes.substr(4, 4), "ftyp");
    EXPECT_GT(bytes.size(), 5000u);
}

// Without --mode the route is a road route, and without -o it goes to the routes folder only. Both
// names must be geocoded before directions can be asked for, which fixes the order of the requests
// checked below.
TEST(RouteCommand, PlacesAreGeocodedAndRoutedThroughTheServices) {
    FakeMapbox fake;
    fake.on_geocoding(two_towns);
    Cli cli;
    cli.settings({{"mapbox_token", TOKEN}, {"mapbox_api_base", fake.base()}});
    auto r = cli.run({"route", "Zürich", "Genf", "--profile=cycling", "--name", "Zürich → Genf"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The resolved places are reported on stderr, so stdout keeps the path as its first line.
    EXPECT_NE(r.err.find("Zürich → Zürich, Schweiz (8.54000, 47.37000)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Genf → Genf, Schweiz (6.14000, 46.20000)"), std::string::npos) << r.err;
    const fs::path gpx = first_line(r.out);
    EXPECT_EQ(gpx.parent_path(), cli.support() / "routes");
    // In the file name the space, the arrow and the second space each become an underscore, which
    // gives three in a row, while the ü stays. The mode and ten hex digits follow.
    EXPECT_TRUE(std::regex_match(gpx.filename().string(), std::regex("Zürich___Genf_road_[0-9a-f]{10}\\.gpx")))
        << gpx;
    // Distance and duration come from the fake's directions reply, not from the coordinates: the
    // two towns are really more than 200 km apart.
    EXPECT_NE(r.out.find("Distanz: 12.3 km"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dauer: 1:00:00 h"), std::string::npos) << r.out;

    auto reqs = fake.requests();
    // Two geocoding lookups and one directions request. The count is asserted first because the
    // lines below index into the list.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].params["limit"], "1");
    // The coordinates are the `center` values from the geocoding replies, start first, and the
    // profile from --profile is part of the path.
    EXPECT_EQ(reqs[2].path, "/directions/v5/mapbox/cycling/8.54,47.37;6.14,46.2");
    EXPECT_EQ(cli.log().find(TOKEN), std::string::npos);

    // A name nobody knows.
    auto missing = cli.run({"route", "Zürich", "Atlantis"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("Kein Ort gefunden: Atlantis"), std::string::npos) << missing.err;
}

TEST(RouteCommand, CallRouteComputeWritesTheNamedFileAndKeepsTheTokenOutOfTheLog) {
    FakeMapbox fake;
    Cli cli;
    cli.settings({{"mapbox_token", TOKEN}, {"mapbox_api_base", fake.base()}});
    auto r = cli.run({"call", "route_compute",
                      R"({"waypoints":[[8.54,47.37],[6.14,46.2]],"mode":"road","name":"Zürich → Genf"})"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Parsing throws if stdout holds anything besides the JSON, and that fails the test.
    Json res = Json::parse(r.out);
    ASSERT_TRUE(res["ok"]) << r.out;
    const fs::path gpx = res["gpx_path"].get<std::string>();
    EXPECT_EQ(gpx.parent_path(), cli.support() / "routes");
    EXPECT_TRUE(std::regex_match(gpx.filename().string(), std::regex("Zürich___Genf_road_[0-9a-f]{10}\\.gpx")))
        << gpx;
    EXPECT_TRUE(fs::exists(gpx));

    // A rejected token: the failure is in the log, the token is not.
    fake.on_any([](const FakeRequest& q) {
        // Echoes the request target in the error text, so whatever the client sent in it comes
        // back in the reply and could reach the output or the log from there.
        return FakeReply{401, Json{{"message", "Invalid Token " + q.target}}.dump()};
    });
    auto failed = cli.run({"call", "route_compute", R"({"waypoints":[[8.54,47.37],[6.14,46.2]]})"});
    // `call` exits with 0 even though the route failed; the failure is reported in the JSON on
    // stdout.
    ASSERT_EQ(failed.code, 0) << failed.err;
    EXPECT_EQ(failed.out.find(TOKEN), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("Directions-Anfrage fehlgeschlagen: HTTP 401"), std::string::npos) << failed.out;

    const std::string log = cli.log();
    // The log keeps the parameter name, the "pk." prefix and the last six characters, enough to
    // tell which token was used.
    EXPECT_NE(log.find("access_token=pk.…98765q"), std::string::npos) << log;
    EXPECT_EQ(log.find(TOKEN), std::string::npos) << log;
    // A piece from the middle catches a shortened token, which the search for the full one would
    // miss.
    EXPECT_EQ(log.find(TOKEN.substr(3, 24)), std::string::npos) << log;
}

TEST(RouteCommand, RefusalsAndUsageErrors) {
    FakeMapbox fake;
    Cli cli;
    // The base address still points at the fake, so a request sent by mistake would show up in its
    // count.
    cli.settings({{"mapbox_api_base", fake.base()}});  // no token
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"route", "8.54,47.37"}, 2, "mindestens Start und Ziel"},
        {{"route", "--mode", "boat", "8.54,47.37", "2.35,48.86"}, 2, "--mode erwartet road oder arc"},
        {{"route", "--profile", "plane", "8.54,47.37", "2.35,48.86"}, 2, "--profile erwartet"},
        {{"route", "--fast", "8.54,47.37", "2.35,48.86"}, 2, "unbekannte Option: --fast"},
        {{"route", "8.54,47.37", "200,10"}, 2, "Koordinate außerhalb des Bereichs"},
        {{"route", "8.54,47.37", "2.35,48.86", "-o"}, 2, "-o braucht einen Wert"},
        // Road routes and place names need a token; nothing is sent.
        {{"route", "8.54,47.37", "2.35,48.86"}, 1, "Kein Mapbox-Token gesetzt"},
        {{"route", "--mode", "arc", "Zürich", "2.35,48.86"}, 1, "Kein Mapbox-Token gesetzt"},
    };
    for (const auto& c : cases) {
        auto r = cli.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Exit code 2 marks a wrong command line and comes with the usage text; code 1 marks a
        // valid command that could not be carried out.
        if (c.code == 2) {
            EXPECT_NE(r.err.find("usage: lumotrek route"), std::string::npos);
        }
    }
    EXPECT_EQ(fake.request_count(), 0u);

    // A negative longitude is a place, not an option.
    auto west = cli.run({"route", "--mode=arc", "-73.98,40.75", "--", "-0.12,51.5"});
    // The first place is recognised without help, the second follows the `--` separator; both
    // spellings must work.
    EXPECT_EQ(west.code, 0) << west.err;
    auto help = cli.run({"route", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: lumotrek route"), std::string::npos);
}

// A full disk under -o: no empty or half file there (an older one stays as
// it was), the command fails saying so, and the copy in the routes folder
// that this run made goes too.
TEST(RouteCommand, FullDiskLeavesNothingHalfWritten) {
    // The disk has to hold the three bytes of the old file but not the GPX text of an arc.
    lt::testing::SmallDisk disk(4096);
    if (!disk.available()) GTEST_SKIP() << "no small disk to fill: " << disk.why();
    Cli cli;
    const fs::path target = disk / "r.gpx";
    lt::testing::write_text(target, "old");
    auto r = cli.run({"route", "--mode", "arc", "8.54,47.37", "2.35,48.86", "-o", target.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Der Datenträger ist voll: " + target.string() + " konnte nicht geschrieben werden."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lt::testing::read_text(target), "old");
    // One entry means only the old file: a partly written temporary file beside it would make two.
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1);
    const fs::path routes = cli.support() / "routes";
    // The folder may be missing or empty. The exists check must come first, since is_empty throws
    // for a missing path.
    EXPECT_TRUE(!fs::exists(routes) || fs::is_empty(routes));

    // A route that was there before stays.
    auto first = cli.run({"route", "--mode", "arc", "8.54,47.37", "2.35,48.86"});
    // This run has no -o and so succeeds. The failing run after it asks for the same route, and
    // its cleanup must remove only what it created itself.
    ASSERT_EQ(first.code, 0) << first.err;
    r = cli.run({"route", "--mode", "arc", "8.54,47.37", "2.35,48.86", "-o", target.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(fs::exists(first_line(first.out)));
}

