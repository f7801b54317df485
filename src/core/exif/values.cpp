/*
 * Turns metadata text and rationals into typed values, and capture times back into text. The date
 * parsers share one fixed-position reader, parse_head, which passes its numbers to make_time for
 * the calendar check, so text of the right shape that names no real date gives nullopt as well.
 * Input that does not fit is answered with an empty optional, not with an exception.
 */
#include "core/exif/values.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/text.h"

namespace lt::exif {

namespace {

using namespace std::chrono;

// Takes plain digits only, so a sign or a blank fails. `out` is written on success alone; callers
// must not read it after false.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// The fields come from `digits` and cannot be negative, so upper bounds are enough. ymd.ok()
// rejects days such as 2023-02-29; a leap second (60) is rejected too.
std::optional<CaptureTime> make_time(int y, int mo, int d, int h, int mi, int s) {
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return local_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// Date and time at the start of `s`, with `date_sep` between the date's
// fields and `mid` between date and time.
std::optional<CaptureTime> parse_head(std::string_view s, char date_sep, char mid) {
    int y, mo, d, h, mi, sec;
    // This length check is what makes the fixed indexes below valid, up to the seconds at 17 and
    // 18.
    if (s.size() < 19) return std::nullopt;
    if (!digits(s, 0, 4, y) || s[4] != date_sep || !digits(s, 5, 2, mo) || s[7] != date_sep ||
        !digits(s, 8, 2, d) || s[10] != mid || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    return make_time(y, mo, d, h, mi, sec);
}

// ASCII only, NULs as blanks, trimmed.
std::string clean_label_part(const std::optional<std::string>& v) {
    if (!v) return "";
    std::string out;
    for (char c : *v) {
        // Without the cast, a signed char would make bytes from 0x80 up negative and the test
        // below would miss them.
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) continue;
        out.push_back(u == 0 ? ' ' : c);
    }
    return trim(out);
}

}  // namespace

std::string format_capture_time(CaptureTime t) {
    // Rounding down instead of towards zero keeps the time of day positive before 1970: one second
    // before the epoch gives 1969-12-31T23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

std::optional<CaptureTime> parse_capture_time(std::string_view text) {
    std::string t = trim(text);
    auto head = parse_head(t, '-', 'T');
    if (!head) head = parse_head(t, '-', ' ');
    return head;
}

std::optional<CaptureTime> _parse_exif_datetime(std::string_view value) {
    while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
    if (value.size() != 19) return std::nullopt;
    return parse_head(value, ':', ' ');
}

std::optional<CaptureTime> _parse_datetime_prefix(std::string_view value) {
    return parse_head(value, ':', ' ');
}

std::optional<int> _zone_of_datetime(std::string_view value) {
    if (value.size() <= 19 || !_parse_datetime_prefix(value)) return std::nullopt;
    std::string_view rest = value.substr(19);
    // In "2024:08:15 11:42:00.25+02:00" the rest is ".25+02:00"; the search starts behind the dot,
    // stops at index 3 and leaves "+02:00".
    if (rest[0] == '.') {
        size_t digits = rest.find_first_not_of("0123456789", 1);
        rest = digits == std::string_view::npos ? std::string_view() : rest.substr(digits);
    }
    const std::string zone = trim(std::string(rest));
    // Handled here because _parse_tz_offset refuses a bare Z.
    if (zone == "Z") return 0;
    return _parse_tz_offset(zone);
}

std::optional<int> _parse_tz_offset(std::string_view value) {
    std::string v = trim(value);
    int h, m;
    if (v.size() != 6 || (v[0] != '+' && v[0] != '-') || !digits(v, 1, 2, h) || v[3] != ':' || !digits(v, 4, 2, m))
        return std::nullopt;
    int total = h * 60 + m;
    // The sign applies to hours and minutes together: "-03:30" is -(180 + 30) = -210.
    return v[0] == '-' ? -total : total;
}

CaptureTime _to_utc(CaptureTime local, std::optional<int> tz_minutes) {
    // Offsets count east of UTC, hence the minus: 11:42 at +120 is 09:42 UTC.
    return tz_minutes ? local - minutes{*tz_minutes} : local;
}

std::optional<double> _dms_to_degrees(const std::array<URational, 3>& dms) {
    double parts[3];
    for (int i = 0; i < 3; ++i) {
        if (dms[i].second == 0) return std::nullopt;
        parts[i] = static_cast<double>(dms[i].first) / static_cast<double>(dms[i].second);
    }
    return parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
}

bool _gps_is_meaningful(std::optional<double> lat, std::optional<double> lon) {
    if (!lat || !lon) return false;
    // Both must be near zero; a point on the equator at longitude 10 still counts.
    return !(std::fabs(*lat) < 0.000001 && std::fabs(*lon) < 0.000001);
}

std::optional<std::string> _camera_label(std::optional<std::string> make, std::optional<std::string> model) {
    std::string mk = clean_label_part(make), md = clean_label_part(model);
    if (mk.empty() && md.empty()) return std::nullopt;
    if (!mk.empty() && !md.empty()) {
        // The first word alone is compared, without regard to case: make "Foo Corp" and model "FOO
        // X1" give "foo", which the model contains, so the label is "FOO X1".
        std::string first = to_lower(mk.substr(0, mk.find_first_of(" \t\r\n\f\v")));
        if (to_lower(md).find(first) == std::string::npos) return mk + " " + md;
    }
    return md.empty() ? mk : md;
}

}  // namespace lt::exif
