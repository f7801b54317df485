#pragma once
// A small blocking HTTP(S) client for the web services we call (release
// check, geocoding, routing). Certificates are always verified: against the
// configured CA bundle file when one is given, else the system trust store.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lt::http {

struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Whole-request time limit.
    std::chrono::milliseconds timeout{20000};
    // PEM bundle of trusted CAs; empty means the system trust store.
    std::string ca_file;
    // Answers larger than this are cut off with a TransportError.
    size_t max_body_bytes = 64u << 20;
};

struct Response {
    long status = 0;
    std::string body;
    // Header names lower-cased; the last value wins.
    std::map<std::string, std::string> headers;
};

enum class Failure { timeout, connect, tls, too_large, other };

// The request never got an HTTP answer. The message is technical (libcurl's
// text) and never contains the query string of the URL.
class TransportError : public ::lt::Error {
public:
    TransportError(Failure kind, const std::string& message,
                   std::source_location where = std::source_location::current())
        : ::lt::Error(message, where), kind_(kind) {}
    TransportError(Failure kind, const ::lt::Msg& message,
                   std::source_location where = std::source_location::current())
        : ::lt::Error(message, where), kind_(kind) {}
    Failure kind() const noexcept { return kind_; }

private:
    Failure kind_;
};

// True for https:// URLs and for plain http:// to this machine (localhost,
// an IPv4 address 127.x.y.z, [::1]): the only place a request may go
// unencrypted is a local test server.
bool secure_or_local_url(const std::string& url);

// GET; any HTTP status is a Response (the caller judges it). Redirects are
// not followed. Throws TransportError when no answer arrived.
Response get(const Request& request);

}  // namespace lt::http
