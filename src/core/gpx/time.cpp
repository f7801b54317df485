// ISO 8601 times of track points. Calendar arithmetic is done by hand so the
// machine's local time zone can never leak into a track's times.
#include <cstring>

#include "core/gpx/gpx.h"

namespace lt::gpx {
namespace {

// Converts ISO 8601 text to microseconds since 1970 in UTC and back. Parsing walks the text once
// from left to right, checks the ranges, then turns the date into a day number and subtracts the
// zone offset. Formatting splits the count into days and time of day and runs the inverse calendar
// step.
constexpr int64_t kUsPerSec = 1'000'000;
constexpr int64_t kSecPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its end. For 1970-01-01 that gives year 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Division truncates toward zero, so negative values are shifted first to round down and keep
    // doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 still gives year 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool at_end() const { return i >= s.size(); }
    char peek() const { return at_end() ? '\0' : s[i]; }
    // Exactly `n` decimal digits.
    bool digits(int n, int& out) {
        // On failure neither the position nor `out` changes, because both are set only after all
        // digits have passed.
        if (i + static_cast<size_t>(n) > s.size()) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        out = v;
        return true;
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++i;
        return true;
    }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<int64_t> parse_iso_time_us(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
        !c.digits(2, day))
        return std::nullopt;
    if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return std::nullopt;
    int64_t micro = 0;
    // Seconds are optional, but a fraction can only follow seconds: "10:30" passes and "10:30.5"
    // does not.
    if (c.take(':')) {
        if (!c.digits(2, second)) return std::nullopt;
        if (c.peek() == '.' || c.peek() == ',') {
            ++c.i;
            // Digits beyond the sixth are dropped, not rounded, so a time
            // never moves into the next second.
            int n = 0;
            // Weight of the next digit in microseconds: ".25" adds 200000 and 50000.
            int64_t scale = 100'000;
            while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
                if (n < 6) micro += (c.peek() - '0') * scale;
                scale /= 10;
                ++n;
                ++c.i;
            }
            if (n == 0) return std::nullopt;
        }
    }
    // Stays 0 for Z and also for a time without a zone, which is therefore read as UTC.
    int64_t offset_s = 0;
    if (c.take('Z') || c.take('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        const int sign = c.peek() == '-' ? -1 : 1;
        ++c.i;
        int oh = 0, om = 0;
        if (!c.digits(2, oh)) return std::nullopt;
        // Accepts "+02", "+0200" and "+02:00"; a colon must be followed by minutes.
        if (c.take(':')) {
            if (!c.digits(2, om)) return std::nullopt;
        } else if (!c.at_end()) {
            if (!c.digits(2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        // The sign covers the minutes too: "-03:30" is -12600 s, and subtracting it below turns
        // 12:00 into 15:30 UTC.
        offset_s = sign * (oh * 3600 + om * 60);
    }
    if (!c.at_end()) return std::nullopt;
    // The month range has to be tested before days_in_month, which uses the month as a table
    // index.
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    const int64_t secs = days_from_civil(year, month, day) * kSecPerDay + hour * 3600 +
                         minute * 60 + second - offset_s;
    const int64_t us = secs * kUsPerSec + micro;
    // The UTC form must still be a four-digit year.
    if (us < days_from_civil(1, 1, 1) * kSecPerDay * kUsPerSec ||
        us >= days_from_civil(10000, 1, 1) * kSecPerDay * kUsPerSec)
        return std::nullopt;
    return us;
}

std::string format_iso_time_utc(int64_t us) {
    int64_t secs = us / kUsPerSec;
    int64_t micro = us % kUsPerSec;
    // Remainders of times before 1970 are negative and borrow from the next larger unit. For -1,
    // micro becomes 999999 and secs -1, then rem 86399 and days -1, giving
    // 1969-12-31T23:59:59.999999.
    if (micro < 0) {
        micro += kUsPerSec;
        --secs;
    }
    int64_t days = secs / kSecPerDay;
    int64_t rem = secs % kSecPerDay;
    if (rem < 0) {
        rem += kSecPerDay;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    // Written digit by digit: this runs once per track point, and a printf
    // per point is a noticeable share of reading a long recording.
    char buf[32];
    // Needs a non-negative value that fits `width`; higher digits would be cut off silently.
    auto put = [&buf](size_t at, int64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) {
            buf[at + static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };
    put(0, y, 4);
    buf[4] = '-';
    put(5, m, 2);
    buf[7] = '-';
    put(8, d, 2);
    buf[10] = 'T';
    put(11, rem / 3600, 2);
    buf[13] = ':';
    put(14, rem / 60 % 60, 2);
    buf[16] = ':';
    put(17, rem % 60, 2);
    size_t len = 19;
    if (micro) {
        buf[19] = '.';
        put(20, micro, 6);
        len = 26;
    }
    // With a fraction the text fills all 32 bytes and leaves no room for a terminator, so the
    // string is built from an explicit length.
    std::memcpy(buf + len, "+00:00", 6);
    return std::string(buf, len + 6);
}

}  // namespace lt::gpx
