/*
 * Runs a small httplib server on a loopback port in a thread of its own and answers map API
 * requests with JSON built here. Each GET is recorded first, then routed by path prefix to a
 * replaceable handler or, where none is set, to a default answer computed from the request. Server
 * threads and the test's thread share the request list and the handler slots, both guarded by one
 * mutex that is never held while a handler runs. For HTTPS, a CA and a server certificate are made
 * in memory before the server starts, and only the CA certificate is written out for clients to
 * trust.
 */
#include "support/fake_mapbox.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "base/json.h"

namespace lt::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("test key");
    return key;
}

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them: the first from the subject's public key, the second from the issuer's key
// identifier. The key must therefore be set before this is called. X509_add_ext stores a copy, so
// the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null `issuer` yields a self-signed CA, otherwise a server certificate signed with
// `issuer_key`. Version 2 means X.509 v3, as the field counts from zero. Validity runs from an
// hour ago to a day ahead, so a slightly slow clock still accepts it.
CertPtr new_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // For the CA this is the certificate itself, so its subject name must already be filled in
    // when it is copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients connect to an address, not a name, and TLS checks an address against the IP
        // entries here.
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
        throw std::runtime_error("test certificate signature");
    return cert;
}

void write_pem(const std::filesystem::path& file, X509* cert) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + file.string());
    PEM_write_X509(f, cert);
    std::fclose(f);
}

Json lines_json(const std::vector<std::array<double, 2>>& line) {
    Json out = Json::array();
    for (const auto& c : line) out.push_back(Json::array({c[0], c[1]}));
    return out;
}

}  // namespace

// Reads what follows the last slash: "/a/b/8.5,47.3;8.6,47.4" gives {8.5, 47.3} and {8.6, 47.4}.
// Pieces without a comma are skipped, while a piece whose numbers cannot be parsed makes std::stod
// throw.
std::vector<std::array<double, 2>> FakeMapbox::path_coords(const std::string& path) {
    std::vector<std::array<double, 2>> out;
    std::string list = path.substr(path.rfind('/') + 1);
    std::stringstream ss(list);
    std::string pair;
    while (std::getline(ss, pair, ';')) {
        auto comma = pair.find(',');
        if (comma == std::string::npos) continue;
        out.push_back({std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
    }
    return out;
}

int FakeMapbox::closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads the choice back into
    // `addr`.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

FakeReply FakeMapbox::default_geocoding(const FakeRequest& r) {
    // The query as decoded; it may hold "/" when the client escaped it.
    const std::string prefix = "/geocoding/v5/mapbox.places/";
    // "/geocoding/v5/mapbox.places/Bern.json" becomes "Bern", which then names the first hit.
    std::string seg = r.path.rfind(prefix, 0) == 0 ? r.path.substr(prefix.size()) : r.path;
    if (seg.size() > 5 && seg.compare(seg.size() - 5, 5, ".json") == 0) seg.resize(seg.size() - 5);
    Json features = Json::array();
    features.push_back(Json{{"place_name", seg + ", Schweiz"}, {"text", seg}, {"center", {8.54, 47.37}}});
    features.push_back(Json{{"place_name", "Nur ein Wert"}, {"center", {8.0}}});
    features.push_back(Json{{"text", "Paris"}, {"center", {2.35, 48.86}}});
    return {200, Json{{"type", "FeatureCollection"}, {"features", features}}.dump()};
}

FakeReply FakeMapbox::default_directions(const FakeRequest& r) {
    auto pts = path_coords(r.path);
    std::vector<std::array<double, 2>> line;
    // Each leg gives its start and nine points towards its end, f running from 0 to 0.9. The end
    // itself is left out because the next leg begins with it. Writing i + 1 < size keeps an empty
    // list from wrapping below zero.
    for (size_t i = 0; i + 1 < pts.size(); ++i)
        for (int k = 0; k < 10; ++k) {
            double f = k / 10.0;
            // A little sideways wiggle, as real roads have.
            line.push_back({pts[i][0] + f * (pts[i + 1][0] - pts[i][0]) + (k % 2 ? 0.001 : 0.0),
                            pts[i][1] + f * (pts[i + 1][1] - pts[i][1])});
        }
    // Closes the line at the last waypoint, so three waypoints give 2 * 10 + 1 = 21 points. A
    // single waypoint gives a line of one point.
    if (!pts.empty()) line.push_back(pts.back());
    Json route{{"geometry", {{"type", "LineString"}, {"coordinates", lines_json(line)}}},
               {"distance", 12345.6},
               {"duration", 3600}};
    return {200, Json{{"code", "Ok"}, {"routes", Json::array({route})}}.dump()};
}

FakeReply FakeMapbox::default_matching(const FakeRequest& r) {
    auto pts = path_coords(r.path);
    // Index 1 is the latitude. No points are added or dropped, so the reply has as many as the
    // request.
    for (auto& p : pts) p[1] += 0.0001;
    Json m{{"geometry", {{"type", "LineString"}, {"coordinates", lines_json(pts)}}}, {"confidence", 0.9}};
    return {200, Json{{"code", "Ok"}, {"matchings", Json::array({m})}}.dump()};
}

FakeMapbox::FakeMapbox(bool tls) : tls_(tls) {
    if (tls) {
        KeyPtr ca_key = new_key(), server_key = new_key();
        CertPtr ca = new_cert("Lumotrek Test CA", ca_key.get(), nullptr, nullptr, 1);
        CertPtr cert = new_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2);
        write_pem(dir_ / "ca.pem", ca.get());
        server_ = std::make_unique<httplib::SSLServer>(cert.get(), server_key.get());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        FakeRequest r;
        r.path = req.path;
        r.target = req.target;
        // If a query key is repeated, the last value wins.
        for (const auto& [k, v] : req.params) r.params[k] = v;
        r.user_agent = req.get_header_value("User-Agent");
        {
            // Recording happens before the answer, so a delayed request is already visible to the
            // test. The lock must end before answer(), which takes the same non-recursive mutex.
            std::lock_guard lock(mu_);
            requests_.push_back(r);
        }
        FakeReply reply = answer(r);
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    };
    server_->Get(R"(/.*)", handle);
    // Binding before the thread starts means the port is known, and a failure can be thrown, in
    // the constructor.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server cannot bind");
    // listen_after_bind blocks until stop(), hence the thread. The wait below lets the constructor
    // return only once the server is running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeMapbox::~FakeMapbox() {
    // The listening loop ends only after stop(), so joining first would hang. The join also keeps
    // the handler, which uses `this`, from outliving the members.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeMapbox::base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeMapbox::ca_file() const { return (dir_ / "ca.pem").string(); }

// `slot` is one of the members that answer() reads on server threads, hence the lock. Passing an
// empty handler brings back the default answer, or for `any_` lifts the override.
void FakeMapbox::set_handler(Handler& slot, Handler h) {
    std::lock_guard lock(mu_);
    slot = std::move(h);
}
void FakeMapbox::on_geocoding(Handler h) { set_handler(geocoding_, std::move(h)); }
void FakeMapbox::on_directions(Handler h) { set_handler(directions_, std::move(h)); }
void FakeMapbox::on_matching(Handler h) { set_handler(matching_, std::move(h)); }
void FakeMapbox::on_any(Handler h) { set_handler(any_, std::move(h)); }

// Returns a copy, so the caller can walk it while further requests arrive.
std::vector<FakeRequest> FakeMapbox::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

size_t FakeMapbox::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

void FakeMapbox::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

// The handler is copied under the lock and called after it is released. It may thus call
// requests() or replace handlers without deadlock, and a slow one does not hold up other requests.
// `any_` takes precedence over the path.
FakeReply FakeMapbox::answer(const FakeRequest& r) {
    Handler h;
    {
        std::lock_guard lock(mu_);
        if (any_)
            h = any_;
        else if (r.path.rfind("/geocoding/", 0) == 0)
            h = geocoding_ ? geocoding_ : default_geocoding;
        else if (r.path.rfind("/directions/", 0) == 0)
            h = directions_ ? directions_ : default_directions;
        else if (r.path.rfind("/matching/", 0) == 0)
            h = matching_ ? matching_ : default_matching;
    }
    // Still empty when no prefix matched and `any_` is unset.
    if (!h) return {404, R"({"message":"Not Found"})"};
    return h(r);
}

}  // namespace lt::testing
