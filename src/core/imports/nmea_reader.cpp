/*
 * Turns a log of comma-separated sentences into point rows. Each line is cut down to the part from
 * its dollar sign to its asterisk, split at commas and sorted by sentence type into two lists,
 * while GGA altitudes are also indexed by time text. The lists are joined only after the whole
 * text is read, so a GGA line may come before or after the RMC line it belongs to. The content
 * test at the end looks at a file's head alone and shares no state with the parser.
 */
#include "core/imports/nmea_reader.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "base/number_text.h"
#include "base/text.h"

namespace lt::imports {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Empty fields are kept, so a field's index never shifts: "A,,B" gives three fields. Even empty
// input gives one field, which is why callers may read element 0 unchecked. The views point into
// `s`.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
}

// Writes the three numbers only when all six characters are digits, so on false they stay unset
// and must not be read: "235959" gives 23, 59, 59.
bool six_digits(std::string_view s, int& a, int& b, int& c) {
    if (s.size() != 6) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    a = (s[0] - '0') * 10 + (s[1] - '0');
    b = (s[2] - '0') * 10 + (s[3] - '0');
    c = (s[4] - '0') * 10 + (s[5] - '0');
    return true;
}

// DDMMYY and hhmmss in UTC; two-digit years 69-99 are 1969-1999, 00-68 are
// 2000-2068.
std::optional<int64_t> rmc_time(std::string_view date, std::string_view time) {
    int dd, mo, yy, hh, mi, ss;
    if (!six_digits(date, dd, mo, yy) || !six_digits(time, hh, mi, ss)) return std::nullopt;
    const int year = yy >= 69 ? 1900 + yy : 2000 + yy;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || dd < 1 || hh > 23 || mi > 59 || ss > 59) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // "290224" passes because 2024 is a leap year, while "290223" fails with 29 > 28. This must
    // come after the month check, which keeps the index inside kDays.
    if (dd > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
    const std::chrono::sys_days day = std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(mo)) /
                                      std::chrono::day(static_cast<unsigned>(dd));
    // Date "020170" with time "000001" is day 1 after the epoch: 86400 + 1 seconds, returned as
    // 86,401,000,000 microseconds. Dates in 1969 come out negative.
    const int64_t secs = day.time_since_epoch().count() * 86400 + hh * 3600 + mi * 60 + ss;
    return secs * 1'000'000;
}

// Cuts off fractional seconds, so that "120000" and "120000.00" become the same key and rmc_time
// sees exactly six digits.
std::string_view before_dot(std::string_view s) { return s.substr(0, s.find('.')); }

}  // namespace

std::optional<double> _nmea_coord(std::string_view value, std::string_view hemisphere) {
    const auto v = parse_double(value);
    if (!v) return std::nullopt;
    // The hundreds hold the degrees and the rest is minutes: 4807.038 gives 48 and 7.038, so 48 +
    // 7.038 / 60 = 48.1173.
    const double degrees = std::floor(*v / 100.0);
    const double minutes = *v - degrees * 100.0;
    double out = degrees + minutes / 60.0;
    if (hemisphere == "S" || hemisphere == "W") out = -out;
    return out;
}

ImportedTrack parse_nmea_text(std::string_view text) {
    struct Fix {
        double lat, lon;
        std::string time_text;
        std::string date_text;
    };
    std::vector<Fix> rmc;
    std::vector<PointRow> gga_only;
    std::unordered_map<std::string, double> gga_altitude;

    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        const size_t dollar = line.find('$');
        if (dollar == std::string_view::npos) continue;
        line = line.substr(dollar);
        // The checksum is not verified.
        line = line.substr(0, line.find('*'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        const std::vector<std::string_view> f = split_commas(line);
        // The two letters after the dollar sign are skipped, so "$GPRMC" and "$GNRMC" both give
        // "RMC". The line starts at the dollar sign, so f[0] has at least one character and
        // substr(1) cannot throw.
        const std::string_view type = f[0].size() >= 6 ? f[0].substr(3, 3) : f[0].substr(1);
        if (type == "RMC" && f.size() >= 10 && f[2] == "A") {
            const auto lat = _nmea_coord(f[3], f[4]);
            const auto lon = _nmea_coord(f[5], f[6]);
            if (!lat || !lon) continue;
            rmc.push_back({*lat, *lon, std::string(before_dot(f[1])), std::string(f[9])});
        } else if (type == "GGA" && f.size() >= 10) {
            const auto lat = _nmea_coord(f[2], f[3]);
            const auto lon = _nmea_coord(f[4], f[5]);
            if (!lat || !lon) continue;
            const auto alt = parse_double(f[9]);
            // A later altitude with the same time text replaces the earlier one.
            if (alt) gga_altitude[std::string(before_dot(f[1]))] = *alt;
            // The row gets no time, since rmc_time needs a date and a GGA sentence carries only
            // the time of day.
            gga_only.push_back({*lat, *lon, alt, std::nullopt});
        }
    }

    ImportedTrack out;
    // Only accepted RMC sentences count here: a log whose RMC lines all lack status "A" or a
    // readable position falls back to the GGA rows.
    if (!rmc.empty()) {
        out.points.reserve(rmc.size());
        for (const auto& r : rmc) {
            PointRow p{r.lat, r.lon, std::nullopt, rmc_time(r.date_text, r.time_text)};
            if (auto it = gga_altitude.find(r.time_text); it != gga_altitude.end()) p.ele = it->second;
            out.points.push_back(p);
        }
    } else {
        out.points = std::move(gga_only);
    }
    return out;
}

ImportedTrack read_nmea(const std::filesystem::path& path) { return parse_nmea_text(read_text_lossy(path)); }

bool _looks_like_nmea(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A UTF-8 character takes at most four bytes, so this many bytes are enough for 4096
    // characters.
    std::string head(4096 * 4, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer sets the stream's fail state, but gcount still tells how much
    // arrived; the unused zero bytes are dropped.
    head.resize(static_cast<size_t>(in.gcount()));
    head = utf8_prefix(utf8_replace_invalid(head), 4096);
    // "$G", one of P N L A, three capitals, a comma.
    for (size_t i = 0; i + 7 <= head.size(); ++i) {
        if (head[i] != '$' || head[i + 1] != 'G') continue;
        const char c = head[i + 2];
        if (c != 'P' && c != 'N' && c != 'L' && c != 'A') continue;
        if (is_upper(head[i + 3]) && is_upper(head[i + 4]) && is_upper(head[i + 5]) && head[i + 6] == ',') return true;
    }
    return false;
}

}  // namespace lt::imports
