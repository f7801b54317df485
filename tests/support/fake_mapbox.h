#pragma once
// A stand-in for the Mapbox Geocoding, Directions and Map Matching APIs on
// 127.0.0.1 and an ephemeral port, plain HTTP or HTTPS with a certificate
// of a test CA made on the spot. It answers from canned JSON (replaceable
// per API) and records every request.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace httplib {
class Server;
}

namespace lt::testing {

struct FakeRequest {
    std::string path;    // decoded
    std::string target;  // as sent: raw path and query
    std::map<std::string, std::string> params;
    std::string user_agent;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
};

class FakeMapbox {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    // With `tls` the server speaks HTTPS with a certificate for 127.0.0.1
    // signed by a fresh test CA (see ca_file()).
    explicit FakeMapbox(bool tls = false);
    ~FakeMapbox();
    FakeMapbox(const FakeMapbox&) = delete;
    FakeMapbox& operator=(const FakeMapbox&) = delete;

    // "http://127.0.0.1:PORT" (or https).
    std::string base() const;
    // PEM file of the test CA (HTTPS servers only).
    std::string ca_file() const;

    // Replace the canned answers of one API.
    void on_geocoding(Handler h);
    void on_directions(Handler h);
    void on_matching(Handler h);
    // Every API answers this way (failure tests).
    void on_any(Handler h);

    std::vector<FakeRequest> requests() const;
    size_t request_count() const;
    void clear_requests();

    // The "lon,lat;lon,lat" list of a Directions or Matching path.
    static std::vector<std::array<double, 2>> path_coords(const std::string& path);
    // A port on 127.0.0.1 that nothing listens on.
    static int closed_port();

    // The default answers: geocoding gives a hit named after the query at
    // (8.54, 47.37), a feature with a one-element centre and a text-only hit
    // at (2.35, 48.86); directions give a line of 10 points per leg with
    // distance 12345.6 and duration 3600; matching gives the input moved
    // north by 0.0001 degrees.
    static FakeReply default_geocoding(const FakeRequest& r);
    static FakeReply default_directions(const FakeRequest& r);
    static FakeReply default_matching(const FakeRequest& r);

private:
    FakeReply answer(const FakeRequest& r);
    void set_handler(Handler& slot, Handler h);

    TempDir dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    mutable std::mutex mu_;
    std::vector<FakeRequest> requests_;
    Handler geocoding_, directions_, matching_, any_;
};

}  // namespace lt::testing
