/*
 * Runs one blocking GET per call of get() on a libcurl handle of its own, so calls share nothing
 * but the one-time library setup. While curl_easy_perform runs, libcurl hands body pieces to
 * on_body and header lines to on_header, which fill the Response that get() returns. A transfer
 * that fails becomes a TransportError whose kind comes from failure_of, or too_large when on_body
 * stopped it. secure_or_local_url is a separate check on the URL text; get() does not call it.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/text.h"

namespace lt::http {

namespace {

void global_init_once() {
    // Threads that arrive during the first call wait until it has finished, so no handle is
    // created before the global setup is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    Response* response;
    size_t limit;
    bool overflow = false;
};

// The limit is tested before appending, so the body never grows past it: with a limit of 10 and 8
// bytes held, 3 more bytes set `overflow` and the 8 stay. The pieces arrive already decompressed,
// so the limit counts unpacked bytes.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    if (sink->response->body.size() + bytes > sink->limit) {
        sink->overflow = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    sink->response->body.append(data, bytes);
    return bytes;
}

// libcurl also passes the status line and the closing blank line here; they have no colon and are
// skipped. Only the first colon splits, so a URL as value stays whole. Returning a smaller count
// than received would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* response = static_cast<Response*>(user);
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos)
        response->headers[to_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return size * n;
}

Failure failure_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Failure::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Failure::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER: return Failure::tls;
        default: return Failure::other;
    }
}

bool loopback_host(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    std::string host;
    if (start < url.size() && url[start] == '[') {
        auto close = url.find(']', start);
        if (close == std::string::npos) return false;
        host = url.substr(start, close - start + 1);
    } else {
        auto end = url.find_first_of(":/?#", start);
        host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    host = to_lower(host);
    // "127.0.0.1.example.com" is a remote name, not a loopback address.
    const bool ipv4_literal = host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host == "[::1]" || (starts_with(host, "127.") && ipv4_literal);
}

}  // namespace

bool secure_or_local_url(const std::string& url) {
    const std::string scheme = to_lower(url.substr(0, 8));
    return starts_with(scheme, "https://") || (starts_with(scheme, "http://") && loopback_host(url));
}

Response get(const Request& request) {
    global_init_once();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw TransportError(Failure::other, Msg("http.client_failed"));
    CURL* h = curl.get();

    Response response;
    Sink sink{&response, request.max_body_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};

    // libcurl copies each string into the list but does not copy the list itself, so the guard has
    // to keep it until the transfer is over.
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time limits from worker threads
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate when offered

    CURLcode rc = curl_easy_perform(h);
    // Tested before `rc`, because the stop in on_body surfaces as CURLE_WRITE_ERROR, which
    // failure_of would report as `other`.
    if (sink.overflow) throw TransportError(Failure::too_large, Msg("http.answer_too_large"));
    if (rc != CURLE_OK) {
        // errbuf may quote the host but never the query string.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw TransportError(failure_of(rc), text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace lt::http
