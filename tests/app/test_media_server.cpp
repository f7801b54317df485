// The local media server as the interface uses it: serve_media hands out a
// loopback URL, and a real HTTP client fetches the file through it, whole,
// in ranges, with HEAD, in parallel and with clients that hang up early.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "app/api.h"
#include "app/media_server.h"
#include "base/logger.h"
#include "platform/http/http_client.h"
#include "support/raw_http.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::testing::raw_request;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// The byte at i is (i * 7 + i / 251) % 256. With i * 7 alone the pattern would repeat after 256
// bytes, and a slice shifted by 256 would look right. The second term breaks that: byte 0 is 0,
// byte 256 is 1.
std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

struct Url {
    uint16_t port = 0;
    std::string path;  // "/media/{token}"
};

// Also the check of the URL's form: the numeric loopback address, a port and a token of exactly 22
// URL-safe characters. Anything else throws, which fails the calling test.
Url split_url(const std::string& url) {
    static const std::regex form(R"(^http://127\.0\.0\.1:(\d+)(/media/[A-Za-z0-9_-]{22})$)");
    std::smatch m;
    if (!std::regex_match(url, m, form)) throw std::runtime_error("unexpected URL: " + url);
    return Url{static_cast<uint16_t>(std::stoi(m[1])), m[2]};
}

// Linux lists one folder per thread of the process under /proc/self/task, so counting the entries
// counts the threads, those of the server included.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits until the process is back to `baseline` threads (request threads end
// on their own after answering).
bool threads_settle(size_t baseline) {
    // Looks up to 100 times with 50 ms between, about 5 seconds in all.
    for (int i = 0; i < 100; ++i) {
        // Fewer threads are fine too: one that was counted in the baseline may have ended in the
        // meantime.
        if (thread_count() <= baseline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Each test gets its own folder and its own Api. The warm-up registration in SetUp has the
// server's lasting threads running before a test takes its thread baseline, so that they are not
// mistaken for leftovers.
class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test, but the initializer of a static local runs once per
        // process, so the log is set up a single time.
        static bool once = [] {
            lt::logger::setup_logging(lt::testing::test_home() / "support");
            return true;
        }();
        (void)once;
        // The server's own threads exist from the first registration on.
        serve(write_file("warmup.mp4", "x"));
    }

    fs::path write_file(const std::string& name, const std::string& bytes) {
        fs::path p = dir / name;
        write_text(p, bytes);
        return p;
    }
    Json call(const std::string& m, Json args = Json::array()) { return api.call(m, args); }
    // Throws on a refused registration because there is no URL to go on with; gtest reports the
    // exception as a failure of the test.
    std::string serve(const fs::path& p) {
        Json r = call("serve_media", Json::array({p.string()}));
        if (r["ok"] != true) throw std::runtime_error(r.dump());
        return r["url"].get<std::string>();
    }
    // A GET through libcurl, optionally with a Range header.
    lt::http::Response curl_get(const std::string& url, const std::string& range = "") {
        lt::http::Request req;
        req.url = url;
        req.timeout = std::chrono::seconds(20);
        // An empty range sends no Range header at all, which is not the same as sending an empty
        // one.
        if (!range.empty()) req.headers.emplace_back("Range", range);
        return lt::http::get(req);
    }

    // Declared before the Api, so it is destroyed after it: the folder is still there while the
    // Api shuts down.
    TempDir dir;
    Api api;
};

}  // namespace

TEST_F(MediaServerTest, ServeMediaAnswersALoopbackUrlPerRegistration) {
    fs::path file = write_file("a.mp4", "abc");
    // Registering the same file twice gives two tokens on one port: a URL stands for a
    // registration, not for a file.
    std::string u1 = serve(file);
    std::string u2 = serve(file);
    EXPECT_NO_THROW(split_url(u1));
    EXPECT_NE(u1, u2);
    EXPECT_EQ(split_url(u1).port, split_url(u2).port);

    // A missing file is already refused when it is registered, with its path in the message, so no
    // URL is handed out for it.
    Json missing = call("serve_media", Json::array({(dir / "nope.mp4").string()}));
    EXPECT_EQ(lt::testing::german_answer(missing),
              Json({{"ok", false}, {"error", "Datei nicht gefunden: " + (dir / "nope.mp4").string()}}));
    EXPECT_EQ(call("serve_media", Json::array({""}))["error"], "Datei nicht gefunden: ");

    // Started once, on first use.
    std::string log = read_text(lt::logger::log_path());
    const std::string line = "[INFO] app: Media-HTTP-Server läuft auf 127.0.0.1:" + std::to_string(split_url(u1).port);
    // Finds the start message with the port of the URLs, then searches on from behind it. A second
    // start message, on whatever port, would be found there.
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Media-HTTP-Server läuft", first + line.size()), std::string::npos);
}

TEST_F(MediaServerTest, TokensAreRandomAndUrlSafe) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // The match covers the whole token, so a longer one fails as well. The set then drops
        // duplicates, and a size of 200 means no token came twice.
        std::string t = lt::app::new_media_token();
        EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{22}"))) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// A start beyond the end is not refused with 416 but moved to the last byte: for 2000 bytes,
// "bytes=5000-" gives byte 1999 alone, and so does "bytes=-0". Of several ranges the first is
// served. The eleven-digit start makes sure that a number too big for 32 bits is clamped as well.
TEST_F(MediaServerTest, RangesFollowTheClampingRules) {
    const std::string data = pattern_bytes(2000);
    std::string url = serve(write_file("clip.mp4", data));
    struct Case {
        std::string range;
        long status;
        size_t start, end;  // expected slice, inclusive
    } cases[] = {
        {"", 200, 0, 1999},
        {"bytes=0-", 206, 0, 1999},
        {"bytes=-500", 206, 1500, 1999},
        {"bytes=100-199", 206, 100, 199},
        {"bytes=5000-", 206, 1999, 1999},
        {"bytes=99999999999-", 206, 1999, 1999},
        {"bytes=-0", 206, 1999, 1999},
        {"bytes=0-99,500-599", 206, 0, 99},
        {"items=0-5", 200, 0, 1999},  // not a byte range: the whole file
    };
    for (const auto& c : cases) {
        auto r = curl_get(url, c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        // The end is inclusive, hence the + 1: "bytes=-500" is 1500 to 1999, and 1999 - 1500 + 1 =
        // 500 bytes.
        EXPECT_EQ(r.body, data.substr(c.start, c.end - c.start + 1)) << c.range;
        EXPECT_EQ(r.headers["content-length"], std::to_string(c.end - c.start + 1)) << c.range;
        EXPECT_EQ(r.headers["accept-ranges"], "bytes") << c.range;
        EXPECT_EQ(r.headers["content-type"], "video/mp4") << c.range;
        // Content-Range belongs to partial answers; a whole-file answer must not carry it, even if
        // the client sent a Range header in another unit.
        if (c.status == 206)
            EXPECT_EQ(r.headers["content-range"],
                      "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/2000")
                << c.range;
        else
            EXPECT_EQ(r.headers.count("content-range"), 0u) << c.range;
    }
    // A byte range with letters where numbers belong, or without a dash, is answered with 500. The
    // request after the loop shows that such an error stays with its own request.
    for (const char* bad : {"bytes=abc-", "bytes=0-x", "bytes=5"}) EXPECT_EQ(curl_get(url, bad).status, 500) << bad;
    // The server is still well after them.
    EXPECT_EQ(curl_get(url).status, 200);
}

// An empty file has no last byte to clamp a range to, so a range request gets a plain 200 with
// length 0 instead of a 206.
TEST_F(MediaServerTest, EmptyFileIsAnsweredWholeEvenWithARange) {
    std::string url = serve(write_file("empty.mp4", ""));
    for (const char* range : {"", "bytes=0-", "bytes=-500"}) {
        auto r = curl_get(url, range);
        EXPECT_EQ(r.status, 200) << range;
        EXPECT_EQ(r.headers["content-length"], "0") << range;
        EXPECT_EQ(r.body, "") << range;
    }
}

// The letter case of the ending doesn't matter, and a name without an ending is served as
// video/mp4.
TEST_F(MediaServerTest, ContentTypeFollowsTheEnding) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {{"a.mov", "video/quicktime"}, {"b.MOV", "video/quicktime"}, {"c.webm", "video/webm"},
                 {"d.mp4", "video/mp4"},       {"e.m4v", "video/mp4"},       {"f", "video/mp4"},
                 {"g.png", "image/png"},       {"h.JPG", "image/jpeg"}};
    for (const auto& c : cases) {
        auto r = curl_get(serve(write_file(c.name, "1234")));
        EXPECT_EQ(r.headers["content-type"], c.type) << c.name;
    }
}

// Compares the complete headers of both answers, so HEAD must name the length GET would send, 500
// for the range case, while sending no body itself.
TEST_F(MediaServerTest, HeadAnswersTheHeadersOfGetWithoutBody) {
    Url u = split_url(serve(write_file("h.mov", pattern_bytes(2000))));
    for (const std::string& extra : {std::string(), std::string("Range: bytes=-500\r\n")}) {
        auto get = raw_request(u.port, "GET", u.path, extra);
        auto head = raw_request(u.port, "HEAD", u.path, extra);
        EXPECT_EQ(head.status_line, get.status_line);
        EXPECT_EQ(head.headers, get.headers);
        EXPECT_EQ(head.body, "");
        // Makes sure the length both answers name is the true one and not just the same in both.
        EXPECT_EQ(get.body.size(), std::stoul(get.headers["content-length"]));
    }
    EXPECT_EQ(raw_request(u.port, "GET", u.path).status_line, "HTTP/1.0 200 OK");
}

TEST_F(MediaServerTest, OnlyRegisteredFilesAreEverServed) {
    fs::path secret = write_file("secret.mp4", "secret");
    fs::path file = write_file("clip.mp4", "public");
    Url u = split_url(serve(file));
    // Cuts off "/media/", which is 7 characters long, and leaves the token.
    const std::string token = u.path.substr(7);
    std::string flipped = token;
    // Changes the first character to a different one in either case, so the result has the right
    // form but is not the token that was handed out.
    flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
    // A trailing slash, a query and a doubled first slash still lead to the file. Further path
    // parts, dot segments, a token one character short or long, other letter case and plain file
    // paths do not.
    struct Case {
        std::string target;
        int status;
    } cases[] = {
        {u.path, 200},
        {u.path + "/", 200},
        {u.path + "?t=12", 200},
        {"/" + u.path, 200},
        {u.path + "/extra", 404},
        {u.path + "/..", 404},
        {"/media/../media/" + token, 404},
        {"/media//" + token, 404},
        {"/media/" + flipped, 404},
        {"/media/" + token.substr(0, 21), 404},
        {"/media/" + token + "x", 404},
        {"/MEDIA/" + token, 404},
        {"/media/", 404},
        {"/media", 404},
        {"/", 404},
        {"/media/..", 404},
        {"/media/%2e%2e", 404},
        {"/media/" + secret.string(), 404},
        {secret.string(), 404},
        {"/media/secret.mp4", 404},
        {"/" + token, 404},
    };
    for (const auto& c : cases) {
        // Sent over a raw socket so the target arrives exactly as written; an HTTP client such as
        // libcurl would resolve the dot segments before sending.
        auto r = raw_request(u.port, "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // The word is both the content and part of the name of the unregistered file, so this also
        // catches an error page that repeats the requested path.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "public") << c.target;
        }
    }
}

// The link is resolved when it is registered. Pointing it at another file afterwards doesn't
// change what the URL delivers.
TEST_F(MediaServerTest, RegistrationIsOfTheResolvedFile) {
    fs::path real = write_file("real.mp4", "real");
    fs::path other = write_file("other.mp4", "other");
    fs::create_symlink(real, dir / "link.mp4");
    std::string url = serve(dir / "link.mp4");
    fs::remove(dir / "link.mp4");
    fs::create_symlink(other, dir / "link.mp4");
    EXPECT_EQ(curl_get(url).body, "real");

    // A file that disappears, and a folder, answer 404.
    fs::create_directories(dir / "folder");
    // Registering a folder succeeds, since serve would throw otherwise; the refusal comes when it
    // is fetched.
    std::string folder_url = serve(dir / "folder");
    // The file was served a moment ago through the same URL, so the 404 shows that it is looked up
    // anew for each request.
    fs::remove(real);
    EXPECT_EQ(curl_get(url).status, 404);
    EXPECT_EQ(curl_get(folder_url).status, 404);
}

// The 51 files here push out the first of them, and the warm-up file of SetUp before it. Files 1
// to 50 are the newest fifty and must all still be served with their own content.
TEST_F(MediaServerTest, OnlyTheNewestFiftyRegistrationsStay) {
    std::vector<std::string> urls;
    for (int i = 0; i < 51; ++i) urls.push_back(serve(write_file("f" + std::to_string(i) + ".mp4", std::to_string(i))));
    EXPECT_EQ(curl_get(urls[0]).status, 404);
    for (int i = 1; i < 51; ++i) {
        auto r = curl_get(urls[i]);
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, std::to_string(i));
    }
}

TEST_F(MediaServerTest, TwoHundredClientsAtOnce) {
    const std::string data = pattern_bytes(600 * 1024);
    std::string url = serve(write_file("big.mp4", data));
    Url u = split_url(url);
    // Taken after the registration and before the first connection, so it counts the server's
    // lasting threads but none that serve a request.
    const size_t baseline = thread_count();

    // All connect first, then all ask, so the server has 200 connections open.
    std::vector<std::unique_ptr<lt::testing::LoopbackSocket>> sockets;
    for (int i = 0; i < 200; ++i) sockets.push_back(std::make_unique<lt::testing::LoopbackSocket>(u.port));
    std::atomic<int> complete{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value because the loop goes on while the thread runs. The rest
        // is shared by reference: each thread uses its own socket, and the vector doesn't change
        // until the threads are joined.
        readers.emplace_back([&, i] {
            auto& s = *sockets[i];
            // Odd clients ask for the tail from i * 1000 on, even ones for the whole file. The
            // largest start, 199000, is well inside the 614400 bytes, so no range gets clamped.
            std::string range = i % 2 ? "Range: bytes=" + std::to_string(i * 1000) + "-\r\n" : "";
            s.send_text("GET " + u.path + " HTTP/1.1\r\n" + range + "\r\n");
            auto r = lt::testing::parse_raw_response(s.read());
            size_t start = i % 2 ? static_cast<size_t>(i) * 1000 : 0;
            // Compares the bytes themselves, so answers mixed up between clients would lower the
            // count.
            if (r.body == data.substr(start)) ++complete;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(complete.load(), 200);
    // Closes the client ends before the threads are counted, so that no request thread is held up
    // by an open connection.
    sockets.clear();
    EXPECT_TRUE(threads_settle(baseline)) << thread_count() << " threads, expected " << baseline;
}

TEST_F(MediaServerTest, ClientsThatHangUpMidTransferEndQuietly) {
    // 24 MiB is far more than the 100 KiB a client reads at most, which leaves the server in the
    // middle of its transfer when the client goes.
    std::string url = serve(write_file("long.mp4", pattern_bytes(24 << 20)));
    Url u = split_url(url);
    const size_t baseline = thread_count();
    // A server writing into a closed connection must not be killed by SIGPIPE.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    enum class HangUp { before_reading, after_some_bytes, with_reset };
    for (HangUp how : {HangUp::before_reading, HangUp::after_some_bytes, HangUp::with_reset}) {
        for (int i = 0; i < 5; ++i) {
            lt::testing::LoopbackSocket s(u.port);
            s.send_text("GET " + u.path + " HTTP/1.1\r\n\r\n");
            if (how != HangUp::before_reading) {
                EXPECT_GT(s.read(100 * 1024).size(), 0u);
            }
            // The third way closes with a reset instead of an orderly end, which the server sees
            // as a different error on its side.
            s.close(how == HangUp::with_reset);
        }
    }
    EXPECT_TRUE(threads_settle(baseline)) << thread_count() << " threads, expected " << baseline;
    // Put back only after the wait above, so transfers that are still ending run under the default
    // action too.
    std::signal(SIGPIPE, old);
    EXPECT_EQ(curl_get(url, "bytes=-3").body.size(), 3u);
    // Nothing about it in the log: no access log, no error.
    std::string log = read_text(lt::logger::log_path());
    // Searches for the error text a failed write would leave and for an exception that escaped a
    // request thread.
    EXPECT_EQ(log.find("Broken pipe"), std::string::npos);
    EXPECT_EQ(log.find("uncaught"), std::string::npos);
}

TEST_F(MediaServerTest, GlyphAddressesGetAnEmptyRange) {
    // Our map style names a glyph address on this server; the page makes
    // its glyphs itself, and an answer here must never hold a font or fail.
    const Url u = split_url(serve(write_file("glyphs.mp4", "x")));
    // A 200 needs one part for the fonts, in which encoded spaces and a comma are allowed, and
    // then a range ending in .pbf. A missing range, one part too many or another ending gives 404.
    struct Case {
        std::string target;
        int status;
    } cases[] = {
        {"/glyphs/DejaVu%20Sans%20Book/0-255.pbf", 200},
        {"/glyphs/DejaVu%20Sans%20Bold,Noto%20Sans%20Bold/9472-9727.pbf", 200},
        {"/glyphs/DejaVu%20Sans%20Book", 404},
        {"/glyphs/a/b/0-255.pbf", 404},
        {"/glyphs/a/0-255.txt", 404},
    };
    for (const auto& c : cases) {
        auto r = raw_request(u.port, "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status == 200) {
            // Status 200 with no bytes: the client gets an answer it can accept, and no glyph
            // data.
            EXPECT_EQ(r.body, "") << c.target;
        }
    }
}
