// The release check against a local fake release server: version order,
// the 12-hour throttle, force, switched off, dismissed versions, and every
// way the request can fail without touching the stored state.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/update_check.h"
#include "app/update_check_internal.h"
#include "core/gpx/gpx.h"
#include "base/text.h"
#include "base/logger.h"
#include "platform/http/loopback_server.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::_version_tuple;
using lt::app::Api;
using lt::app::UpdateEndpoint;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

using Tuple = std::vector<long long>;

// Answers GET /repos/.../releases/latest with what the test sets, and
// records what it was asked.
class FakeReleases {
public:
    FakeReleases() {
        // The handler must be registered before start() hands out the port. It answers while the
        // test thread waits inside its check, so what the two share is read and written under mu_.
        server_.add_route("repos", [this](const lt::http::ServerRequest& req, lt::http::ResponseWriter& out) {
            int status;
            std::string body;
            std::chrono::milliseconds delay;
            {
                // The lock covers only the copying. The delay and the sending come after it, so a
                // slow answer does not hold up a test that calls answer() or requests() meanwhile.
                std::lock_guard<std::mutex> g(mu_);
                // Recorded before the delay, so a request whose sender gives up early is still
                // counted.
                seen_.push_back(req);
                status = status_;
                body = body_;
                delay = delay_;
            }
            std::this_thread::sleep_for(delay);
            out.send_head(status, {{"Content-Type", "application/json"},
                                   {"Content-Length", std::to_string(body.size())}});
            out.send_body(body);
        });
        port_ = server_.start();
    }
    // The answer stays in force for later requests until the next call replaces it. Without a
    // delay argument the handler sleeps for zero milliseconds.
    void answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
        std::lock_guard<std::mutex> g(mu_);
        status_ = status;
        body_ = std::move(body);
        delay_ = delay;
    }
    // The tag goes out exactly as given, with or without a leading "v", so the code under test has
    // to strip it.
    void release(const std::string& tag) { answer(200, Json{{"tag_name", tag}, {"name", "Release"}}.dump()); }
    // Returns a copy, which the caller can index while the handler goes on adding to seen_.
    std::vector<lt::http::ServerRequest> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    lt::http::LoopbackServer server_;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<lt::http::ServerRequest> seen_;
    int status_ = 200;
    std::string body_ = "{}";
    std::chrono::milliseconds delay_{0};
};

// One hour is 3600e6 microseconds, so hours_ago(12.001) lies 3.6 seconds beyond twelve hours. A
// negative value gives a time in the future: -48 is two days ahead.
std::string hours_ago(double hours) {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return lt::gpx::format_iso_time_utc(now - static_cast<int64_t>(hours * 3600e6));
}

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static makes this run once per process. The log therefore lies in the shared test
        // home and not in the test's own directory, and lines of earlier tests may still be in it.
        static bool once = [] {
            lt::logger::setup_logging(lt::testing::test_home() / "support");
            return true;
        }();
        (void)once;
        // The settings are moved into the test's own directory, so what one test stores does not
        // reach the next.
        auto p = lt::app::compute_app_paths();
        p.app_support = dir.path() / "support";
        p.settings_file = p.app_support / "settings.json";
        lt::app::set_app_paths(p);
        // The fake server has been running since the fixture was constructed, so its port is known
        // here. This endpoint is handed over directly and does not pass through the stored
        // settings.
        endpoint.api_base = fake.base();
        endpoint.timeout = std::chrono::milliseconds(2000);
    }
    // Stores the four members of the check.
    void stored(const std::string& last_check, const std::string& latest, const std::string& dismissed = "",
                bool enabled = true) {
        lt::app::update_settings([&](Json& d) {
            d["update_last_check"] = last_check;
            d["update_latest_known"] = latest;
            d["update_dismissed_version"] = dismissed;
            d["update_check_enabled"] = enabled;
        });
    }
    // Uses the fixture's endpoint. Tests that go through api.call("check_for_update") get the
    // endpoint from the settings instead.
    Json check(bool force = false) { return lt::app::check_for_update(force, endpoint); }
    Json settings() { return lt::app::load_settings(); }

    TempDir dir;
    FakeReleases fake;
    UpdateEndpoint endpoint;
    Api api;
};

}  // namespace

TEST(VersionTuple, ReadsAndOrdersVersions) {
    // An empty part or one without leading digits counts as 0, so "1..2" gives {1, 0, 2} and "x.5"
    // gives {0, 5}. Text after the digits is dropped: "1.2rc3" ends at 2.
    struct Case {
        const char* text;
        Tuple numbers;
    } cases[] = {
        {"0.9.280", {0, 9, 280}}, {"v1.2.3-beta", {1, 2, 3}}, {"", {0}},          {"vV2", {2}},
        {"1..2", {1, 0, 2}},      {"x.5", {0, 5}},            {"1.2rc3", {1, 2}}, {"10", {10}},
    };
    for (const auto& c : cases) EXPECT_EQ(_version_tuple(c.text), c.numbers) << c.text;

    // Parts compare as numbers from the left: 9 is below 10 in "0.9.332" and "0.10.0", though the
    // text would sort the other way. With equal beginnings the shorter one is older, so "0.9"
    // comes before "0.9.0".
    struct Order {
        const char* older;
        const char* newer;
    } orders[] = {
        {"0.9.332", "0.10.0"}, {"0.9.332", "0.9.400"}, {"0.9", "0.9.0"}, {"0.9.332", "1"}, {"v0.9.9", "0.9.10"},
    };
    for (const auto& o : orders) EXPECT_LT(_version_tuple(o.older), _version_tuple(o.newer)) << o.older;
    EXPECT_EQ(_version_tuple("v0.9.332"), _version_tuple("0.9.332"));
}

TEST_F(UpdateCheckTest, FirstCheckAsksTheNetworkAndRemembersTheAnswer) {
    fake.release("v0.9.400");
    // Nothing is stored yet, so no earlier check holds this one back even without force.
    Json r = check();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["available"], true);
    // The tag was "v0.9.400"; the answer and the stored value carry it without the "v".
    EXPECT_EQ(r["latest"], "0.9.400");
    EXPECT_EQ(r["current"], "0.9.332");
    EXPECT_EQ(r["checked_network"], true);
    EXPECT_EQ(r["dismissed"], false);
    EXPECT_EQ(r["page_url"], lt::app::UPDATE_PAGE_URL);
    EXPECT_EQ(r["download_url"], lt::app::UPDATE_PAGE_URL);
    EXPECT_EQ(r["changelog_url"], lt::app::UPDATE_CHANGELOG_URL);

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/repos/lumotrek/lumotrek-studio/releases/latest");
    EXPECT_EQ(reqs[0].header("user-agent"), "LumotrekStudio/0.9.332");
    EXPECT_EQ(reqs[0].header("accept"), "application/vnd.github+json");

    Json s = settings();
    EXPECT_EQ(s["update_latest_known"], "0.9.400");
    // The stored time must be readable again and name its UTC offset. The throttle test below
    // expects a time without an offset to lead to a new request.
    auto when = lt::gpx::parse_iso_time_us(s["update_last_check"].get<std::string>());
    ASSERT_TRUE(when);
    EXPECT_TRUE(lt::ends_with(s["update_last_check"].get<std::string>(), "+00:00"));
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // One minute in microseconds, to leave room for a slow machine.
    EXPECT_LT(std::abs(now - *when), 60'000'000);
}

TEST_F(UpdateCheckTest, ThrottleDecidesWhenTheNetworkIsAsked) {
    fake.release("0.9.500");
    // The stored version is 0.9.400 and the server offers 0.9.500, so "latest" shows which source
    // was used. Times that are empty, unreadable or in the future count as due, otherwise a wrong
    // stamp could block the check for good.
    struct Case {
        std::string last_check;
        bool force;
        bool network;
    } cases[] = {
        {hours_ago(11), false, false},
        {hours_ago(0.01), false, false},
        {hours_ago(11), true, true},
        {hours_ago(12.001), false, true},
        {hours_ago(13), false, true},
        {"", false, true},
        {"gestern", false, true},
        {hours_ago(-48), false, true},  // a clock that was ahead once
        {"2020-01-01T00:00:00", false, true},
    };
    for (const auto& c : cases) {
        stored(c.last_check, "0.9.400");
        // The server keeps its list of requests across the cases, so the difference is what this
        // check caused.
        size_t before = fake.requests().size();
        Json r = check(c.force);
        EXPECT_EQ(r["checked_network"], c.network) << c.last_check;
        EXPECT_EQ(fake.requests().size() - before, c.network ? 1u : 0u) << c.last_check;
        EXPECT_EQ(r["latest"], c.network ? "0.9.500" : "0.9.400") << c.last_check;
        // Both 0.9.400 and 0.9.500 are newer than the running 0.9.332, so an update is reported
        // from the stored value too.
        EXPECT_EQ(r["available"], true) << c.last_check;
    }
}

TEST_F(UpdateCheckTest, SwitchedOffChecksOnlyWhenForced) {
    // The empty time would make a check due, so the switch alone is what prevents the request.
    stored("", "", "", false);
    Json r = check();
    // Compared as a whole: a switched-off check returns no "latest" and no addresses, and callers
    // must not expect them.
    EXPECT_EQ(r, Json({{"ok", true},
                       {"available", false},
                       {"enabled", false},
                       {"current", "0.9.332"},
                       {"checked_network", false}}));
    EXPECT_TRUE(fake.requests().empty());

    fake.release("0.9.332");
    // Force overrides both the switch and the throttle.
    r = check(true);
    EXPECT_EQ(r["checked_network"], true);
    EXPECT_EQ(r["available"], false);  // the same version is no update
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(UpdateCheckTest, DismissedHoldsForExactlyThatVersion) {
    fake.release("v0.9.400");
    // The dismissal is stored before any version is known, and without the "v", in the form the
    // check compares with.
    EXPECT_EQ(api.call("update_dismiss", Json::array({"0.9.400"})), Json({{"ok", true}}));
    Json r = check();
    // A dismissed version is still reported as available; whether to show it is left to the
    // caller.
    EXPECT_EQ(r["available"], true);
    EXPECT_EQ(r["dismissed"], true);

    fake.release("v0.9.401");
    // The check above has just stored its time, so without force the throttle would answer with
    // the old 0.9.400.
    r = check(true);
    EXPECT_EQ(r["latest"], "0.9.401");
    EXPECT_EQ(r["dismissed"], false);

    // Without an argument the dismissal is cleared: the stored version becomes the empty string.
    EXPECT_EQ(api.call("update_dismiss", Json::array())["ok"], true);
    EXPECT_EQ(settings()["update_dismissed_version"], "");
}

TEST_F(UpdateCheckTest, AnswerWithoutTagKeepsTheKnownVersion) {
    stored(hours_ago(20), "0.9.400");
    // The tag is missing, null, or has nothing left once the spaces and the "v" are removed. None
    // of these may overwrite the known version.
    for (std::string body : {R"({"name": "x"})", R"({"tag_name": null})", R"({"tag_name": "  v "})"}) {
        fake.answer(200, body);
        Json r = check();
        EXPECT_EQ(r["ok"], true) << body;
        EXPECT_EQ(r["latest"], "0.9.400") << body;
        EXPECT_EQ(r["checked_network"], true) << body;
        // The time of the check moved on all the same.
        EXPECT_NE(settings()["update_last_check"], hours_ago(20)) << body;
        // The second check is throttled, which shows that the first one stored its time although
        // it learned no version.
        EXPECT_EQ(check()["checked_network"], false) << body;
        // Puts the time back to twenty hours ago; otherwise the next body would never be asked
        // for.
        stored(hours_ago(20), "0.9.400");
    }
}

TEST_F(UpdateCheckTest, FailuresReportAndLeaveTheStoreAlone) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::chrono::milliseconds delay;
    } cases[] = {
        {"bad JSON", 200, "<html>rate limited</html>", {}},
        {"JSON list", 200, R"(["v1.0"])", {}},
        {"server error", 500, R"({"message": "oops"})", {}},
        {"not found", 404, R"({"message": "Not Found"})", {}},
        {"too slow", 200, R"({"tag_name": "v9.0.0"})", std::chrono::milliseconds(1500)},
    };
    // The timeout lies well below the slow case's 1500 ms delay. The 1200 ms limit sits between
    // the two, so passing it means the timeout ended the wait and not the late answer.
    endpoint.timeout = std::chrono::milliseconds(400);
    const std::string last = hours_ago(30);
    for (const auto& c : cases) {
        stored(last, "0.9.400");
        // The file's full text is compared afterwards, so a failed check may not even move the
        // time of the last check. The next check is then due at once.
        const std::string before = read_text(lt::app::app_paths().settings_file);
        fake.answer(c.status, c.body, c.delay);
        auto t0 = std::chrono::steady_clock::now();
        Json r = check();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200)) << c.what;
        EXPECT_EQ(r["ok"], false) << c.what;
        EXPECT_EQ(r["available"], false) << c.what;
        EXPECT_EQ(r["checked_network"], true) << c.what;
        // The known version is still returned on failure, but "available" stays false although
        // 0.9.400 is newer than the running version.
        EXPECT_EQ(r["latest"], "0.9.400") << c.what;
        EXPECT_EQ(r["current"], "0.9.332") << c.what;
        EXPECT_FALSE(r["error"].get<std::string>().empty()) << c.what;
        EXPECT_EQ(read_text(lt::app::app_paths().settings_file), before) << c.what;
    }
    EXPECT_NE(read_text(lt::logger::log_path()).find("[INFO] app: check_for_update: Netzabfrage fehlgeschlagen: "),
              std::string::npos);

    // Nobody listening.
    endpoint.api_base = "http://127.0.0.1:1";
    EXPECT_EQ(check()["ok"], false);
}

TEST_F(UpdateCheckTest, EndpointComesFromTheSettingsAndRefusesPlainRemoteHttp) {
    fake.release("v0.10.0");
    EXPECT_EQ(lt::app::update_endpoint().api_base, lt::app::UPDATE_API_BASE_DEFAULT);
    EXPECT_EQ(lt::app::update_endpoint().ca_file, "");
    // The trailing slash must be dropped when the path is joined; the target checked below starts
    // with a single slash.
    lt::app::update_settings([&](Json& d) { d["update_api_base"] = fake.base() + "/"; });
    Json r = api.call("check_for_update", Json::array({true}));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["latest"], "0.10.0");
    EXPECT_EQ(r["available"], true);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/repos/lumotrek/lumotrek-studio/releases/latest");

    for (const char* base : {"http://example.com", "http://127.0.0.1.example.com", "ftp://127.0.0.1"}) {
        lt::app::update_settings([&](Json& d) { d["update_api_base"] = base; });
        Json refused = api.call("check_for_update", Json::array({true}));
        EXPECT_EQ(refused["ok"], false) << base;
        EXPECT_EQ(refused["error"], std::string("Ungültige Update-Adresse: ") + base);
    }
    EXPECT_EQ(fake.requests().size(), 1u);

    // An empty address counts as not set and gives the default. Spaces around the path of the CA
    // file are removed.
    lt::app::update_settings([&](Json& d) {
        d["update_api_base"] = "";
        d["update_ca_bundle"] = " /etc/lt/ca.pem ";
    });
    EXPECT_EQ(lt::app::update_endpoint().api_base, lt::app::UPDATE_API_BASE_DEFAULT);
    EXPECT_EQ(lt::app::update_endpoint().ca_file, "/etc/lt/ca.pem");
    EXPECT_EQ(lt::app::update_endpoint().timeout, std::chrono::milliseconds(5000));
}
