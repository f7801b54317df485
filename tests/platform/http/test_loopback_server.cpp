// The loopback HTTP server: request parsing and routing, one answer per
// connection, failures in handlers, parallel requests, stopping, and the
// byte-range rules.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/http/loopback_server.h"
#include "support/raw_http.h"

using lt::http::ByteRange;
using lt::http::LoopbackServer;
using lt::http::parse_byte_range;
using lt::http::RangeError;
using lt::http::ResponseWriter;
using lt::http::ServerRequest;
using lt::testing::raw_exchange;
using lt::testing::raw_request;

namespace {

// Puts the separator between elements only, so an empty segment stays visible: {"echo", "", "x"}
// becomes "echo||x", which differs from "echo|x".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
    return out;
}

// A server whose "echo" route answers the method, the segments and the
// Range header it saw.
class EchoServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The answer repeats what the parser handed to the handler, so a test can check parsing by
        // comparing one body string. A request without a Range header leaves nothing after
        // "range=".
        server.add_route("echo", [](const ServerRequest& req, ResponseWriter& out) {
            out.send_text(200, req.method + " " + joined(req.segments) + " range=" + req.header("range"));
        });
        port = server.start();
    }
    LoopbackServer server;
    uint16_t port = 0;
};

std::optional<in_addr> first_non_loopback_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface can be listed with no address at all, so the null test comes first. The
        // family test must come before the cast, because only AF_INET entries are laid out as
        // sockaddr_in.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) != 127) found = a;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

// The cases fix how a target becomes segments: leading slashes and one at the end add nothing, an
// empty segment in the middle is kept, and the query is cut off before splitting, so "?x=/y/z"
// adds none. A route matches a whole first segment, hence 404 for "/echoes". Header names ignore
// case and the first of two Range headers wins. This server runs with default options, under which
// POST gets 501 even with a length of 0.
TEST_F(EchoServer, ParsesAndRoutesRequests) {
    struct Case {
        std::string request;
        int status;
        std::string body;  // "" = not checked
    } cases[] = {
        {"GET /echo/a/b HTTP/1.0\r\n\r\n", 200, "GET echo|a|b range="},
        {"GET /echo/a/b/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET echo|a|b range="},
        {"GET //echo//x HTTP/1.1\r\n\r\n", 200, "GET echo||x range="},
        {"GET /echo/a?x=/y/z HTTP/1.1\r\n\r\n", 200, "GET echo|a range="},
        {"GET /echo HTTP/1.1\r\nRANGE: bytes=1-2\r\nRange: bytes=9-9\r\n\r\n", 200, "GET echo range=bytes=1-2"},
        // Bare line feeds are accepted as line ends.
        {"GET /echo/n HTTP/1.0\n\n", 200, "GET echo|n range="},
        {"GET /other/a HTTP/1.1\r\n\r\n", 404, ""},
        {"GET / HTTP/1.1\r\n\r\n", 404, ""},
        {"GET /echoes HTTP/1.1\r\n\r\n", 404, ""},
        {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 501, ""},
        {"DELETE /echo HTTP/1.1\r\n\r\n", 501, ""},
        {"GET /echo\r\n\r\n", 400, ""},
        {"GET /echo HTTP/2.0\r\n\r\n", 400, ""},
        {"hello\r\n\r\n", 400, ""},
        {"GET /echo HTTP/1.1 extra\r\n\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = raw_exchange(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        // The status line says HTTP/1.0 even when the request said HTTP/1.1, and also on the error
        // answers.
        EXPECT_TRUE(lt::starts_with(r.status_line, "HTTP/1.0 ")) << r.status_line;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.request;
        }
        // Checked for refusals as well as successes: the stated length must equal the number of
        // body bytes received, whatever the error text is.
        EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << c.request;
    }
}

TEST_F(EchoServer, HeadAnswersHeadersWithoutBody) {
    auto get = raw_request(port, "GET", "/echo/x");
    auto head = raw_request(port, "HEAD", "/echo/x");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The length is that of the body the handler would have sent. The handler echoes the method,
    // so HEAD must announce the 18 bytes of "HEAD echo|x range=", not the 17 of the GET answer.
    EXPECT_EQ(head.headers["content-length"], std::to_string(std::string("HEAD echo|x range=").size()));
    EXPECT_EQ(get.body, "GET echo|x range=");
    // A 404 to HEAD has no body either.
    auto missing = raw_request(port, "HEAD", "/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
}

TEST_F(EchoServer, AnswersOneRequestPerConnection) {
    // Two requests in one go: only the first is answered, then the server
    // closes the connection.
    auto r = raw_exchange(port, "GET /echo/1 HTTP/1.1\r\n\r\nGET /echo/2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET echo|1 range=");
}

TEST_F(EchoServer, OversizedHeadIsRefused) {
    // One header of 71680 fill bytes makes the head too large, although each line in it is well
    // formed. The request that follows shows that the refusal ends one connection and not the
    // server.
    std::string big = "GET /echo HTTP/1.1\r\nX-Fill: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    EXPECT_EQ(raw_exchange(port, big).status, 400);
    EXPECT_EQ(raw_request(port, "GET", "/echo/after").status, 200);
}

// Until a handler has sent its head, the server can still turn an exception into a 500. Afterwards
// the status is already with the client, so all that is left is to end the connection.
TEST(LoopbackServer, HandlerFailuresAnswer500OnlyBeforeTheHead) {
    LoopbackServer server;
    server.add_route("early", [](const ServerRequest&, ResponseWriter&) { throw std::runtime_error("boom"); });
    server.add_route("late", [](const ServerRequest&, ResponseWriter& out) {
        // The head promises 100 bytes but only the 7 of "partial" follow. The client therefore
        // sees a 200 with a short body, and anything the server added after the exception would
        // show up in that body.
        out.send_head(200, {{"Content-Length", "100"}});
        out.send_body("partial");
        throw std::runtime_error("boom");
    });
    uint16_t port = server.start();
    EXPECT_EQ(raw_request(port, "GET", "/early").status, 500);
    auto late = raw_request(port, "GET", "/late");
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, "partial");  // no second status line after the body
}

TEST(LoopbackServer, ListensOnLoopbackOnlyAndStops) {
    LoopbackServer server;
    server.add_route("x", [](const ServerRequest&, ResponseWriter& out) { out.send_text(200, "x"); });
    uint16_t port = server.start();
    EXPECT_GT(port, 0);
    EXPECT_EQ(server.start(), port);  // a second start changes nothing

    // Not reachable on the machine's other addresses.
    if (auto other = first_non_loopback_ipv4()) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = *other;
        a.sin_port = htons(port);
        // The port is the one the server really listens on, so a successful connect here would
        // mean that it is bound to more than the loopback address.
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }

    server.stop();
    // The socket needs a name: without it, "LoopbackSocket(port);" would declare a new variable
    // called port instead of connecting. The constructor is expected to throw because nothing
    // listens on the port any more.
    EXPECT_THROW(lt::testing::LoopbackSocket s(port), std::runtime_error);
    server.stop();  // twice is harmless
}

// Routes are looked up when a request comes in, not fixed at start: the same path gives 404 before
// add_route and 200 after it, with no restart between.
TEST(LoopbackServer, RoutesAddedWhileRunningAreServed) {
    LoopbackServer server;
    uint16_t port = server.start();
    EXPECT_EQ(raw_request(port, "GET", "/tiles/1").status, 404);
    server.add_route("tiles", [](const ServerRequest&, ResponseWriter& out) { out.send_text(200, "t"); });
    EXPECT_EQ(raw_request(port, "GET", "/tiles/1").status, 200);
}

TEST(LoopbackServer, SlowRequestDoesNotHoldUpOthers) {
    LoopbackServer server;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    server.add_route("slow", [&](const ServerRequest&, ResponseWriter& out) {
        std::unique_lock<std::mutex> lock(mu);
        // The wait lets go of mu while it sleeps, so the test can take the lock to set release.
        // The 20 second cap lets the handler finish even if that never happens.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        out.send_text(200, "slow");
    });
    server.add_route("fast", [](const ServerRequest&, ResponseWriter& out) { out.send_text(200, "fast"); });
    uint16_t port = server.start();

    auto slow = std::async(std::launch::async, [&] { return raw_request(port, "GET", "/slow"); });
    // Gives the slow request time to reach its handler. Without the pause the fast request could
    // be served first, and the test would pass without showing any overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_request(port, "GET", "/fast").body, "fast");
    // The bound lies well below the handler's 20 second wait, so a server that took requests one
    // at a time would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    {
        // The flag is changed under the mutex the handler's predicate runs under. Otherwise the
        // change and the notify could fall between the handler's check and its sleep, and the
        // wake-up would be lost.
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(slow.get().body, "slow");
}

// Where bodies are taken: POST with a stated length up to the limit, the
// body whole in the request (also when it came with the head).
TEST(LoopbackServer, PostBodiesOfKnownLength) {
    lt::http::ServerOptions options;
    // Setting a limit is what makes this server take POST. The limit is inclusive: a body of 1000
    // bytes is accepted, while a stated length of 1001 is answered with 413.
    options.max_body_bytes = 1000;
    LoopbackServer server(options);
    server.add_route("echo", [](const ServerRequest& req, ResponseWriter& out) {
        out.send_text(200, req.method + ":" + req.body);
    });
    const uint16_t port = server.start();
    const std::string big(1000, 'b');
    // A length that is missing, as with a chunked body, or negative gives 411. Other methods are
    // not opened up by the body limit: PUT still gets 501, and a GET reaches the handler with an
    // empty body.
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "POST:hello"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, "POST:"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + big, 200, "POST:" + big},
        // Bytes beyond the stated length are not part of the body.
        {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", 200, "POST:he"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + big + "b", 413, "Payload Too Large"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
         "Length Required"},
        {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 411, "Length Required"},
        {"GET /echo HTTP/1.1\r\n\r\n", 200, "GET:"},
        {"PUT /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 501, ""},
    };
    for (const auto& c : cases) {
        auto r = raw_exchange(port, c.request);
        // Only the first 60 characters go into the message, since some of these requests carry a
        // body of 1000 bytes or more.
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.request.substr(0, 60);
        }
    }
    // A body that stops short of its length ends with the connection.
    lt::testing::LoopbackSocket s(port);
    // Three of ten promised bytes are sent, then only the writing side is shut. The server sees
    // the end of the input, while the reading side stays open to receive the 408.
    s.send_text("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(s.fd(), SHUT_WR);
    EXPECT_EQ(lt::testing::parse_raw_response(s.read()).status, 408);
}

// The whole head must arrive within the deadline, however the client
// spaces its bytes: a byte well within any per-read timeout does not keep
// the connection. Other clients are served meanwhile.
TEST(LoopbackServer, TrickledHeadEndsAtTheDeadline) {
    lt::http::ServerOptions options;
    options.head_deadline = std::chrono::milliseconds(1500);
    LoopbackServer server(options);
    server.add_route("echo", [](const ServerRequest&, ResponseWriter& out) { out.send_text(200, "ok"); });
    const uint16_t port = server.start();
    lt::testing::LoopbackSocket slow(port);
    // These 37 bytes lack the blank line that ends a head, so the request is never complete. At
    // 100 ms a byte they would take about 3.7 seconds, well past the 1.5 second deadline.
    const std::string head = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string answer;
    for (char c : head) {
        try {
            slow.send_text(std::string(1, c));
        } catch (const std::exception&) {
            break;  // dropped
        }
        EXPECT_EQ(raw_request(port, "GET", "/echo").body, "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pollfd p{slow.fd(), POLLIN, 0};
        // With a timeout of 0 this only asks whether an answer or a close has already arrived, so
        // the loop stops sending as soon as the server has reacted.
        if (::poll(&p, 1, 0) > 0) break;
    }
    EXPECT_EQ(lt::testing::parse_raw_response(slow.read()).status, 408);
}

// Both ends are inclusive and are forced into 0 to size - 1. "-500" of 2000 bytes means the last
// 500: start 2000 - 500 = 1500, end 1999. An end below the start is raised to the start, so
// "500-100" gives byte 500 alone. Numbers too big for 64 bits clamp like other large ones and
// neither wrap nor fail.
TEST(ByteRange, FollowsTheClampingRules) {
    struct Case {
        const char* spec;
        uint64_t size;
        uint64_t start, end;
    } cases[] = {
        {"0-", 2000, 0, 1999},
        {"0-1999", 2000, 0, 1999},
        {"100-199", 2000, 100, 199},
        {"-500", 2000, 1500, 1999},
        {"-5000", 2000, 0, 1999},             // more than the file: all of it
        {"5000-", 2000, 1999, 1999},          // start beyond the end: the last byte
        {"99999999999-", 2000, 1999, 1999},
        {"99999999999999999999999999-", 2000, 1999, 1999},
        {"-0", 2000, 1999, 1999},
        {"500-100", 2000, 500, 500},          // end before start: one byte
        {"10-99999", 2000, 10, 1999},
        {"0-99,200-299", 2000, 0, 99},        // only the first range counts
        {" 7 - 9 ", 2000, 7, 9},
        {"-", 2000, 0, 1999},
        {"5--3", 2000, 5, 5},
        {"--5", 2000, 1999, 1999},
        {"0-0", 1, 0, 0},
        {"-1", 1, 0, 0},
    };
    for (const auto& c : cases) {
        ByteRange r = parse_byte_range(c.spec, c.size);
        EXPECT_EQ(r.start, c.start) << c.spec;
        EXPECT_EQ(r.end, c.end) << c.spec;
    }
}

// Clamping applies to numbers out of range, not to text that is no number. A dash is required, so
// "5" fails although "5-" would do, and an empty first range as in ",0-1" is an error, not skipped
// in favour of the next.
TEST(ByteRange, NumbersThatAreNotNumbersAreErrors) {
    for (const char* spec : {"abc-", "0-abc", "-x", "5", "", "1.5-", "0x10-", "-+", ",0-1"})
        EXPECT_THROW(parse_byte_range(spec, 2000), RangeError) << spec;
}
