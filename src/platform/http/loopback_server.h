#pragma once
// A small HTTP/1.0 server on the loopback interface that hands local files to
// the embedded web view (which refuses file:// URLs of files on external
// volumes) and serves the interface in an ordinary browser. One request per
// connection; every connection runs on its own detached thread, so a long
// transfer or a slow client never holds up another request, and the
// request head must be complete within a deadline, so slow clients cannot
// pile up threads either. Routes are chosen by the first segment of the
// request path ("/media/..."); a path no route claims answers 404. GET and
// HEAD are served, POST with a body of known length where the server takes
// bodies; nothing is logged per request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lt::http {

LT_DECLARE_ERROR(ServerError);
// A Range header whose numbers are not numbers.
LT_DECLARE_ERROR(RangeError);

// Bytes sent per write of a file body.
inline constexpr std::size_t FILE_CHUNK_BYTES = 262144;

struct ServerOptions {
    // 0: the system picks a free one.
    uint16_t port = 0;
    // The whole request head must arrive within this time of connecting,
    // or the connection is answered 408 and closed.
    std::chrono::milliseconds head_deadline{30000};
    // Largest POST body taken; 0 takes no POST at all (501).
    std::size_t max_body_bytes = 0;
};

struct ServerRequest {
    std::string method;  // "GET", "HEAD" or (where bodies are taken) "POST"
    std::string target;  // as sent, query included
    // The path up to any "?", stripped of leading and trailing "/", split at
    // "/" (empty parts kept, so "a//b" has three segments).
    std::vector<std::string> segments;
    // Header names lower-cased; the first of repeated headers wins.
    std::map<std::string, std::string> headers;
    std::string body;  // POST only

    // The header's value, or "" when absent; `lower_name` in lower case.
    std::string header(const std::string& lower_name) const;
};

// Writes one answer on a connection: the status line and headers once, then
// body bytes. Every write answers false once the client has gone away; the
// handler then simply returns.
class ResponseWriter {
public:
    // `head_only`: the request was HEAD, so body bytes are dropped.
    ResponseWriter(int fd, bool head_only) : fd_(fd), head_only_(head_only) {}
    bool send_head(int status, const std::vector<std::pair<std::string, std::string>>& headers);
    bool send_body(std::string_view bytes);
    bool head_sent() const { return head_sent_; }
    bool head_only() const { return head_only_; }
    // A complete short answer with a plain-text body (errors).
    bool send_text(int status, std::string_view text);

private:
    int fd_;
    bool head_only_;
    bool head_sent_ = false;
};

// Handles one request of its route. A failure that escapes answers 500 when
// the head has not gone out yet.
using RouteHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

class LoopbackServer {
public:
    explicit LoopbackServer(ServerOptions options = {});
    ~LoopbackServer();  // stops accepting
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Claims every path whose first segment is `first_segment`; may be
    // called before or after start().
    void add_route(const std::string& first_segment, RouteHandler handler);

    // Binds 127.0.0.1 on the options' port (or one the system picks) and
    // starts accepting on a thread of its own. Returns the port; throws
    // ServerError.
    uint16_t start();
    uint16_t port() const;
    // Stops accepting new connections; requests in flight finish on their
    // own threads.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// First byte and last byte (inclusive) of an answer.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// The range a "Range: bytes=..." value selects in a file of `size` bytes
// (size > 0): the first range only (text before the first comma); "s-e",
// "s-" (to the end) or "-n" (the last n bytes); then the start is limited
// to the file and the end to start .. size - 1, so a start beyond the end
// gives the last byte. `spec` is the text after "bytes=". Throws RangeError
// when a number is not a number or there is no "-".
ByteRange parse_byte_range(std::string_view spec, uint64_t size);

// Answers GET or HEAD with a file: 200 with the whole file, or 206 with the
// range of a "Range: bytes=..." header; Content-Type, Accept-Ranges,
// Content-Length and (206) Content-Range; the body in FILE_CHUNK_BYTES
// chunks until the length is sent or the file ends. 404 when `file` is not
// a regular file. Throws RangeError for a malformed range (the server
// answers 500).
void send_file(const ServerRequest& request, ResponseWriter& out, const std::filesystem::path& file,
               const std::string& content_type);

}  // namespace lt::http
