#include "platform/http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "base/text.h"

namespace lt::http {

namespace {

// A request head larger than this is not one our web view sends.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A body must come at least this fast on average (after the head's
// deadline); a loopback client sends gigabytes a second.
constexpr std::size_t kMinBodyBytesPerSecond = 1u << 20;
// Larger range numbers are treated as this; no file comes near it, and the
// arithmetic on it cannot overflow.
constexpr int64_t kRangeNumberCap = 1'000'000'000'000'000'000;

const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Unknown";
    }
}

// send() may take only part of the data, so the loop moves on by what was accepted: if 4096 of
// 10000 bytes go out, the next round offers the remaining 5904. False means the connection failed,
// possibly after some bytes were sent.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Owns one descriptor and closes it at scope end; copying is deleted because two owners would
// close the same number twice. A negative value means none, so the result of a failed open() can
// be wrapped first and tested afterwards.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Cuts off the query and the outer slashes, then splits: "/a/b/?x=1" gives "a", "b". Doubled
// slashes inside the path yield an empty segment, and percent escapes stay as they are. There is
// at least one element, "/" giving a single empty string, and serve_connection relies on that when
// it calls front().
std::vector<std::string> split_path(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    size_t a = path.find_first_not_of('/');
    size_t b = path.find_last_not_of('/');
    path = a == std::string::npos ? std::string() : path.substr(a, b - a + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// A run of blanks counts as one separator and no empty words come out, so parse_head can simply
// count to three.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) words.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// serve_connection answers `malformed` with 400 and `late` with 408; `closed`, which also covers
// receive errors, gets no answer.
enum class HeadResult { ok, closed, malformed, late };

using Clock = std::chrono::steady_clock;

// Waits until `fd` has bytes to read or `deadline` passes; false then.
bool readable_before(int fd, Clock::time_point deadline) {
    for (;;) {
        // The time left is recomputed each round, so interrupted or expired waits do not extend
        // the deadline. A remainder under one millisecond rounds to zero and counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The cap keeps the value within poll's int; a longer wait just takes several rounds. A
        // hang-up also makes poll return a positive count, and the caller's recv then reports it.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Reads up to the blank line that ends the request head; accepts bare "\n"
// line ends as well. The whole head must arrive before `deadline`, however
// the client spaces its bytes: a client that sends one byte every few
// seconds would otherwise hold its thread for ever. Bytes after the head
// (the start of a body) are left in `rest`.
HeadResult read_head(int fd, std::string& head, std::string& rest, Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        // The whole buffer is searched again after every read, since the blank line may be split
        // across two of them.
        size_t end = head.find("\r\n\r\n");
        size_t sep = 4;
        // The earlier of the two endings wins. Otherwise a head with bare line ends, followed by a
        // body containing "\r\n\r\n", would swallow part of that body.
        const size_t bare = head.find("\n\n");
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
            end = bare;
            sep = 2;
        }
        if (end != std::string::npos) {
            // The surplus must be copied out before the resize discards it.
            rest = head.substr(end + sep);
            head.resize(end);
            return HeadResult::ok;
        }
        if (head.size() > kMaxHeadBytes) return HeadResult::malformed;
        if (!readable_before(fd, deadline)) return HeadResult::late;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return HeadResult::closed;
        head.append(buf, static_cast<size_t>(n));
    }
}

// Reads the rest of a body of `length` bytes (`body` holds its start)
// before `deadline`; false when the client stops, closes or is too slow.
bool read_body(int fd, std::string& body, std::size_t length, Clock::time_point deadline) {
    // The client may have sent more than it announced; anything beyond `length` is dropped.
    if (body.size() > length) body.resize(length);
    body.reserve(length);
    // The extra byte keeps the buffer from being empty when `length` is 0.
    std::string buf(std::min<std::size_t>(length, 1u << 16) + 1, '\0');
    while (body.size() < length) {
        if (!readable_before(fd, deadline)) return false;
        // Asks for no more than is missing, so the body ends exactly at `length`.
        ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length - body.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        body.append(buf.data(), static_cast<size_t>(n));
    }
    return true;
}

// A Content-Length value: digits only.
bool read_content_length(const std::string& text, std::size_t& length) {
    // Eighteen digits stay below 10^18 and fit an unsigned 64-bit number, so stoull cannot throw
    // here. On false, `length` is left untouched.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    length = static_cast<std::size_t>(std::stoull(text));
    return true;
}

bool parse_head(const std::string& head, ServerRequest& req) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = head.find('\n', start);
        std::string line = head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::vector<std::string> words = split_words(lines.front());
    // Returns before `req` is touched: the method stays empty, which is how serve_connection
    // recognises a bad request line and answers 400.
    if (words.size() != 3 || !starts_with(words[2], "HTTP/1.")) return false;
    req.method = words[0];
    req.target = words[1];
    req.segments = split_path(req.target);
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        req.headers.emplace(to_lower(trim(lines[i].substr(0, colon))), trim(lines[i].substr(colon + 1)));
    }
    return true;
}

// A whole number: optional blanks and sign, then digits only.
int64_t range_number(std::string_view text) {
    std::string t = trim(text);
    size_t i = 0;
    bool negative = false;
    // The sign is consumed whether it is plus or minus; a sign with nothing after it is refused on
    // the next line.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) throw RangeError(Msg("frame.invalid_range_value", {{"value", t}}));
    int64_t value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') throw RangeError(Msg("frame.invalid_range_value", {{"value", t}}));
        // Saturate before multiplying: a long run of digits would overflow.
        const int digit = t[i] - '0';
        // With the cap at 10^18, a value of 10^17 followed by digit 0 still gives exactly 10^18,
        // while digit 5 would pass the cap and is replaced by it. Further digits keep it there, so
        // the negation below cannot overflow either.
        value = value > (kRangeNumberCap - digit) / 10 ? kRangeNumberCap : value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ServerRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

bool ResponseWriter::send_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (head_sent_) return false;
    // Set before sending, so that even after a failed send no second status line can follow on the
    // same connection.
    head_sent_ = true;
    std::string text = "HTTP/1.0 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    text += "Connection: close\r\n\r\n";
    return send_all(fd_, text.data(), text.size());
}

bool ResponseWriter::send_body(std::string_view bytes) {
    // For HEAD the body counts as sent, so handlers need no case of their own and Content-Length
    // still states what a GET would carry.
    if (head_only_) return true;
    return send_all(fd_, bytes.data(), bytes.size());
}

bool ResponseWriter::send_text(int status, std::string_view text) {
    if (!send_head(status, {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Content-Length", std::to_string(text.size())}}))
        return false;
    return send_body(text);
}

// ---------------------------------------------------------------------------

struct LoopbackServer::State {
    ServerOptions options;
    // Guards the routes, and the start and stop of the server. The accept thread reads the
    // descriptors without it: start() sets them before launching that thread, and stop() joins it
    // before closing them.
    std::mutex mu;
    std::map<std::string, RouteHandler> routes;
    int listen_fd = -1;
    // Read end of a pipe the accept thread polls beside the socket. That poll has no timeout, so a
    // byte written to `wake_wr` is what ends the wait.
    int wake_rd = -1;
    int wake_wr = -1;
    uint16_t port = 0;
    std::thread acceptor;
};

namespace {

// Takes the shared_ptr by value, which keeps State alive for this detached thread. stop() joins
// only the accept thread, so a handler may still be running after it returns.
void serve_connection(std::shared_ptr<LoopbackServer::State> state, int raw_fd) {
    Fd fd(raw_fd);
    const ServerOptions& options = state->options;
    const auto head_deadline = Clock::now() + options.head_deadline;

    std::string head, body;
    HeadResult got = read_head(fd.get(), head, body, head_deadline);
    if (got == HeadResult::closed) return;
    ServerRequest req;
    bool head_only = false;
    if (got == HeadResult::ok && parse_head(head, req)) head_only = req.method == "HEAD";
    ResponseWriter out(fd.get(), head_only);
    const bool with_body = options.max_body_bytes > 0 && req.method == "POST";
    std::size_t length = 0;
    const bool length_known = with_body && read_content_length(req.header("content-length"), length);
    // The checks run from cheap to costly: the announced length is compared with the limit before
    // any more of the body is read. The body's deadline extends the head's by one second per full
    // MiB, so 10 MiB get 10 extra seconds and anything below 1 MiB gets none.
    try {
        if (got == HeadResult::late) {
            out.send_text(408, "Request Timeout");
        } else if (got != HeadResult::ok || req.method.empty()) {
            out.send_text(400, "Bad Request");
        } else if (req.method != "GET" && req.method != "HEAD" && !with_body) {
            out.send_text(501, "Not Implemented");
        } else if (with_body && !length_known) {
            // Chunked bodies are not taken: the page's calls always say
            // their length.
            out.send_text(411, "Length Required");
        } else if (with_body && length > options.max_body_bytes) {
            out.send_text(413, "Payload Too Large");
        } else if (with_body && !read_body(fd.get(), body, length,
                                           head_deadline + std::chrono::seconds(length / kMinBodyBytesPerSecond))) {
            out.send_text(408, "Request Timeout");
        } else {
            if (with_body) req.body = std::move(body);
            // The handler is copied under the lock and called after its release. A slow request
            // therefore blocks neither other lookups nor add_route, and replacing the route
            // meanwhile does not affect the running call.
            RouteHandler handler;
            {
                std::lock_guard<std::mutex> g(state->mu);
                auto it = state->routes.find(req.segments.front());
                if (it != state->routes.end()) handler = it->second;
            }
            if (handler) handler(req, out);
            else out.send_text(404, "Not Found");
        }
    } catch (...) {
        // Once a head is out, the status can no longer change; the answer then simply ends early.
        if (!out.head_sent()) out.send_text(500, "Internal Server Error");
    }
    // Let the client read the whole answer before the connection closes.
    ::shutdown(fd.get(), SHUT_WR);
}

void accept_loop(std::shared_ptr<LoopbackServer::State> state) {
    for (;;) {
        pollfd fds[2] = {{state->listen_fd, POLLIN, 0}, {state->wake_rd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop takes precedence over connections still
        // waiting to be accepted.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Out of descriptors: give the running requests a moment to end.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Until serve_connection wraps `c` in an Fd nobody owns it, so a thread that cannot be
        // started must close it here.
        try {
            logger::start_thread("http-request", [state, c] { serve_connection(state, c); }).detach();
        } catch (...) {
            ::close(c);
        }
    }
}

}  // namespace

LoopbackServer::LoopbackServer(ServerOptions options) : state_(std::make_shared<State>()) {
    state_->options = options;
}

LoopbackServer::~LoopbackServer() { stop(); }

// Replaces a handler already registered under the same segment. Routes may be added while the
// server runs, since the lookup takes the same lock.
void LoopbackServer::add_route(const std::string& first_segment, RouteHandler handler) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->routes[first_segment] = std::move(handler);
}

// While the server is running, a further call only returns the port. Nothing is stored in the
// state until socket, bind, listen and pipe have all succeeded, so a failure there leaves it as it
// was.
uint16_t LoopbackServer::start() {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->listen_fd >= 0) return state_->port;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ServerError(Msg("frame.server_socket", {{"reason", std::strerror(errno)}}));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below writes the real number back into
    // `addr`.
    addr.sin_port = htons(state_->options.port);
    socklen_t len = sizeof addr;
    int wake[2];
    // The chain ends at the first failure. The pipe is created last, so on an error only the
    // socket has to be closed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        // Saved first, because close() may overwrite errno.
        std::string err = std::strerror(errno);
        ::close(fd);
        throw ServerError(Msg("frame.server_start_failed", {{"reason", err}}));
    }
    state_->listen_fd = fd;
    state_->wake_rd = wake[0];
    state_->wake_wr = wake[1];
    state_->port = ntohs(addr.sin_port);
    // The thread gets its own reference to the state rather than a pointer to the server object.
    auto state = state_;
    state_->acceptor = logger::start_thread("http-accept", [state] { accept_loop(state); });
    return state_->port;
}

uint16_t LoopbackServer::port() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->port;
}

// Does nothing when the server is not running, so the destructor can call it after an explicit
// stop. Afterwards start() may be called again.
void LoopbackServer::stop() {
    std::thread acceptor;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        if (state_->listen_fd < 0) return;
        char b = 1;
        (void)!::write(state_->wake_wr, &b, 1);
        // Moved out so that the join happens without the lock; requests still running need it to
        // find their handler.
        acceptor = std::move(state_->acceptor);
    }
    if (acceptor.joinable()) acceptor.join();
    // Closed only after the join: the accept thread would otherwise poll descriptor numbers that
    // may already belong to something else.
    std::lock_guard<std::mutex> g(state_->mu);
    ::close(state_->listen_fd);
    ::close(state_->wake_rd);
    ::close(state_->wake_wr);
    state_->listen_fd = state_->wake_rd = state_->wake_wr = -1;
    state_->port = 0;
}

// ---------------------------------------------------------------------------

ByteRange parse_byte_range(std::string_view spec, uint64_t size) {
    // Of several ranges only the first is used: "0-9,20-29" is read as "0-9".
    std::string_view first = spec.substr(0, spec.find(','));
    size_t dash = first.find('-');
    if (dash == std::string_view::npos) throw RangeError(Msg("frame.invalid_range", {{"value", std::string(spec)}}));
    std::string s = trim(first.substr(0, dash));
    std::string e = trim(first.substr(dash + 1));
    const int64_t fsize = static_cast<int64_t>(std::min<uint64_t>(size, kRangeNumberCap));
    int64_t start = 0;
    // Default for an open end: in a file of 1000 bytes, "100-" means 100 to 999.
    int64_t end = fsize - 1;
    if (!s.empty()) {
        start = range_number(s);
        if (!e.empty()) end = range_number(e);
    } else if (!e.empty()) {
        // A missing start asks for the last bytes: "-200" of 1000 gives 800 to 999, and "-2000" is
        // held at 0.
        start = std::max<int64_t>(0, fsize - range_number(e));
    }
    // Both ends are clamped into the file instead of being refused. With 1000 bytes, "5000-6000"
    // becomes 999 to 999, and the reversed "500-100" becomes 500 to 500.
    start = std::max<int64_t>(0, std::min(start, fsize - 1));
    end = std::max(start, std::min(end, fsize - 1));
    return ByteRange{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

void send_file(const ServerRequest& request, ResponseWriter& out, const std::filesystem::path& file,
               const std::string& content_type,
               const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    struct stat st {};
    // Directories and other special files are turned away before the open, which could block on a
    // FIFO.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.send_text(404, "Not Found");
        return;
    }
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The size is taken again from the open descriptor, because the path may have come to name
    // another file since the first look.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw Error(Msg("frame.cannot_read", {{"path", file.string()}}));
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    std::string range = request.header("range");
    // An empty file has no byte to point at; it is answered whole (no
    // range can be satisfied, and a 206 would promise a byte that is not there).
    bool partial = starts_with(range, "bytes=") && size > 0;
    ByteRange r{0, size == 0 ? 0 : size - 1};
    // Parsed before any head is sent, so when a malformed range throws, an error status can still
    // be answered.
    if (partial) r = parse_byte_range(std::string_view(range).substr(6), size);
    // Both ends are inclusive, hence the plus one: 0 to 99 is 100 bytes.
    const uint64_t length = size == 0 ? 0 : r.end - r.start + 1;

    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", content_type}, {"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(length)}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    if (partial)
        headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" +
                                                  std::to_string(size));
    if (!out.send_head(partial ? 206 : 200, headers) || out.head_only()) return;

    // Sized to the answer but never above one chunk, so a large file is not held in memory whole;
    // the minimum of 1 covers an empty file.
    std::string buf(std::min<uint64_t>(FILE_CHUNK_BYTES, std::max<uint64_t>(length, 1)), '\0');
    uint64_t offset = r.start;
    uint64_t left = length;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        // pread takes its position as an argument, so a range needs no seek, and a short read just
        // continues from the advanced offset.
        ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the file ended (or shrank) early
        // A client that went away ends the transfer without a word.
        if (!out.send_body(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
        offset += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
    }
}

}  // namespace lt::http
