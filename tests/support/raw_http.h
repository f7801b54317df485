#pragma once
// A bare HTTP client over a loopback socket for server tests that must see
// exactly what goes over the wire (status line, HEAD answers, malformed
// requests, clients that hang up early). Header-only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "base/text.h"

namespace lt::testing {

struct RawResponse {
    std::string status_line;
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// A connected socket to 127.0.0.1:port; closed on destruction.
class LoopbackSocket {
public:
    explicit LoopbackSocket(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("connect failed");
        }
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LoopbackSocket() { close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    void send_text(const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<size_t>(n);
        }
    }
    // Reads up to `limit` bytes (or until the server closes).
    std::string read(size_t limit = SIZE_MAX) {
        std::string out;
        char buf[65536];
        while (out.size() < limit) {
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Closes at once; with `reset` the peer sees a connection reset.
    void close(bool reset = false) {
        if (fd_ < 0) return;
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline RawResponse parse_raw_response(const std::string& wire) {
    RawResponse r;
    size_t end = wire.find("\r\n\r\n");
    std::string head = wire.substr(0, end);
    r.body = end == std::string::npos ? std::string() : wire.substr(end + 4);
    size_t nl = head.find("\r\n");
    r.status_line = head.substr(0, nl);
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    while (nl != std::string::npos) {
        size_t next = head.find("\r\n", nl + 2);
        std::string line = head.substr(nl + 2, next == std::string::npos ? std::string::npos : next - nl - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) r.headers[to_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        nl = next;
    }
    return r;
}

// Sends `request` as it is and reads the whole answer until the server
// closes the connection.
inline RawResponse raw_exchange(uint16_t port, const std::string& request) {
    LoopbackSocket s(port);
    s.send_text(request);
    return parse_raw_response(s.read());
}

// "METHOD target HTTP/1.1" with a Host header and any extra header lines.
inline RawResponse raw_request(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& extra_headers = "") {
    return raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
}

}  // namespace lt::testing
