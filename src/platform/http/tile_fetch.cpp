/*
 * Downloads one tile over HTTP with libcurl, retrying within a single overall deadline. Each try
 * takes a place in a process-wide table of requests per host, runs on the calling thread's own
 * curl handle, and gives the place back before any pause. The curl callbacks fill the result while
 * the transfer runs, and failures travel as TransportError, whose kind and message decide whether
 * another try follows. The table is the only state threads share, and its mutex guards it.
 */
#include "platform/http/tile_fetch.h"

#include <curl/curl.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace lt::http {

namespace {

using Clock = std::chrono::steady_clock;

// Requests under way per host, and the wait for a free place.
struct HostSlots {
    std::mutex mu;
    std::condition_variable freed;
    // Keyed by url_host() text, port included. An entry is created by the first wait for a host
    // and stays at 0 once its requests are done.
    std::map<std::string, int> busy;
};
HostSlots& slots() {
    static HostSlots s;
    return s;
}

// Holds one place for a host for as long as the object lives, so a throwing transfer gives its
// place back too. When the constructor throws, nothing was counted and no destructor runs.
class HostSlot {
public:
    HostSlot(const std::string& host, Clock::time_point deadline) : host_(host) {
        auto& s = slots();
        std::unique_lock lock(s.mu);
        if (!s.freed.wait_until(lock, deadline, [&] { return s.busy[host_] < TILE_HOST_CONNECTIONS; }))
            throw TransportError(Failure::timeout, Msg("http.no_free_connection", {{"host", host_}}));
        ++s.busy[host_];
    }
    ~HostSlot() {
        auto& s = slots();
        {
            std::lock_guard lock(s.mu);
            --s.busy[host_];
        }
        // Waiters for all hosts share one condition variable. Waking a single one could pick a
        // thread waiting for a different host and leave the free place unused.
        s.freed.notify_all();
    }
    HostSlot(const HostSlot&) = delete;
    HostSlot& operator=(const HostSlot&) = delete;

private:
    std::string host_;
};

// One handle per thread: libcurl keeps its connections open between
// requests of the same handle.
CURL* thread_handle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    struct Holder {
        CURL* h = curl_easy_init();
        ~Holder() {
            if (h) curl_easy_cleanup(h);
        }
    };
    // Destroyed at thread exit, which closes the connections this thread kept open.
    thread_local Holder holder;
    if (!holder.h) throw TransportError(Failure::other, Msg("http.client_failed"));
    // Clears the options of the previous request, including its pointers to locals that are gone
    // by now, but keeps live connections and the DNS cache.
    curl_easy_reset(holder.h);
    return holder.h;
}

struct Sink {
    FetchedTile* tile;
    std::size_t limit;
    bool overflow = false;
};

// A body of exactly `limit` bytes still passes. Returning fewer bytes than were offered makes
// libcurl abort the transfer with a write error, and `overflow` tells that apart from other
// failures.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * n;
    if (sink->tile->body.size() + bytes > sink->limit) {
        sink->overflow = true;
        return 0;
    }
    sink->tile->body.append(data, bytes);
    return bytes;
}

// Runs once per header line. The status line and the closing blank line normally hold no colon and
// are passed over. Only the first colon splits, so values may contain more. The full length must
// be returned or libcurl aborts.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* tile = static_cast<FetchedTile*>(user);
    const std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        const std::string name = to_lower(trim(line.substr(0, colon)));
        if (name == "content-type") tile->content_type = trim(line.substr(colon + 1));
        if (name == "content-range") tile->content_range = trim(line.substr(colon + 1));
    }
    return size * n;
}

FetchedTile attempt(const std::string& url, const TileFetchOptions& o, std::chrono::milliseconds limit) {
    CURL* h = thread_handle();
    FetchedTile tile;
    Sink sink{&tile, o.max_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : o.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // libcurl does not copy the list, so it must outlive the transfer; the guard frees it on every
    // way out, throws included.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(headers, curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    // At least 1 ms, because libcurl reads 0 as no time limit at all, and waiting for a place may
    // have used up the remaining time.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count())));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count())));
    // Keeps libcurl from using signals for timeouts, which is not safe with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &tile);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    const CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call while the list is freed on return, so the pointer is taken out
    // first.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // Must come before the check of `rc`: an aborted write also gives an error code, and would be
    // reported as kind `other`. The shift turns bytes into MiB, so 16777216 becomes 16.
    if (sink.overflow)
        throw TransportError(Failure::too_large, Msg("http.tile_larger_than", {{"mib", std::to_string(o.max_bytes >> 20)}}));
    if (rc != CURLE_OK) {
        const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        Failure kind = Failure::other;
        if (rc == CURLE_OPERATION_TIMEDOUT) kind = Failure::timeout;
        else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) kind = Failure::connect;
        throw TransportError(kind, text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &tile.status);
    return tile;
}

}  // namespace

std::string url_host(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos) return "";
    start += 3;
    const auto end = url.find_first_of("/?#", start);
    return to_lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Looks up with find() so that asking about an unknown host adds no entry. `host` must be in the
// form url_host() gives; threads still waiting for a place are not counted.
int requests_in_flight(const std::string& host) {
    auto& s = slots();
    std::lock_guard lock(s.mu);
    auto it = s.busy.find(host);
    return it == s.busy.end() ? 0 : it->second;
}

// The deadline is fixed once, so waiting, transfers and pauses all draw on the same time. With the
// default options the pauses are 400 ms and 800 ms between three tries.
FetchedTile fetch_tile(const std::string& url, const TileFetchOptions& o) {
    const auto deadline = Clock::now() + o.limit;
    const std::string host = url_host(url);
    auto pause = o.first_pause;
    for (int i = 1;; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw TransportError(Failure::timeout, Msg("http.time_limit"));
        try {
            FetchedTile t;
            {
                // Lives only in this block, so the place is free again during the pause and other
                // threads can use it.
                HostSlot slot(host, deadline);
                t = attempt(url, o, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            }
            if (o.any_status || t.status == 200 || t.status == 206 || t.status == 204 || t.status == 404) return t;
            // Client errors other than 404/429 stay what they are.
            if (t.status != 429 && t.status < 500) throw TransportError(Failure::other, "HTTP " + std::to_string(t.status));
            if (i >= o.attempts) throw TransportError(Failure::other, "HTTP " + std::to_string(t.status));
        } catch (const TransportError& e) {
            // Also catches the throws just above. "HTTP 403" matches the prefix and leaves at
            // once, whereas a 429 or 500 with tries left never throws and goes straight to the
            // pause. A timeout is final because the try already had all the remaining time.
            if (i >= o.attempts || e.kind() == Failure::too_large || e.kind() == Failure::timeout ||
                starts_with(e.what(), "HTTP 4"))
                throw;
        }
        // Gives up at once when the pause would reach the deadline, instead of sleeping only to
        // fail afterwards.
        if (Clock::now() + pause >= deadline) throw TransportError(Failure::timeout, Msg("http.time_limit"));
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace lt::http
