/*
 * Finds out whether a release newer than the running program exists. check_for_update() reads the
 * settings, asks the network when forced or when the stored time is old enough, and stores the
 * version found together with the time of asking. It then compares that version, fresh or
 * remembered, with APP_VERSION number by number. Errors of the request travel as exceptions up to
 * check_for_update(), which logs them and turns them into a record with ok false.
 */
#include "app/update_check.h"
#include "app/update_check_internal.h"

#include <chrono>

#include "app/jobs.h"
#include "app/paths.h"
#include "app/settings.h"
#include "core/gpx/gpx.h"
#include "base/logger.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/http/http_client.h"

namespace lt::app {

namespace {

std::string text_member(const Json& doc, const char* key) {
    // The contains test must come first, as reading a missing key of a const Json is undefined; a
    // value of another type counts as absent.
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
}

std::string strip_version_prefix(std::string_view text) {
    std::string t = trim(text);
    // Leading v letters go, so v1.4.0 becomes 1.4.0; a text of nothing but v gives an empty
    // string, which counts as no version.
    size_t i = t.find_first_not_of("vV");
    return i == std::string::npos ? std::string() : trim(std::string_view(t).substr(i));
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A network check is due when there was none, the stored time cannot be
// read, it is 12 hours old or older, or it lies in the future (a clock that
// was wrong once must not silence the check until that time comes).
bool network_check_due(const std::string& last_check, int64_t now) {
    auto last = gpx::parse_iso_time_us(last_check);
    if (!last) return true;
    if (*last > now) return true;
    // The division drops fractions: 43199.9 seconds count as 43199 and are not due, 43200 are.
    return (now - *last) / 1'000'000 >= UPDATE_CHECK_THROTTLE_S;
}

// The latest release's tag without "v", or "" when the answer has none.
std::string fetch_latest_version(const UpdateEndpoint& ep) {
    http::Request req;
    req.url = releases_url(ep.api_base);
    if (!http::secure_or_local_url(req.url)) throw Error(Msg("frame.invalid_update_url", {{"url", ep.api_base}}));
    req.headers = {{"User-Agent", std::string("LumotrekStudio/") + APP_VERSION},
                   {"Accept", "application/vnd.github+json"}};
    req.timeout = ep.timeout;
    req.ca_file = ep.ca_file;
    req.max_body_bytes = 4u << 20;
    http::Response resp = http::get(req);
    if (resp.status < 200 || resp.status >= 300) throw Error(Msg("frame.http_error", {{"status", std::to_string(resp.status)}}));
    Json data;
    try {
        data = Json::parse(resp.body);
    } catch (const std::exception& e) {
        throw Error(Msg("frame.answer_not_json", {{"reason", e.what()}}));
    }
    if (!data.is_object()) throw Error(Msg("frame.answer_not_object"));
    // An answer without a text tag_name is no error; the caller then keeps the version it knew.
    return strip_version_prefix(text_member(data, "tag_name"));
}

}  // namespace

// v1.10.2-rc1 gives {1, 10, 2}: the part 2-rc1 stops at the hyphen, so the suffix does not count.
// As numbers 1.10 ranks above 1.9, where a text comparison would put it below.
std::vector<long long> _version_tuple(std::string_view version) {
    size_t i = version.find_first_not_of("vV");
    version = i == std::string_view::npos ? std::string_view() : version.substr(i);
    std::vector<long long> out;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        long long n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') break;
            // Absurdly long numbers stop growing instead of overflowing.
            if (n < 100'000'000'000'000'000LL) n = n * 10 + (c - '0');
        }
        out.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

UpdateEndpoint update_endpoint() {
    Json s = load_settings();
    UpdateEndpoint ep;
    // A blank setting keeps the default. Trailing slashes go because releases_url() adds its own.
    if (std::string base = trim(text_member(s, "update_api_base")); !base.empty()) ep.api_base = base;
    while (ends_with(ep.api_base, "/")) ep.api_base.pop_back();
    ep.ca_file = trim(text_member(s, "update_ca_bundle"));
    return ep;
}

std::string releases_url(const std::string& api_base) {
    return api_base + "/repos/" + UPDATE_REPOSITORY + "/releases/latest";
}

Json check_for_update(bool force, const UpdateEndpoint& endpoint) {
    Json s = load_settings();
    // Linux has no direct download; the release page offers the packages.
    const std::string download_url = UPDATE_PAGE_URL;
    if (!force && !truthy(s["update_check_enabled"])) {
        return Json{{"ok", true},
                    {"available", false},
                    {"enabled", false},
                    {"current", APP_VERSION},
                    {"checked_network", false}};
    }
    std::string latest = text_member(s, "update_latest_known");
    const int64_t now = now_us();
    const bool checked_network = force || network_check_due(text_member(s, "update_last_check"), now);
    if (checked_network) {
        try {
            std::string found = fetch_latest_version(endpoint);
            // Without a tag the known version stays, yet the time is stored, so the next automatic
            // request still waits its 12 hours.
            std::string known = found.empty() ? latest : found;
            update_settings([&](Json& d) {
                d["update_latest_known"] = known;
                d["update_last_check"] = gpx::format_iso_time_utc(now);
            });
            latest = known;
        } catch (...) {
            // A failed request stores no time, so it starts no new 12 hour wait. Here latest is
            // still the version read from the settings, as it changes only after the store has
            // succeeded.
            std::string msg = message_of_current();
            logger::get_logger("app")->info("check_for_update: Netzabfrage fehlgeschlagen: {}", msg);
            return Json{{"ok", false},     {"available", false},      {"current", APP_VERSION},
                        {"latest", latest}, {"checked_network", true}, {"error", msg}};
        }
    }
    const bool available = !latest.empty() && _version_tuple(latest) > _version_tuple(APP_VERSION);
    // The texts are compared as they are: a dismissal holds for that one version, and a later
    // release reports false again.
    const bool dismissed = text_member(s, "update_dismissed_version") == latest;
    return Json{{"ok", true},
                {"available", available},
                {"current", APP_VERSION},
                {"latest", latest},
                {"download_url", download_url},
                {"page_url", UPDATE_PAGE_URL},
                {"changelog_url", UPDATE_CHANGELOG_URL},
                {"dismissed", dismissed},
                {"checked_network", checked_network}};
}

}  // namespace lt::app
