/*
 * Turns track points from the track model or from JSON into the common record the writers read,
 * and supplies the text helpers they share. Both conversions keep one output per input in the same
 * order and mark an unusable value as absent, so leaving out points without coordinates is left to
 * the writers. Time stays the given text until export_time parses it to microseconds and formats
 * it in whole UTC seconds.
 */
#include "core/trackio/export_point.h"

#include <cmath>
#include <cstdio>

#include "base/number_text.h"

namespace lt::trackio {
namespace {

std::optional<double> number_of(const Json& v) {
    if (v.is_number() && !v.is_boolean()) {
        const double d = v.get<double>();
        // Non-finite numbers become absent here, as fixed would write them as inf or nan.
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) return parse_double(v.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> member_number(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::nullopt : number_of(*it);
}

}  // namespace

std::vector<ExportPoint> export_points(const std::vector<gpx::TrackPoint>& points) {
    std::vector<ExportPoint> out;
    out.reserve(points.size());
    for (const auto& p : points) {
        ExportPoint e;
        if (std::isfinite(p.lat)) e.lat = p.lat;
        if (std::isfinite(p.lon)) e.lon = p.lon;
        if (p.ele && std::isfinite(*p.ele)) e.ele = p.ele;
        e.time = p.time;
        for (const auto& [k, v] : p.extra)
            if (std::isfinite(v)) e.extra.emplace(k, v);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ExportPoint> export_points(const Json& points) {
    std::vector<ExportPoint> out;
    if (!points.is_array()) return out;
    for (const Json& p : points) {
        ExportPoint e;
        if (p.is_object()) {
            e.lat = member_number(p, "lat");
            e.lon = member_number(p, "lon");
            e.ele = member_number(p, "ele");
            auto t = p.find("time");
            if (t != p.end() && t->is_string()) e.time = t->get<std::string>();
            auto x = p.find("extra");
            if (x != p.end() && x->is_object())
                for (const auto& [k, v] : x->items())
                    if (auto d = number_of(v)) e.extra.emplace(k, *d);
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<int64_t> export_time_us(const std::optional<std::string>& time) {
    if (!time) return std::nullopt;
    return gpx::parse_iso_time_us(*time);
}

std::string format_export_time(int64_t us) {
    // Whole seconds, rounded down (a time never moves into the next second).
    int64_t secs = us / 1'000'000;
    // Division truncates toward zero, so times before 1970 need one more step: -1 us gives 0
    // seconds with remainder -1, which becomes second -1, or 23:59:59.
    if (us % 1'000'000 < 0) --secs;
    std::string t = gpx::format_iso_time_utc(secs * 1'000'000);
    t.resize(19);
    return t + "Z";
}

std::optional<std::string> export_time(const std::optional<std::string>& time) {
    auto us = export_time_us(time);
    if (!us) return std::nullopt;
    return format_export_time(*us);
}

std::string fixed(double v, int digits) {
    // The largest double has 309 digits before the point; with sign, point, 7 decimals and the
    // terminator that is 319 bytes.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string xml_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    // Quotes pass unchanged, so the result suits element text, not attribute values.
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string name_or_default(const std::optional<std::string>& name) { return name && !name->empty() ? *name : "Track"; }

}  // namespace lt::trackio
