/*
 * Writes GPS positions and capture times into photos and videos. JPEG files are edited in process:
 * a list of Field values goes through edit_jpeg into a TiffEditor, and the Edited result decides
 * whether exiv2 or exiftool has to take over. TIFF, HEIF and RAW files go to the exiftool "write"
 * daemon, as do videos, which get a position but no capture time. write_gps reports failure by
 * throwing, while set_datetime and shift_datetime log it and return false.
 */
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
#include "core/exif/tiff_edit.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::exif {

namespace {

using namespace std::chrono;

auto log() { return logger::get_logger("lumotrek.exif"); }

// Limit that `cut` applies to exiftool's messages before they go into the log or an error text.
constexpr size_t kMessageChars = 300;

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Renders an argument list for the log, such as ['-m', 'a.jpg'].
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
    // Rounds down in two steps, to the second and then to the day, so that instants before 1970
    // also get a time of day that is not negative.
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

// --- what the in-process writes put into a photo ---

// One field of the EXIF structure, in a form both editors take: the exiv2
// structure (formats other than JPEG) and the in-place JPEG editor.
struct Field {
    TiffIfd ifd;
    uint16_t tag;
    // Decides which one of the three members below is read; the other two stay empty.
    enum { ascii, bytes, rationals } kind;
    std::string text;
    std::vector<uint8_t> octets;
    std::vector<URational> ratios;
};

// The group names exiv2 uses in its keys; "Photo" is its name for the Exif IFD. These must match
// the IFDs that the TiffEditor route writes to.
const char* group_of(TiffIfd ifd) { return ifd == TiffIfd::ifd0 ? "Image" : ifd == TiffIfd::exif ? "Photo" : "GPSInfo"; }

Field ascii_field(TiffIfd ifd, uint16_t tag, std::string text) { return {ifd, tag, Field::ascii, std::move(text), {}, {}}; }

// The GPS IFD as written in process, in tag order.
std::vector<Field> gps_fields(double lat, double lon, std::optional<double> alt, std::optional<Instant> ts) {
    // The rationals hold magnitudes without a sign, so the hemisphere survives only through the
    // N/S and E/W fields, tags 1 and 3. Latitude -33.5 becomes 33/1, 30/1, 0/10000 with "S".
    auto la = _to_dms_rationals(lat), lo = _to_dms_rationals(lon);
    std::vector<Field> f = {
        {TiffIfd::gps, 0, Field::bytes, {}, {2, 3, 0, 0}, {}},
        ascii_field(TiffIfd::gps, 1, lat >= 0 ? "N" : "S"),
        {TiffIfd::gps, 2, Field::rationals, {}, {}, {la[0], la[1], la[2]}},
        ascii_field(TiffIfd::gps, 3, lon >= 0 ? "E" : "W"),
        {TiffIfd::gps, 4, Field::rationals, {}, {}, {lo[0], lo[1], lo[2]}},
    };
    if (alt) {
        // Altitude is split the same way: tag 5 holds the sign and tag 6 the magnitude in
        // hundredths of a metre. -12.34 gives 1 and 1234/100.
        f.push_back({TiffIfd::gps, 5, Field::bytes, {}, {static_cast<uint8_t>(*alt >= 0 ? 0 : 1)}, {}});
        f.push_back({TiffIfd::gps, 6, Field::rationals, {}, {},
                     {{static_cast<uint32_t>(std::nearbyint(std::fabs(*alt) * 100.0)), 100}}});
    }
    if (ts) {
        // Time of day (tag 7) and date (tag 29) come from one split of the instant, so they always
        // belong to the same UTC day.
        auto p = utc_parts(*ts);
        f.push_back({TiffIfd::gps, 7, Field::rationals, {}, {},
                     {{static_cast<uint32_t>(p.h), 1}, {static_cast<uint32_t>(p.mi), 1}, {static_cast<uint32_t>(p.s), 1}}});
        f.push_back(ascii_field(TiffIfd::gps, 29, exif_date(p)));
    }
    return f;
}

// Three date tags get the same text and three offset tags the same offset, so no date is left
// beside a zone from an earlier write. Tag 0x0132 lies in IFD0, but its offset 0x9010 belongs to
// the Exif IFD.
std::vector<Field> time_fields(const std::string& date, const std::string& offset) {
    return {ascii_field(TiffIfd::exif, 0x9003, date),   ascii_field(TiffIfd::exif, 0x9004, date),
            ascii_field(TiffIfd::ifd0, 0x0132, date),   ascii_field(TiffIfd::exif, 0x9011, offset),
            ascii_field(TiffIfd::exif, 0x9012, offset), ascii_field(TiffIfd::exif, 0x9010, offset)};
}

// The date tags a shift moves, the same three that time_fields writes. The offset tags are left
// out: a shift corrects the clock reading and keeps the zone.
const std::pair<TiffIfd, uint16_t> kTimeTags[] = {
    {TiffIfd::exif, 0x9003}, {TiffIfd::exif, 0x9004}, {TiffIfd::ifd0, 0x0132}};

// "2024:08:15 11:42:00" moved by `shift` seconds; nullopt when the text is
// no such time.
std::optional<std::string> shifted(const std::string& value, long long shift) {
    // The strict parser is used, so text with anything but NULs behind the 19 characters is left
    // unshifted. The sum is made on a calendar time and carries over: "2024:12:31 23:59:30" moved
    // by 60 becomes "2025:01:01 00:00:30".
    auto t = _parse_exif_datetime(value);
    if (!t) return std::nullopt;
    std::string iso = format_capture_time(*t + std::chrono::seconds(shift));
    // "2024-08-15T11:42:00" back into EXIF's "2024:08:15 11:42:00".
    iso[4] = iso[7] = ':';
    iso[10] = ' ';
    return iso;
}

// The value is built by the same editor that stores it, because its bytes must be in that
// structure's byte order.
void put(TiffEditor& t, const Field& f) {
    switch (f.kind) {
        case Field::ascii: t.set(f.ifd, f.tag, t.ascii(f.text)); break;
        case Field::bytes: t.set(f.ifd, f.tag, t.bytes(f.octets)); break;
        case Field::rationals: t.set(f.ifd, f.tag, t.rationals(f.ratios)); break;
    }
}

// The counterpart for exiv2. An existing entry gets the new value in place of a second entry under
// the same key. exiv2 clones the value in both calls, so `v` may be freed at the end.
void put(Exiv2::ExifData& d, const Field& f) {
    Exiv2::ExifKey key(f.tag, group_of(f.ifd));
    std::unique_ptr<Exiv2::Value> v;
    switch (f.kind) {
        case Field::ascii: v = std::make_unique<Exiv2::AsciiValue>(f.text); break;
        case Field::bytes: {
            auto b = std::make_unique<Exiv2::DataValue>(Exiv2::unsignedByte);
            // The byte order argument has no effect on single bytes.
            b->read(f.octets.data(), static_cast<long>(f.octets.size()), Exiv2::littleEndian);
            v = std::move(b);
            break;
        }
        case Field::rationals: {
            auto r = std::make_unique<Exiv2::URationalValue>();
            for (const auto& x : f.ratios) r->value_.push_back(x);
            v = std::move(r);
            break;
        }
    }
    auto it = d.findKey(key);
    if (it != d.end()) it->setValue(v.get());
    else d.add(key, v.get());
}

void drop_gps(Exiv2::ExifData& d) {
    for (auto it = d.begin(); it != d.end();) {
        // erase returns the entry behind the removed one, so the iterator is advanced only when
        // nothing was erased.
        if (it->groupName() == "GPSInfo") it = d.erase(it);
        else ++it;
    }
}

// Drops the closing NULs that count as part of a stored ASCII value. NULs in the middle stay, and
// `shifted` then turns the text down.
std::string ascii_value(const TiffValue& v) {
    std::string s = v.bytes;
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// --- in-process edits ---

// How an in-process edit of a photo ended.
enum class Edited {
    done,        // written (or nothing to change)
    no_jpeg,     // the content is no JPEG: nothing read, nothing written
    keep_layout  // its EXIF data cannot be changed without moving parts of
                 // them: nothing written
};

// Changes the EXIF segment of a JPEG with `edit`, keeping every byte of the
// old data where it was (tiff_edit.h). A file without EXIF, or with EXIF
// data that are no TIFF structure at all, gets a fresh structure (there is
// nothing to keep). `edit` returns false to leave the file alone. Throws on
// read and write failures; the photo is then unchanged.
Edited edit_jpeg(const fs::path& path, const std::function<bool(TiffEditor&)>& edit) {
    // Set inside the callback and read after it, because the callback's nullopt alone cannot tell
    // "nothing to change" from "cannot be changed in place".
    bool keep_layout = false;
    const bool jpeg = rewrite_jpeg_exif(path, [&](std::string_view old_tiff, bool had_exif) -> std::optional<std::string> {
        std::optional<TiffEditor> t;
        if (had_exif) t = TiffEditor::open(old_tiff);
        // This test must come before the fresh structure is made below: that would replace data
        // which exiv2 can still read. Only data that neither the editor nor exiv2 understands is
        // given up.
        if (!t && had_exif && decode_exif_block(old_tiff)) {
            // Readable to exiv2 but not to the editor: exiftool knows more
            // ways to keep such data intact.
            keep_layout = true;
            return std::nullopt;
        }
        if (!t) {
            if (had_exif) log()->warn("EXIF nicht lesbar, wird neu angelegt: {}", path.string());
            t = TiffEditor::empty();
        }
        try {
            // Changes collect in the editor and reach the file only as the returned string, so an
            // edit that throws after some `set` calls leaves nothing half written. Exceptions
            // other than TiffLayoutError go on to the caller.
            if (!edit(*t)) return std::nullopt;
        } catch (const TiffLayoutError& e) {
            log()->info("EXIF-Struktur nicht an Ort und Stelle änderbar ({}): {}", e.what(), path.string());
            keep_layout = true;
            return std::nullopt;
        }
        return t->result();
    });
    if (!jpeg) return Edited::no_jpeg;
    return keep_layout ? Edited::keep_layout : Edited::done;
}

// The same through exiv2, for files of other formats and for JPEG files
// whose EXIF data the in-place editor cannot keep when exiftool is missing
// (exiv2 may move maker notes). `edit` returns false to leave the file
// alone. Throws on any failure; the photo is then unchanged.
void edit_with_exiv2(const fs::path& path, const std::function<bool(Exiv2::ExifData&)>& edit) {
    init_exiv2();
    // The image is opened on bytes in memory, so writeMetadata does not touch the file; a failure
    // before replace_file leaves the photo as it was. `bytes` has to outlive `image`, which may
    // refer to this buffer instead of copying it.
    std::string bytes = read_file(path);
    auto image =
        Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    if (!image.get()) throw ExifWriteError(Msg("geotag.unknown_image_format", {{"path", path.string()}}));
    image->readMetadata();
    if (!edit(image->exifData())) return;
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    // Reading starts at the current position, which may be elsewhere after the metadata calls;
    // without the seek the new file could lose its beginning.
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(io.size());
    replace_file(path, std::string_view(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_)));
}

// --- exiftool writes ---

std::string cut(const std::string& s) { return utf8_prefix(s, kMessageChars); }

// One write on the "write" daemon. exiftool refuses files with a "minor"
// defect (a Nikon NEF's undersized StripByteCounts, for one) unless told to
// go on with "-m"; such a file is written with it, and the log says so.
WriteResult write_on_daemon(ExifToolDaemon& daemon, std::vector<std::string> args) {
    WriteResult r = daemon.write_args(args);
    // One retry at most, and only for a message that contains "[minor]" in upper or lower case.
    // Any other refusal goes back to the caller as it is.
    if (r.ok || to_lower(r.message).find("[minor]") == std::string::npos) return r;
    log()->warn("exiftool meldet einen kleinen Fehler, neuer Versuch mit -m: {} ({})", args.back(), cut(r.message));
    // The option goes in front so that the path stays last; the log line above relies on the path
    // being the last argument. `args` is a copy, so the caller's list does not change.
    args.insert(args.begin(), "-m");
    return daemon.write_args(args);
}

void exiftool_photo_gps(const fs::path& path, double lat, double lon, std::optional<double> alt,
                        std::optional<Instant> ts) {
    auto daemon = _ensure_write_daemon();
    // Without this option exiftool would keep a copy of the old file with "_original" added to its
    // name.
    std::vector<std::string> args = {"-overwrite_original"};
    for (auto& a : _build_gps_write_args(lat, lon, alt, ts)) args.push_back(std::move(a));
    args.push_back(path.string());
    log()->info("exiftool-write args={}", joined(args));
    WriteResult r = write_on_daemon(*daemon, args);
    log()->info("exiftool-write Ergebnis: ok={} msg='{}'", py_bool(r.ok), cut(r.message));
    // _write_gps_jpeg catches this error type to fall back to exiv2, so a refusal by exiftool must
    // stay an ExifWriteError.
    if (!r.ok) throw ExifWriteError(Msg("geotag.exiftool_failed", {{"message", cut(r.message)}}));
}

void exiftool_video_gps(const fs::path& path, double lat, double lon, std::optional<double> alt) {
    auto daemon = _ensure_write_daemon();
    // Both GPSCoordinates tags take the position as one ISO 6709 string; the separate GPS
    // arguments that photos get are added after them.
    std::string coords = _iso6709(lat, lon, alt);
    std::vector<std::string> args = {"-overwrite_original", "-Keys:GPSCoordinates=" + coords,
                                     "-UserData:GPSCoordinates=" + coords};
    // Videos carry no GPS time stamp.
    for (auto& a : _build_gps_write_args(lat, lon, alt, std::nullopt)) args.push_back(std::move(a));
    args.push_back(path.string());
    log()->info("exiftool-write-video args={}", joined(args));
    WriteResult r = write_on_daemon(*daemon, args);
    log()->info("exiftool-write-video Ergebnis: ok={} msg='{}'", py_bool(r.ok), cut(r.message));
    if (!r.ok) throw ExifWriteError(Msg("geotag.exiftool_failed_video", {{"message", cut(r.message)}}));
}

// A write through the "write" daemon for the capture-time operations:
// false when exiftool is missing or refuses.
bool exiftool_time_write(const std::vector<std::string>& args) {
    // Here a failure is a return value, unlike in the GPS writes: a missing daemon, a refusal and
    // a thrown exception all end as false.
    try {
        auto daemon = ExifToolDaemon::get("write");
        if (!daemon) return false;
        return write_on_daemon(*daemon, args).ok;
    } catch (const std::exception& e) {
        log()->warn("exiftool-Zeitschreiben fehlgeschlagen: {}", e.what());
        return false;
    }
}

// AllDates is exiftool's shortcut for DateTimeOriginal, CreateDate and ModifyDate, so this sets
// the same six values as time_fields does in process.
std::vector<std::string> set_time_args(const fs::path& path, const std::string& date, const std::string& offset) {
    return {"-overwrite_original", "-AllDates=" + date, "-OffsetTimeOriginal=" + offset,
            "-OffsetTimeDigitized=" + offset, "-OffsetTime=" + offset, path.string()};
}

std::vector<std::string> shift_time_args(const fs::path& path, long long shift) {
    // The direction lies in the operator because _shift_duration returns a magnitude: a shift of
    // -5400 gives "-AllDates-=1:30:00".
    return {"-overwrite_original", std::string("-AllDates") + (shift >= 0 ? "+=" : "-=") + _shift_duration(shift),
            path.string()};
}

}  // namespace

// ------------------------------------------------------------------ forms

std::array<URational, 3> _to_dms_rationals(double value) {
    // The sign is dropped here and callers must store the hemisphere themselves. 48.8584 gives 48
    // degrees, 0.8584 * 60 = 51.504, so 51 minutes, and 0.504 * 60 = 30.24 seconds, stored as
    // 302400/10000. One step of that last fraction is about 3 mm in latitude.
    double v = std::fabs(value);
    double deg = std::trunc(v);
    double r = (v - deg) * 60.0;
    double min = std::trunc(r);
    double sec = (r - min) * 60.0;
    return {URational{static_cast<uint32_t>(deg), 1}, URational{static_cast<uint32_t>(min), 1},
            URational{static_cast<uint32_t>(std::nearbyint(sec * 10000.0)), 10000}};
}

// Gives the shortest decimal text that reads back as the same double, laid out as Python's repr
// does it. The result does not depend on the locale, so the decimal mark is always a dot, also in
// exiftool arguments.
std::string _float_text(double v) {
    // NaN and infinity have no exponent in to_chars output, and the code below relies on finding
    // an 'e'.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    size_t e = s.find('e');
    int exp = std::stoi(s.substr(e + 1));
    // The significant digits without the dot; together with `exp` they give the whole value.
    // 48.8584 arrives as "4.88584e+01" and leaves digits "488584" and exp 1.
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            // Number of digits before the dot. For 48.8584 it is 2, giving "48.8584"; 1500 has
            // digits "15" and int_len 4, so two zeros and ".0" are added: "1500.0".
            size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) out = digits + std::string(int_len - digits.size(), '0') + ".0";
            else out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        } else {
            // 0.00025 has digits "25" and exp -4, so three zeros follow the dot.
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        }
    } else {
        // Very large and very small values keep an exponent of at least two digits: "2.5e-07", or
        // "1e-05" when there is a single digit.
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
    // Signed values with explicit Ref tags: EXIF keeps the magnitude and
    // takes the hemisphere from the Ref tag (exiftool 12.57 derives no Ref
    // tag from a sign), while XMP, where RAW files without an EXIF GPS
    // block and videos get their position, has no Ref tags for latitude
    // and longitude and keeps the hemisphere only in the signed value.
    std::vector<std::string> a = {
        "-GPSLatitude=" + _float_text(lat),
        std::string("-GPSLatitudeRef=") + (lat >= 0 ? "N" : "S"),
        "-GPSLongitude=" + _float_text(lon),
        std::string("-GPSLongitudeRef=") + (lon >= 0 ? "E" : "W"),
    };
    // XMP has a Ref tag for the altitude.
    if (alt) {
        // Magnitude and reference belong together: an altitude of -12.5 is sent as 12.5 with
        // "below".
        a.push_back("-GPSAltitude=" + _float_text(std::fabs(*alt)));
        a.push_back(std::string("-GPSAltitudeRef=") + (*alt >= 0 ? "above" : "below"));
    }
    if (timestamp_utc) {
        // Date and time stamp are taken from one split, so they cannot fall on different days.
        auto p = utc_parts(*timestamp_utc);
        char t[40];
        std::snprintf(t, sizeof t, "%02d:%02d:%02d", p.h, p.mi, p.s);
        a.push_back("-GPSDateStamp=" + exif_date(p));
        a.push_back(std::string("-GPSTimeStamp=") + t);
    }
    return a;
}

std::string _iso6709(double lat, double lon, std::optional<double> alt) {
    char buf[96];
    // The sign is printed on its own so that zero padding always yields two whole digits for
    // latitude and three for longitude: 5.5 and -0.25 give "+05.5000-000.2500". Four decimals are
    // steps of about 11 m in latitude.
    int n = std::snprintf(buf, sizeof buf, "%c%07.4f%c%08.4f", lat >= 0 ? '+' : '-', std::fabs(lat),
                          lon >= 0 ? '+' : '-', std::fabs(lon));
    // Copied out before `buf` is used again for the altitude.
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
    // Hours are not folded into days: 90000 seconds gives "25:00:00". The sign is lost here, and
    // shift_time_args puts it into the operator.
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::pair<std::string, std::string> _local_exif_time(Instant t) {
    // Rounded down to whole seconds, so a fraction before 1970 does not move the time forward.
    // tzset is called before localtime_r because POSIX does not require localtime_r to read the
    // time zone settings itself.
    std::time_t tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    ::tzset();
    ::localtime_r(&tt, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &tm);
    // Seconds east of UTC in force at this instant, daylight saving time included: 7200 becomes
    // "+02:00" and -12600 becomes "-03:30".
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
    // Built once, so the in-place editor and exiv2 write the same fields. The returned count is
    // the size of this list, also when exiftool did the writing.
    const std::vector<Field> fields = gps_fields(lat, lon, alt, timestamp_utc);
    const int n = static_cast<int>(fields.size());
    Edited how = edit_jpeg(path, [&](TiffEditor& t) {
        // The old GPS entries go first; otherwise an altitude or time stamp of an earlier position
        // would remain beside the new one when none is given now. drop_gps does the same on the
        // exiv2 route.
        t.clear(TiffIfd::gps);
        for (const Field& f : fields) put(t, f);
        return true;
    });
    if (how == Edited::done) return n;
    // exiftool comes before exiv2 here because exiv2 may move maker notes. An ExifWriteError leads
    // on to exiv2; any other exception leaves this function.
    if (how == Edited::keep_layout) {
        if (find_exiftool()) {
            log()->info("write_gps: EXIF-Daten nicht an Ort und Stelle änderbar, exiftool schreibt: {}", path.string());
            try {
                exiftool_photo_gps(path, lat, lon, alt, timestamp_utc);
                log()->info("write_gps: jpeg/exiftool-Pfad fertig für {}", path.string());
                return n;
            } catch (const ExifWriteError& e) {
                log()->warn("write_gps: {}; EXIF-Daten werden neu angeordnet: {}", e.what(), path.string());
            }
        } else {
            log()->warn("write_gps: exiftool fehlt, EXIF-Daten werden neu angeordnet: {}", path.string());
        }
    }
    // Reached when the content is no JPEG, or when its EXIF data cannot be edited in place and
    // exiftool is missing or has refused.
    edit_with_exiv2(path, [&](Exiv2::ExifData& d) {
        drop_gps(d);
        for (const Field& f : fields) put(d, f);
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
            // A bare throw keeps the type of these two errors, so callers can still tell a missing
            // exiftool from a failed write. Other exceptions are wrapped in ExifWriteError with
            // their text as the reason.
            if (dynamic_cast<const ExifWriteError*>(&e) || dynamic_cast<const ExifToolMissingError*>(&e)) throw;
            throw ExifWriteError(Msg("geotag.exif_write_failed", {{"reason", e.what()}}));
        }
    };
    if (is_jpeg_like(path)) return in_process();
    // The first kind that matches gives the name for the log; a null pointer means that none of
    // the three applies.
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
    // With an unknown ending the content has to decide. Any failure in process leads to one
    // attempt with exiftool, and an error from that goes to the caller.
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
    // The date is the machine's local time and the offset states its zone, so both have to be
    // written together.
    auto [date, offset] = _local_exif_time(*dt);
    if (is_jpeg_like(path)) {
        try {
            const std::vector<Field> fields = time_fields(date, offset);
            Edited how = edit_jpeg(path, [&](TiffEditor& t) {
                // Nothing is cleared here, unlike in the GPS write: IFD0 and the Exif IFD hold
                // many other entries that must stay.
                for (const Field& f : fields) put(t, f);
                return true;
            });
            // The path passed as JPEG-like but the content is something else, so exiv2 works out
            // the format from the bytes.
            if (how == Edited::no_jpeg) {
                edit_with_exiv2(path, [&](Exiv2::ExifData& d) {
                    for (const Field& f : fields) put(d, f);
                    return true;
                });
            } else if (how == Edited::keep_layout) {
                // There is no fallback to exiv2 here: when exiftool is missing or refuses, the
                // result is false and the old times stay.
                bool ok = exiftool_time_write(set_time_args(path, date, offset));
                log()->info("set_datetime (exiftool): {} → {} {} | ok={}", path.string(), date, offset, py_bool(ok));
                return ok;
            }
            log()->info("set_datetime: {} → {} {}", path.string(), date, offset);
            return true;
        } catch (const std::exception& e) {
            log()->error("set_datetime fehlgeschlagen für {}: {}", path.string(), e.what());
            return false;
        }
    }
    if (is_raw(path) || is_tiff(path) || is_heif(path)) {
        bool ok = exiftool_time_write(set_time_args(path, date, offset));
        log()->info("set_datetime (exiftool): {} → {} {} | ok={}", path.string(), date, offset, py_bool(ok));
        return ok;
    }
    // Videos and unknown endings end up here, with the file untouched.
    return false;
}

bool shift_datetime(const fs::path& path, double seconds) {
    // Rounds to whole seconds, in the default rounding mode with halves to the even number: 0.5
    // becomes 0 and 1.5 becomes 2. A shift that rounds to zero counts as success without opening
    // the file.
    const long long shift = static_cast<long long>(std::nearbyint(seconds));
    if (shift == 0) return true;
    if (is_jpeg_like(path)) {
        try {
            Edited how = edit_jpeg(path, [&](TiffEditor& t) {
                bool changed = false;
                for (const auto& [ifd, tag] : kTimeTags) {
                    auto v = t.get(ifd, tag);
                    // Type 2 is TIFF's ASCII type. A tag that is absent or stored as another type
                    // is passed over and does not fail the whole shift.
                    if (!v || v->type != 2) continue;
                    // Each tag moves from its own old value, so differences between the three
                    // times are kept.
                    if (auto s = shifted(ascii_value(*v), shift)) {
                        t.set(ifd, tag, t.ascii(*s));
                        changed = true;
                    }
                }
                // With no time to move this is false and the file is not rewritten. edit_jpeg
                // still reports `done`, so the function returns true in that case as well.
                return changed;
            });
            if (how == Edited::no_jpeg) {
                edit_with_exiv2(path, [&](Exiv2::ExifData& d) {
                    bool changed = false;
                    for (const auto& [ifd, tag] : kTimeTags) {
                        const Exiv2::Exifdatum* datum = find_tag(d, tag, group_of(ifd));
                        if (!datum) continue;
                        if (auto s = shifted(tag_text(*datum), shift)) {
                            put(d, ascii_field(ifd, tag, *s));
                            changed = true;
                        }
                    }
                    return changed;
                });
            } else if (how == Edited::keep_layout) {
                // exiftool does the arithmetic itself on the dates it finds in the file, so no
                // values are read here first.
                return exiftool_time_write(shift_time_args(path, shift));
            }
            return true;
        } catch (const std::exception& e) {
            log()->error("shift_datetime fehlgeschlagen für {}: {}", path.string(), e.what());
            return false;
        }
    }
    // These formats have no in-process route, so the result depends on exiftool alone.
    if (is_raw(path) || is_tiff(path) || is_heif(path)) return exiftool_time_write(shift_time_args(path, shift));
    return false;
}

}  // namespace lt::exif
