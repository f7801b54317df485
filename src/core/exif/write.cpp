#include "core/exif/write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>

#include "core/exif/exif_data.h"
#include "core/exif/exiftool.h"
#include "core/exif/jpeg_exif.h"
#include "core/exif/kinds.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::exif {

namespace {

using namespace std::chrono;

auto log() { return logger::get_logger("lumotrek.exif"); }

constexpr size_t kMessageChars = 300;

const char* py_bool(bool b) { return b ? "True" : "False"; }

std::string joined(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? ", '" : "'") + args[i] + "'";
    return out + "]";
}

// UTC date and time of day of an instant, fractions dropped.
struct UtcParts {
    int y;
    unsigned mo, d;
    int h, mi, s;
};

UtcParts utc_parts(Instant t) {
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
            static_cast<int>(hms.seconds().count())};
}

std::string exif_date(const UtcParts& p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d:%02u:%02u", p.y, p.mo, p.d);
    return buf;
}

std::string iso_instant(Instant t) {
    auto p = utc_parts(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", p.y, p.mo, p.d, p.h, p.mi, p.s);
    return buf;
}

// --- EXIF structure edits ---

void set_value(Exiv2::ExifData& d, uint16_t tag, const char* group, const Exiv2::Value& v) {
    Exiv2::ExifKey key(tag, group);
    auto it = d.findKey(key);
    if (it != d.end()) it->setValue(&v);
    else d.add(key, &v);
}

void set_ascii(Exiv2::ExifData& d, uint16_t tag, const char* group, const std::string& text) {
    set_value(d, tag, group, Exiv2::AsciiValue(text));
}

void set_bytes(Exiv2::ExifData& d, uint16_t tag, std::initializer_list<Exiv2::byte> bytes) {
    Exiv2::DataValue v(Exiv2::unsignedByte);
    std::vector<Exiv2::byte> b(bytes);
    v.read(b.data(), static_cast<long>(b.size()), Exiv2::littleEndian);
    set_value(d, tag, "GPSInfo", v);
}

void set_rationals(Exiv2::ExifData& d, uint16_t tag, std::initializer_list<URational> rs) {
    Exiv2::URationalValue v;
    for (const auto& r : rs) v.value_.push_back(r);
    set_value(d, tag, "GPSInfo", v);
}

// Replaces the whole GPS IFD; returns the number of tags written.
int put_gps(Exiv2::ExifData& d, double lat, double lon, std::optional<double> alt, std::optional<Instant> ts) {
    for (auto it = d.begin(); it != d.end();) {
        if (it->groupName() == "GPSInfo") it = d.erase(it);
        else ++it;
    }
    auto la = _to_dms_rationals(lat), lo = _to_dms_rationals(lon);
    set_bytes(d, 0, {2, 3, 0, 0});
    set_ascii(d, 1, "GPSInfo", lat >= 0 ? "N" : "S");
    set_rationals(d, 2, {la[0], la[1], la[2]});
    set_ascii(d, 3, "GPSInfo", lon >= 0 ? "E" : "W");
    set_rationals(d, 4, {lo[0], lo[1], lo[2]});
    int n = 5;
    if (alt) {
        set_bytes(d, 5, {static_cast<Exiv2::byte>(*alt >= 0 ? 0 : 1)});
        set_rationals(d, 6, {{static_cast<uint32_t>(std::nearbyint(std::fabs(*alt) * 100.0)), 100}});
        n += 2;
    }
    if (ts) {
        auto p = utc_parts(*ts);
        set_rationals(d, 7,
                      {{static_cast<uint32_t>(p.h), 1}, {static_cast<uint32_t>(p.mi), 1}, {static_cast<uint32_t>(p.s), 1}});
        set_ascii(d, 29, "GPSInfo", exif_date(p));
        n += 2;
    }
    return n;
}

// Loads the photo's EXIF structure, lets `edit` change it and replaces the
// photo with the result in one step. `edit` returns false to leave the file
// alone. JPEG files keep every byte outside their EXIF segment, and only
// their header segments pass through memory; a JPEG whose EXIF cannot be
// loaded gets a fresh structure. Other formats go through exiv2's writer in
// memory. Throws on any failure; the photo is then unchanged.
void edit_exif(const fs::path& path, const std::function<bool(Exiv2::ExifData&)>& edit) {
    init_exiv2();
    const bool jpeg = rewrite_jpeg_exif(path, [&](std::string_view old_tiff, bool had_exif) -> std::optional<std::string> {
        ExifBlock block;
        if (had_exif) {
            auto loaded = decode_exif_block(old_tiff);
            if (loaded) block = std::move(*loaded);
            else log()->warn("EXIF nicht lesbar, wird neu angelegt: {}", path.string());
        }
        if (!edit(block.data)) return std::nullopt;
        return encode_exif_block(block);
    });
    if (jpeg) return;
    std::string bytes = read_file(path);
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    if (!image.get()) throw ExifWriteError("Unbekanntes Bildformat: " + path.string());
    image->readMetadata();
    if (!edit(image->exifData())) return;
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(io.size());
    replace_file(path, std::string_view(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_)));
}

// --- exiftool writes ---

std::string cut(const std::string& s) { return utf8_prefix(s, kMessageChars); }

void exiftool_photo_gps(const fs::path& path, double lat, double lon, std::optional<double> alt,
                        std::optional<Instant> ts) {
    auto daemon = _ensure_write_daemon();
    std::vector<std::string> args = {"-overwrite_original"};
    for (auto& a : _build_gps_write_args(lat, lon, alt, ts)) args.push_back(std::move(a));
    args.push_back(path.string());
    log()->info("exiftool-write args={}", joined(args));
    WriteResult r = daemon->write_args(args);
    log()->info("exiftool-write Ergebnis: ok={} msg='{}'", py_bool(r.ok), cut(r.message));
    if (!r.ok) throw ExifWriteError("exiftool fehlgeschlagen: " + cut(r.message));
}

void exiftool_video_gps(const fs::path& path, double lat, double lon, std::optional<double> alt) {
    auto daemon = _ensure_write_daemon();
    std::string coords = _iso6709(lat, lon, alt);
    std::vector<std::string> args = {"-overwrite_original", "-Keys:GPSCoordinates=" + coords,
                                     "-UserData:GPSCoordinates=" + coords};
    // Videos carry no GPS time stamp.
    for (auto& a : _build_video_gps_args(lat, lon, alt)) args.push_back(std::move(a));
    args.push_back(path.string());
    log()->info("exiftool-write-video args={}", joined(args));
    WriteResult r = daemon->write_args(args);
    log()->info("exiftool-write-video Ergebnis: ok={} msg='{}'", py_bool(r.ok), cut(r.message));
    if (!r.ok) throw ExifWriteError("exiftool fehlgeschlagen (video): " + cut(r.message));
}

// A write through the "write" daemon for the capture-time operations:
// false when exiftool is missing or refuses.
bool exiftool_time_write(const std::vector<std::string>& args) {
    try {
        auto daemon = ExifToolDaemon::get("write");
        if (!daemon) return false;
        return daemon->write_args(args).ok;
    } catch (const std::exception& e) {
        log()->warn("exiftool-Zeitschreiben fehlgeschlagen: {}", e.what());
        return false;
    }
}

}  // namespace

// ------------------------------------------------------------------ forms

std::array<URational, 3> _to_dms_rationals(double value) {
    double v = std::fabs(value);
    double deg = std::trunc(v);
    double r = (v - deg) * 60.0;
    double min = std::trunc(r);
    double sec = (r - min) * 60.0;
    return {URational{static_cast<uint32_t>(deg), 1}, URational{static_cast<uint32_t>(min), 1},
            URational{static_cast<uint32_t>(std::nearbyint(sec * 10000.0)), 10000}};
}

std::string _float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    size_t e = s.find('e');
    int exp = std::stoi(s.substr(e + 1));
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) out = digits + std::string(int_len - digits.size(), '0') + ".0";
            else out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        } else {
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    }
    return neg ? "-" + out : out;
}

std::vector<std::string> _build_gps_write_args(double lat, double lon, std::optional<double> alt,
                                               std::optional<Instant> timestamp_utc) {
    std::vector<std::string> a = {
        "-GPSLatitude=" + _float_text(std::fabs(lat)),
        std::string("-GPSLatitudeRef=") + (lat >= 0 ? "N" : "S"),
        "-GPSLongitude=" + _float_text(std::fabs(lon)),
        std::string("-GPSLongitudeRef=") + (lon >= 0 ? "E" : "W"),
    };
    if (alt) {
        a.push_back("-GPSAltitude=" + _float_text(std::fabs(*alt)));
        a.push_back(std::string("-GPSAltitudeRef=") + (*alt >= 0 ? "above" : "below"));
    }
    if (timestamp_utc) {
        auto p = utc_parts(*timestamp_utc);
        char t[40];
        std::snprintf(t, sizeof t, "%02d:%02d:%02d", p.h, p.mi, p.s);
        a.push_back("-GPSDateStamp=" + exif_date(p));
        a.push_back(std::string("-GPSTimeStamp=") + t);
    }
    return a;
}

std::vector<std::string> _build_video_gps_args(double lat, double lon, std::optional<double> alt) {
    std::vector<std::string> a = _build_gps_write_args(lat, lon, alt, std::nullopt);
    // The plain GPS tags of a QuickTime file live in XMP, which has no
    // direction tags: only a signed value keeps the hemisphere there. The
    // Ref tags stay for containers that hold EXIF-style GPS.
    a[0] = "-GPSLatitude=" + _float_text(lat);
    a[2] = "-GPSLongitude=" + _float_text(lon);
    return a;
}

std::string _iso6709(double lat, double lon, std::optional<double> alt) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%c%07.4f%c%08.4f", lat >= 0 ? '+' : '-', std::fabs(lat),
                          lon >= 0 ? '+' : '-', std::fabs(lon));
    std::string out(buf, static_cast<size_t>(n));
    if (alt) {
        std::snprintf(buf, sizeof buf, "%c%.3f", *alt >= 0 ? '+' : '-', std::fabs(*alt));
        out += buf;
    }
    return out + "/";
}

std::string _shift_duration(long long seconds) {
    long long s = std::llabs(seconds);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::pair<std::string, std::string> _local_exif_time(Instant t) {
    std::time_t tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    ::tzset();
    ::localtime_r(&tt, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    std::string offset = "+00:00";
    if (off % 60 == 0 && std::labs(off) < 100 * 3600) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                      std::labs(off) / 60 % 60);
        offset = buf;
    }
    return {date, offset};
}

// ------------------------------------------------------------------ GPS

int _write_gps_jpeg(const fs::path& path, double lat, double lon, std::optional<double> alt,
                    std::optional<Instant> timestamp_utc) {
    int n = 0;
    edit_exif(path, [&](Exiv2::ExifData& d) {
        n = put_gps(d, lat, lon, alt, timestamp_utc);
        return true;
    });
    return n;
}

void write_gps(const fs::path& path, double lat, double lon, std::optional<double> alt,
               std::optional<Instant> timestamp_utc) {
    log()->info("write_gps: path={} lat={} lon={} alt={} ts={} | jpeg={} tiff={} heif={} raw={} video={}",
                path.string(), _float_text(lat), _float_text(lon), alt ? _float_text(*alt) : "None",
                timestamp_utc ? iso_instant(*timestamp_utc) : "None", py_bool(is_jpeg_like(path)),
                py_bool(is_tiff(path)), py_bool(is_heif(path)), py_bool(is_raw(path)), py_bool(is_video(path)));
    auto in_process = [&] {
        try {
            int n = _write_gps_jpeg(path, lat, lon, alt, timestamp_utc);
            log()->info("write_gps: {} GPS-Tags geschrieben in {}", n, path.string());
        } catch (const std::exception& e) {
            log()->error("write_gps: EXIF-Schreiben fehlgeschlagen für {}: {}", path.string(), e.what());
            if (dynamic_cast<const ExifWriteError*>(&e)) throw;
            throw ExifWriteError(std::string("EXIF-Schreiben fehlgeschlagen: ") + e.what());
        }
    };
    if (is_jpeg_like(path)) return in_process();
    const char* via = is_tiff(path) ? "tiff" : is_heif(path) ? "heif" : is_raw(path) ? "raw" : nullptr;
    if (via) {
        exiftool_photo_gps(path, lat, lon, alt, timestamp_utc);
        log()->info("write_gps: {}/exiftool-Pfad fertig für {}", via, path.string());
        return;
    }
    if (is_video(path)) {
        exiftool_video_gps(path, lat, lon, alt);
        log()->info("write_gps: video/exiftool-Pfad fertig für {}", path.string());
        return;
    }
    log()->warn("write_gps: unbekannte Endung '{}', versuche In-Process-EXIF", media_extension(path));
    try {
        in_process();
    } catch (const std::exception& e) {
        log()->warn("write_gps: In-Process-EXIF fehlgeschlagen ({}), versuche exiftool", e.what());
        exiftool_photo_gps(path, lat, lon, alt, timestamp_utc);
    }
}

// ------------------------------------------------------------------ capture times

bool set_datetime(const fs::path& path, std::optional<Instant> dt) {
    if (!dt) return false;
    auto [date, offset] = _local_exif_time(*dt);
    if (is_jpeg_like(path)) {
        try {
            edit_exif(path, [&](Exiv2::ExifData& d) {
                set_ascii(d, 0x9003, "Photo", date);
                set_ascii(d, 0x9004, "Photo", date);
                set_ascii(d, 0x0132, "Image", date);
                set_ascii(d, 0x9011, "Photo", offset);
                set_ascii(d, 0x9012, "Photo", offset);
                set_ascii(d, 0x9010, "Photo", offset);
                return true;
            });
            log()->info("set_datetime: {} → {} {}", path.string(), date, offset);
            return true;
        } catch (const std::exception& e) {
            log()->error("set_datetime fehlgeschlagen für {}: {}", path.string(), e.what());
            return false;
        }
    }
    if (is_raw(path) || is_tiff(path) || is_heif(path)) {
        bool ok = exiftool_time_write({"-overwrite_original", "-AllDates=" + date, "-OffsetTimeOriginal=" + offset,
                                       "-OffsetTimeDigitized=" + offset, "-OffsetTime=" + offset, path.string()});
        log()->info("set_datetime (exiftool): {} → {} {} | ok={}", path.string(), date, offset, py_bool(ok));
        return ok;
    }
    return false;
}

bool shift_datetime(const fs::path& path, double seconds) {
    const long long shift = static_cast<long long>(std::nearbyint(seconds));
    if (shift == 0) return true;
    if (is_jpeg_like(path)) {
        try {
            edit_exif(path, [&](Exiv2::ExifData& d) {
                static const std::pair<uint16_t, const char*> tags[] = {
                    {0x9003, "Photo"}, {0x9004, "Photo"}, {0x0132, "Image"}};
                bool changed = false;
                for (const auto& [tag, group] : tags) {
                    const Exiv2::Exifdatum* datum = find_tag(d, tag, group);
                    if (!datum) continue;
                    auto t = _parse_exif_datetime(tag_text(*datum));
                    if (!t) continue;
                    std::string iso = format_capture_time(*t + std::chrono::seconds(shift));
                    // "2024-08-15T11:42:00" back into EXIF's "2024:08:15 11:42:00".
                    iso[4] = iso[7] = ':';
                    iso[10] = ' ';
                    set_ascii(d, tag, group, iso);
                    changed = true;
                }
                return changed;
            });
            return true;
        } catch (const std::exception& e) {
            log()->error("shift_datetime fehlgeschlagen für {}: {}", path.string(), e.what());
            return false;
        }
    }
    if (is_raw(path) || is_tiff(path) || is_heif(path))
        return exiftool_time_write(
            {"-overwrite_original", std::string("-AllDates") + (shift >= 0 ? "+=" : "-=") + _shift_duration(shift),
             path.string()});
    return false;
}

}  // namespace lt::exif
