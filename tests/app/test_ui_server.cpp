// The studio over the loopback bridge: who may talk to it, which files it
// hands out, and the bridge calls answered from the real method table.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <filesystem>
#include <future>
#include <regex>
#include <vector>

#include "app/api.h"
#include "app/paths.h"
#include "app/ui_server.h"
#include "core/animator/page.h"
#include "support/raw_http.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::raw_exchange;
using lt::testing::RawResponse;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

TEST(UiServerRules, HostMustNameThisServer) {
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"127.0.0.1:4321", true}, {"localhost:4321", true},   {"127.0.0.1", false},
        {"127.0.0.1:4322", false}, {"evil.example:4321", false}, {"127.0.0.1.evil.example:4321", false},
        {"", false},               {"[::1]:4321", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ui_host_allowed(c.host, 4321), c.ok) << c.host;
}

TEST(UiServerRules, OriginIsAbsentOrThisServer) {
    // An empty string stands for a request without an Origin header and is allowed. Otherwise
    // scheme, name and port must all match. "null" is literal text that browsers send for pages
    // without a usable origin, so it must not pass as absent.
    struct Case {
        const char* origin;
        bool ok;
    } cases[] = {
        {"", true},
        {"http://127.0.0.1:4321", true},
        {"http://localhost:4321", true},
        {"https://127.0.0.1:4321", false},
        {"http://127.0.0.1:80", false},
        {"null", false},
        {"http://evil.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ui_origin_allowed(c.origin, 4321), c.ok) << c.origin;
}

TEST(UiServerRules, FilesStayInsideTheirFolder) {
    TempDir d;
    fs::create_directories(d.path() / "ui" / "frame");
    write_text(d.path() / "ui" / "frame" / "main.js", "x");
    write_text(d.path() / "ui" / ".hidden", "x");
    write_text(d.path() / "secret.txt", "x");
    // The link lies inside ui but leads out of it, so checking the path text alone would let it
    // through.
    fs::create_symlink(d.path() / "secret.txt", d.path() / "ui" / "link.txt");
    const fs::path ui = d.path() / "ui";
    EXPECT_TRUE(ui_file(ui, "frame/main.js"));
    // Some entries are refused for their form even though they point at something real:
    // "./frame/main.js" names the same file as the accepted path, and "frame" is a folder.
    for (const char* bad : {"../secret.txt", "frame/../../secret.txt", "/etc/passwd", ".hidden", "frame",
                            "link.txt", "frame/missing.js", "", "frame\\main.js", "./frame/main.js"})
        EXPECT_FALSE(ui_file(ui, bad)) << bad;
}

TEST(UiServerRules, BridgeScriptGoesFirstIntoTheHead) {
    const std::string html = "<!DOCTYPE html><html><HEAD lang=x><script src=\"a.js\"></script></head></html>";
    const std::string out = inject_head_script(html, "X();");
    // The bridge has to be defined before the page's own first script runs and looks for it.
    EXPECT_LT(out.find("X();"), out.find("a.js"));
    EXPECT_GT(out.find("X();"), out.find("<HEAD lang=x>"));
    // rfind with position 0 tests only the start of the string: without a head element the script
    // goes before everything else.
    EXPECT_EQ(inject_head_script("<p>no head</p>", "X();").rfind("<script>", 0), 0u);
    const std::string script = http_bridge_script("/s/api/", {"get_app_info", "settings_get"});
    EXPECT_NE(script.find("\"get_app_info\""), std::string::npos);
    EXPECT_NE(script.find("\"lumotrek\""), std::string::npos);
}

class UiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(ui_dir.path() / "frame");
        write_text(ui_dir.path() / "index.html", "<!DOCTYPE html><html><head><title>t</title></head><body></body></html>");
        write_text(ui_dir.path() / "frame" / "main.js", "export const x = 1;\n");
        write_text(ui_dir.path() / "frame" / "a b.js", "// spaced\n");
        UiServerOptions o;
        // Short enough for the trickling test to wait out, yet long enough for its normal requests
        // to finish first.
        o.head_deadline = std::chrono::milliseconds(3000);
        o.ui_dir = ui_dir.path();
        o.map_library_dir = lt::animator::mapbox_gl_dist_dir(resources_root());
        server = std::make_unique<UiServer>(api, o);
        port = server->start();
        std::smatch m;
        const std::string url = server->url();
        // The match refers into url, so url must be a named string that outlives m. The second
        // group is the secret part with both slashes, 34 characters in all, so paths can be
        // appended to it directly.
        ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))")));
        prefix = m[2];
    }

    // Builds the request text by hand, so a test can send hosts, origins and paths with ".."
    // exactly as written. extra must consist of whole header lines, each ending in \r\n, because
    // the blank line that closes the head is added after it.
    RawResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                     std::string host = "", const std::string& extra = "") {
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra;
        if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return raw_exchange(port, req + "\r\n" + body);
    }

    // Expects status 200 even for a refused call, since refusals are reported inside the JSON
    // answer. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    Json call(const std::string& method, const std::string& args = "[]") {
        RawResponse r = send("POST", prefix + "api/" + method, args);
        EXPECT_EQ(r.status, 200) << method;
        return Json::parse(r.body);
    }

    TempDir ui_dir;
    Api api;
    // Declared after api and ui_dir, so the server is destroyed before the things it was built
    // with.
    std::unique_ptr<UiServer> server;
    uint16_t port = 0;
    std::string prefix;
};

TEST_F(UiServerTest, PageCarriesTheBridgeOfTheMethodTable) {
    RawResponse r = send("GET", prefix);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers["content-type"].find("text/html"), std::string::npos);
    // The page's address contains the secret, and this header keeps it from being passed on as the
    // referrer.
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    // Every page method is offered; internal ones are not.
    EXPECT_NE(r.body.find("\"animator_preview_frame\""), std::string::npos);
    EXPECT_NE(r.body.find("\"settings_get\""), std::string::npos);
    // set_window exists only for internal use, so its name must not appear in the page's method
    // list.
    EXPECT_EQ(r.body.find("\"set_window\""), std::string::npos);
    EXPECT_NE(r.body.find(prefix + "api/"), std::string::npos);

    RawResponse js = send("GET", prefix + "frame/main.js");
    EXPECT_EQ(js.status, 200);
    // Browsers refuse to run a module script that is not served with a JavaScript type.
    EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(js.body, "export const x = 1;\n");
}

// Sixteen local clients that trickle their request heads in (a byte now and
// then, well within any per-read timeout) hold up no normal request, and
// are dropped at the head deadline.
TEST_F(UiServerTest, TricklingClientsHoldUpNobody) {
    std::vector<std::unique_ptr<lt::testing::LoopbackSocket>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<lt::testing::LoopbackSocket>(port));
        slow.back()->send_text("G");
    }
    std::atomic<bool> stop{false};
    // Together with the "G" already sent, the text forms a valid request start, but the blank line
    // that would complete the head is missing. It is about 70 bytes at one per half second, or
    // some 35 seconds, so the 3 second deadline passes long before it runs out.
    std::thread trickle([&] {
        const std::string rest = "ET " + prefix + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (size_t k = 0; k < rest.size() && !stop; ++k) {
            for (auto& s : slow) {
                // Sending to a client that the server has already dropped may throw; the loop must
                // carry on with the others.
                try {
                    s->send_text(rest.substr(k, 1));
                } catch (const std::exception&) {
                }
            }
            // The half second is slept in short pieces so that stop is noticed within about 100
            // ms.
            for (int t = 0; t < 5 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Answered while every trickling client still waits for its answer.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("get_app_info")["ok"], true);
    EXPECT_EQ(send("GET", prefix + "frame/main.js").status, 200);
    for (auto& s : slow) {
        pollfd p{s->fd(), POLLIN, 0};
        // A timeout of 0 makes poll return at once, and a result of 0 means there is neither data
        // nor a closed connection. This holds only if the normal requests above finished within
        // the head deadline.
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a trickling client was answered before its deadline";
    }
    // Waits for each client's answer; 408 is the HTTP status for a request that took too long to
    // arrive.
    for (auto& s : slow) EXPECT_EQ(lt::testing::parse_raw_response(s->read()).status, 408);
    // Must be set before the join, which would otherwise wait until the whole text has been
    // trickled out.
    stop = true;
    trickle.join();
    EXPECT_EQ(call("get_app_info")["ok"], true);
}

TEST_F(UiServerTest, PathsArePercentDecodedAndStayInside) {
    EXPECT_EQ(send("GET", prefix + "frame/a%20b.js").body, "// spaced\n");
    // The query is cut off before the file is looked up.
    EXPECT_EQ(send("GET", prefix + "frame/main.js?v=3").status, 200);
    EXPECT_EQ(send("HEAD", prefix + "frame/main.js").body, "");
    // The path is checked after decoding, so encoded dots count as "..". A zero byte, non-hex
    // digits and a cut-off escape are answered as not found.
    for (const char* bad : {"frame/%2e%2e/%2e%2e/index.html", "frame/main.js%00", "frame/%zz", "frame/%4"})
        EXPECT_EQ(send("GET", prefix + bad).status, 404) << bad;
    // Drops only the trailing slash: of the 34 characters, the leading slash and the 32 hex digits
    // remain. The redirect puts the slash back, without which relative addresses in the page would
    // resolve outside the secret folder.
    RawResponse r = send("GET", "/" + prefix.substr(1, prefix.size() - 2));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], prefix);
}

TEST_F(UiServerTest, EverythingOutsideTheSecretOrFromElsewhereIsRefused) {
    EXPECT_EQ(send("GET", "/").status, 404);
    EXPECT_EQ(send("GET", "/index.html").status, 404);
    // Has the right form but the wrong value, and gets the same 404 as any unknown path.
    EXPECT_EQ(send("GET", "/0123456789abcdef0123456789abcdef/").status, 404);
    EXPECT_EQ(send("POST", "/api/get_app_info", "[]").status, 404);
    EXPECT_EQ(send("GET", prefix + "../index.html").status, 404);
    EXPECT_EQ(send("GET", prefix + "frame/%2e%2e/%2e%2e/index.html").status, 404);
    // A page of another site, or one reached under another name (DNS
    // rebinding), gets nothing.
    EXPECT_EQ(send("GET", prefix, "", "evil.example:" + std::to_string(port)).status, 403);
    // The host argument stays empty, so send fills in the correct one and the foreign Origin is
    // the only reason for the 403.
    EXPECT_EQ(send("POST", prefix + "api/get_app_info", "[]", "", "Origin: http://evil.example\r\n").status, 403);
    EXPECT_EQ(send("POST", prefix + "api/get_app_info", "[]", "", "Origin: null\r\n").status, 403);
    // The same call with the server's own origin succeeds, which shows that the refusals above
    // come from the header's value and not its presence.
    RawResponse ok = send("POST", prefix + "api/get_app_info", "[]", "",
                          "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
    EXPECT_EQ(ok.status, 200);
}

TEST_F(UiServerTest, CallsAnswerLikeTheWindowBridge) {
    Json info = call("get_app_info");
    EXPECT_EQ(info["ok"], true);
    EXPECT_EQ(info["version"], APP_VERSION);

    // The body is the argument array, with the patch as its first element.
    Json set = call("settings_set", R"([{"animator": {"pitch": 33}}])");
    EXPECT_EQ(set["ok"], true);
    EXPECT_EQ(call("settings_get")["animator"]["pitch"], 33);

    // An internal method gets the same answer as a name that does not exist. A body that is valid
    // JSON but not an array is refused just like broken JSON.
    struct Case {
        const char* method;
        const char* body;
        const char* error;
    } refusals[] = {
        {"no_such_method", "[]", "Unbekannte Methode: no_such_method"},
        {"set_window", "[]", "Unbekannte Methode: set_window"},
        {"get_app_info", "{not json", "Ungültiger Bridge-Aufruf"},
        {"get_app_info", "{\"a\": 1}", "Ungültiger Bridge-Aufruf"},
    };
    for (const auto& c : refusals) {
        Json r = call(c.method, c.body);
        EXPECT_EQ(r["ok"], false) << c.method;
        EXPECT_EQ(r["error"], c.error) << c.method;
    }
}

TEST_F(UiServerTest, CallsRunSideBySide) {
    // Many callers at once all get their own answer.
    std::vector<std::future<Json>> calls;
    // The async policy forces a thread for each call. The default policy could put the calls off
    // until get() and run them one after another.
    for (int i = 0; i < 24; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return call("log_js", "[\"info\", \"parallel " + std::to_string(i) + "\"]");
        }));
    // get() also rethrows anything thrown inside a call, so a failed connection fails the test
    // here.
    for (auto& f : calls) EXPECT_EQ(f.get()["ok"], true);
}

TEST_F(UiServerTest, MapLibraryIsServedForThePreviewPages) {
    // The library is an optional install, so its absence skips the test instead of failing it.
    if (!fs::exists(lt::animator::mapbox_gl_dist_dir(resources_root()) / "mapbox-gl.css"))
        GTEST_SKIP() << "map library not installed (npm ci)";
    RawResponse css = send("GET", prefix + "lib/mapbox-gl/mapbox-gl.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.headers["content-type"], "text/css; charset=utf-8");
    // package.json is requested from one level above the served folder, so the path must not be
    // followed.
    EXPECT_EQ(send("GET", prefix + "lib/mapbox-gl/../package.json").status, 404);
}

}  // namespace
