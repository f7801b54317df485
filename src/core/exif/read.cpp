/*
 * Reads capture time, GPS position and camera name from photos and videos, choosing the source by
 * file kind. JPEG and TIFF are decoded in process with Exiv2, RAW and video go to the exiftool
 * "read" daemon, and HEIF uses both, one standing in for the other. The exiftool path runs from
 * request() through tool_photo() or tool_video() into a ToolReading, which the public readers at
 * the end narrow down to the one value asked for. A GPS error travels beside the other values
 * instead of being thrown, so it costs the position alone. The readers for time and camera turn
 * exceptions into an empty result; read_gps() lets them through.
 */
#include "core/exif/read.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/exif/exif_data.h"
#include "core/exif/exiftool.h"
#include "core/exif/kinds.h"
#include "base/logger.h"
#include "base/json.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::exif {

namespace {

auto log() { return logger::get_logger("lumotrek.exif"); }

// A GPS value exiftool gives that is no number.
LT_DECLARE_ERROR(ExifReadError);

enum class Kind { jpeg_tiff, heif, raw, video, other };

// The extension alone decides. Kind::other covers everything outside the known sets, and each
// reader below treats it in its own way.
Kind kind_of(const fs::path& p) {
    if (is_jpeg_like(p) || is_tiff(p)) return Kind::jpeg_tiff;
    if (is_heif(p)) return Kind::heif;
    if (is_raw(p)) return Kind::raw;
    if (is_video(p)) return Kind::video;
    return Kind::other;
}

// An EXIF tag number with the Exiv2 group it is looked up in, since the number alone does not say
// which directory is meant.
struct TagRef {
    uint16_t tag;
    const char* group;
};
// In order of preference: time of the original, time of digitizing, and last the general date of
// the image file, which editing software may have changed.
const TagRef kTimeTags[] = {{0x9003, "Photo"}, {0x9004, "Photo"}, {0x0132, "Image"}};
// JPEG and TIFF look for the offset of the original first; the HEIF order
// differs and is kept as cameras' files have been read so far.
const TagRef kJpegOffsetTags[] = {{0x9011, "Photo"}, {0x9012, "Photo"}, {0x9010, "Photo"}};
const TagRef kHeifOffsetTags[] = {{0x9010, "Photo"}, {0x9011, "Photo"}, {0x9012, "Photo"}};

// Drops every byte from 0x80 up, so a multi-byte UTF-8 character vanishes as a whole and leaves no
// stray bytes in front of the date parsers.
std::string ascii_only(const std::string& s) {
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    return out;
}

std::optional<std::string> text_of(const Exiv2::ExifData& data, uint16_t tag, const char* group) {
    const Exiv2::Exifdatum* d = find_tag(data, tag, group);
    if (!d) return std::nullopt;
    return tag_text(*d);
}

std::optional<std::string> camera_of(const Exiv2::ExifData& data) {
    // Make and model; either may be absent and is then passed on as nullopt.
    return _camera_label(text_of(data, 0x010F, "Image"), text_of(data, 0x0110, "Image"));
}

// --- JPEG and TIFF ---

TimeReading jpeg_time(const Exiv2::ExifData& data) {
    // A tag that is present but does not parse is passed over like a missing one, so an unreadable
    // original time still lets the digitized time count.
    std::optional<CaptureTime> t;
    for (const auto& ref : kTimeTags) {
        auto text = text_of(data, ref.tag, ref.group);
        if (!text || text->empty()) continue;
        if ((t = _parse_exif_datetime(*text))) break;
    }
    if (!t) return {};
    std::optional<int> off;
    // The offset is looked up independently of the tag that gave the time: a time from 0x0132 may
    // be paired with the offset in 0x9011.
    for (const auto& ref : kJpegOffsetTags) {
        if (auto text = text_of(data, ref.tag, ref.group); text && (off = _parse_tz_offset(*text))) break;
    }
    // The second member records whether the file named a zone at all, which tells a stated offset
    // of 0 from no offset.
    return {_to_utc(*t, off), off.has_value(), off};
}

// The position as stored, or none; a zero denominator sets `error`.
std::optional<GpsPosition> jpeg_gps(const Exiv2::ExifData& data, std::optional<std::string>& error) {
    // GPS tags 2 and 4 hold latitude and longitude, 1 and 3 their directions, 6 the altitude and 5
    // its reference. A missing or unsuitable coordinate means no position, without an error; only
    // zero denominators are reported through `error`.
    const Exiv2::Exifdatum* lat = find_tag(data, 2, "GPSInfo");
    const Exiv2::Exifdatum* lon = find_tag(data, 4, "GPSInfo");
    if (!lat || !lon) return std::nullopt;
    auto lat3 = tag_rationals3(*lat), lon3 = tag_rationals3(*lon);
    if (!lat3 || !lon3) return std::nullopt;
    auto la = _dms_to_degrees(*lat3), lo = _dms_to_degrees(*lon3);
    if (!la || !lo) {
        error = "GPS-Koordinate mit Nenner 0";
        return std::nullopt;
    }
    GpsPosition p{*la, *lo, std::nullopt};
    // The stored numbers carry no sign, so the direction supplies it: 33.5 with "S" becomes -33.5.
    // A missing direction leaves the value as it is, where heif_gps() would refuse the position.
    if (text_of(data, 1, "GPSInfo").value_or("") == "S") p.lat = -p.lat;
    if (text_of(data, 3, "GPSInfo").value_or("") == "W") p.lon = -p.lon;
    if (const Exiv2::Exifdatum* alt = find_tag(data, 6, "GPSInfo")) {
        if (auto r = tag_rational(*alt)) {
            // Tested before the division below. A bad altitude gives up the whole position here,
            // whereas heif_gps() keeps the coordinates and leaves out the altitude.
            if (r->second == 0) {
                error = "GPS-Höhe mit Nenner 0";
                return std::nullopt;
            }
            p.alt = static_cast<double>(r->first) / static_cast<double>(r->second);
            const Exiv2::Exifdatum* ref = find_tag(data, 5, "GPSInfo");
            // Reference 1 means below sea level: 5205/10 gives 520.5, and with reference 1 it
            // becomes -520.5. The count is checked first because the tag may be present but empty.
            if (ref && ref->count() > 0 && ref->toLong(0) == 1) p.alt = -*p.alt;
        }
    }
    return p;
}

// --- HEIF ---

TimeReading heif_time(const Exiv2::ExifData& data) {
    // A missing tag becomes an empty string, so the parsers below get plain text in every case.
    auto clean = [](std::optional<std::string> t) { return t ? trim(ascii_only(*t)) : std::string(); };
    std::optional<CaptureTime> t;
    for (const auto& ref : kTimeTags)
        if ((t = _parse_datetime_prefix(clean(text_of(data, ref.tag, ref.group))))) break;
    if (!t) return {};
    std::optional<int> off;
    for (const auto& ref : kHeifOffsetTags)
        if ((off = _parse_tz_offset(clean(text_of(data, ref.tag, ref.group))))) break;
    // Same form as the result of jpeg_time(), so read_datetime_with_tz() can pass on either one
    // unchanged.
    return {_to_utc(*t, off), off.has_value(), off};
}

std::optional<GpsPosition> heif_gps(const Exiv2::ExifData& data, const fs::path& path) {
    auto ref_text = [&](uint16_t tag) { return to_lower(trim(text_of(data, tag, "GPSInfo").value_or(""))); };
    const Exiv2::Exifdatum* lat = find_tag(data, 2, "GPSInfo");
    const Exiv2::Exifdatum* lon = find_tag(data, 4, "GPSInfo");
    std::string lat_ref = ref_text(1), lon_ref = ref_text(3);
    // Stricter than jpeg_gps(): both directions must be there too. This check also makes sure that
    // lat_ref[0] and lon_ref[0] below are real characters.
    if (!lat || !lon || lat->count() == 0 || lon->count() == 0 || lat_ref.empty() || lon_ref.empty())
        return std::nullopt;
    auto lat3 = tag_rationals3(*lat), lon3 = tag_rationals3(*lon);
    // Values that are not three rationals and values that cannot be converted end the same way, as
    // a debug message and no position.
    auto la = lat3 ? _dms_to_degrees(*lat3) : std::nullopt;
    auto lo = lon3 ? _dms_to_degrees(*lon3) : std::nullopt;
    if (!la || !lo) {
        log()->debug("HEIF GPS-Parse fehlgeschlagen ({}): {}", path.string(), "ungültige Koordinaten");
        return std::nullopt;
    }
    // The directions are already trimmed and lower-cased and only their first letter counts, so
    // "S" and "South" both turn 33.5 into -33.5.
    GpsPosition p{lat_ref[0] == 's' ? -*la : *la, lon_ref[0] == 'w' ? -*lo : *lo, std::nullopt};
    if (const Exiv2::Exifdatum* alt = find_tag(data, 6, "GPSInfo")) {
        auto r = tag_rational(*alt);
        if (r && r->second != 0) {
            p.alt = static_cast<double>(r->first) / static_cast<double>(r->second);
            const Exiv2::Exifdatum* ref = find_tag(data, 5, "GPSInfo");
            if (ref && ref->count() > 0 && ref->toLong(0) == 1) p.alt = -*p.alt;
        }
    }
    return p;
}

// --- exiftool ---

std::optional<std::string> json_text(const Json& obj, const char* key) {
    // An absent key and a JSON null are the same to callers.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // exiftool writes values that look like numbers without quotes, so a model named 350 arrives
    // as a number; dump() turns it back into the text "350".
    return it->dump();
}

// A number, or nullopt when absent; a value that is no number raises.
std::optional<double> json_number(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    // Numbers may also arrive as strings. Other JSON types are dumped as text, which then fails
    // the parse below and appears in the error message.
    std::string t = it->is_string() ? trim(it->get<std::string>()) : it->dump();
    double v = 0;
    const char* b = t.data();
    // std::from_chars accepts a minus sign but no plus, so "+12.5" is read from its second
    // character.
    if (!t.empty() && t[0] == '+') ++b;
    auto [end, ec] = std::from_chars(b, t.data() + t.size(), v);
    // The whole text has to be used up: "12.5 m" stops at the blank and is refused. isfinite is
    // needed because from_chars also accepts "inf" and "nan".
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || t.empty())
        throw ExifReadError(Msg("geotag.gps_not_numeric", {{"key", key}, {"value", t}}));
    return v;
}

// The first of `keys` whose value parses; its text in `text` when given.
template <size_t N>
std::optional<CaptureTime> first_time(const Json& obj, const char* const (&keys)[N],
                                      std::optional<std::string>* text = nullptr) {
    for (const char* k : keys) {
        if (auto t = json_text(obj, k)) {
            if (auto parsed = _parse_datetime_prefix(*t)) {
                if (text) *text = t;
                return parsed;
            }
        }
    }
    return std::nullopt;
}

// Like first_time(): the order of `keys` is the order of preference, and a value that does not
// parse gives way to the next key.
template <size_t N>
std::optional<int> first_offset(const Json& obj, const char* const (&keys)[N]) {
    for (const char* k : keys)
        if (auto t = json_text(obj, k))
            if (auto off = _parse_tz_offset(*t)) return off;
    return std::nullopt;
}

// An exiftool reading; a GPS value that is no number is kept aside in
// `gps_error`, so the time and camera of such a file stay readable.
struct ToolReading {
    // When gps_error is set, lat, lon and alt in here are all empty; tool_photo() and tool_video()
    // clear them together.
    MetaRecord rec;
    std::optional<std::string> gps_error;
};

// Asks for numeric output, so coordinates come as decimal degrees. Throws ExifToolMissingError
// when there is no exiftool; a request without a usable reply gives an empty object, in which
// every lookup below finds nothing.
Json request(const fs::path& path, const std::vector<std::string>& tags,
             const std::vector<std::string>& options = {}) {
    // Holding the shared pointer keeps the daemon object alive until the reply is in, even if
    // shutdown() empties the registry meanwhile.
    auto daemon = _ensure_daemon();
    return daemon->read_tags_json(path, tags, true, options).value_or(Json::object());
}

// A coordinate whose direction is kept apart (EXIF-style tags inside some
// video containers) gets its sign here; signed values stay as they are.
std::optional<double> apply_ref(std::optional<double> v, const std::optional<std::string>& ref, char negative) {
    // Only positive values are turned: 8.5 with "S" becomes -8.5, while -8.5 with "S" stays -8.5
    // and is not flipped back to north.
    if (v && *v > 0 && ref && !ref->empty() && std::toupper(static_cast<unsigned char>(trim(*ref)[0])) == negative)
        return -*v;
    return v;
}

ToolReading tool_photo(const fs::path& path) {
    Json j = request(path, {"DateTimeOriginal", "CreateDate", "ModifyDate", "OffsetTimeOriginal", "OffsetTime",
                            "OffsetTimeDigitized", "GPSLatitude", "GPSLongitude", "GPSAltitude", "Make", "Model"});
    ToolReading r;
    static const char* const time_keys[] = {"DateTimeOriginal", "CreateDate", "ModifyDate"};
    static const char* const offset_keys[] = {"OffsetTimeOriginal", "OffsetTime", "OffsetTimeDigitized"};
    auto t = first_time(j, time_keys);
    // Set even when no date was found, so a record may carry a zone without a time;
    // read_datetime_with_tz() checks the time first.
    r.rec.tz_minutes = first_offset(j, offset_keys);
    if (t) r.rec.datetime = _to_utc(*t, r.rec.tz_minutes);
    try {
        r.rec.lat = json_number(j, "GPSLatitude");
        r.rec.lon = json_number(j, "GPSLongitude");
        r.rec.alt = json_number(j, "GPSAltitude");
    } catch (const ExifReadError& e) {
        // The failure may come after latitude was already stored. Clearing all three keeps half a
        // position from getting out.
        r.rec.lat = r.rec.lon = r.rec.alt = std::nullopt;
        r.gps_error = e.what();
    }
    r.rec.camera = _camera_label(json_text(j, "Make"), json_text(j, "Model"));
    return r;
}

ToolReading tool_video(const fs::path& path) {
    // Without composite tags ("-e"), GPSLatitude and friends are the stored
    // full-precision values (the XMP tags written with the position), not
    // the ones exiftool derives from the 4-decimal QuickTime coordinates;
    // videos that carry only those coordinates are read from GPSCoordinates.
    // DateTimeOriginal is where containers other than QuickTime keep the
    // capture time: Matroska (in UTC, "...Z"), AVI (the IDIT chunk, camera
    // clock) and AVCHD's M2TS (the H.264 stream's MDPM data, with the
    // camera's zone).
    Json j = request(path,
                     {"MediaCreateDate", "CreateDate", "TrackCreateDate", "QuickTime:CreateDate", "DateTimeOriginal",
                      "OffsetTimeOriginal", "OffsetTime", "GPSLatitude", "GPSLatitudeRef", "GPSLongitude",
                      "GPSLongitudeRef", "GPSAltitude", "GPSAltitudeRef", "GPSCoordinates", "Make", "Model"},
                     {"-e"});
    ToolReading r;
    static const char* const time_keys[] = {"MediaCreateDate", "CreateDate", "TrackCreateDate", "DateTimeOriginal"};
    static const char* const offset_keys[] = {"OffsetTimeOriginal", "OffsetTime"};
    // Video times are taken as stored: most phones and action cameras store UTC.
    std::optional<std::string> text;
    // `text` keeps the string the time came from, for the zone check below. first_time() fills it
    // whenever it returns a time, so it may be dereferenced once `t` is set.
    auto t = first_time(j, time_keys, &text);
    r.rec.tz_minutes = first_offset(j, offset_keys);
    // A zone written into the date itself counts like an offset tag.
    if (t && !r.rec.tz_minutes) r.rec.tz_minutes = _zone_of_datetime(*text);
    if (t) r.rec.datetime = _to_utc(*t, r.rec.tz_minutes);
    try {
        r.rec.lat = apply_ref(json_number(j, "GPSLatitude"), json_text(j, "GPSLatitudeRef"), 'S');
        r.rec.lon = apply_ref(json_number(j, "GPSLongitude"), json_text(j, "GPSLongitudeRef"), 'W');
        r.rec.alt = json_number(j, "GPSAltitude");
        auto alt_ref = json_text(j, "GPSAltitudeRef");
        // As with the coordinates, only a positive altitude is turned: 12.5 with reference "1"
        // becomes -12.5, an altitude already negative stays.
        if (r.rec.alt && *r.rec.alt > 0 && alt_ref && trim(*alt_ref) == "1") r.rec.alt = -*r.rec.alt;
    } catch (const ExifReadError& e) {
        r.rec.lat = r.rec.lon = r.rec.alt = std::nullopt;
        r.gps_error = e.what();
    }
    // Also reached after a GPS error, since that cleared both values. GPSCoordinates holds
    // everything in one string, split at blanks: "48.1 11.5 520" gives latitude, longitude and
    // altitude, already signed.
    if (!r.rec.lat || !r.rec.lon) {
        if (auto coords = json_text(j, "GPSCoordinates")) {
            std::istringstream parts(*coords);
            std::vector<std::string> p;
            for (std::string s; parts >> s;) p.push_back(s);
            if (p.size() >= 2) {
                // Parses as strictly as json_number() but returns nullopt instead of throwing, as
                // this is only a fallback. `s` is never empty, because the stream extraction
                // yields non-empty words.
                auto num = [](const std::string& s) -> std::optional<double> {
                    double v = 0;
                    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
                    auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
                    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
                    return v;
                };
                auto la = num(p[0]), lo = num(p[1]);
                auto al = p.size() >= 3 ? num(p[2]) : std::nullopt;
                // Two parts are enough, but a third one must be a number as well: "48.1 11.5 x" is
                // refused as a whole.
                if (la && lo && (p.size() < 3 || al)) {
                    // The earlier error concerned the separate tags. Left in place, it would make
                    // tool_position() throw away the coordinates found here.
                    r.gps_error.reset();
                    r.rec.lat = la;
                    r.rec.lon = lo;
                    // Without a third part, an altitude read from GPSAltitude stays.
                    if (al) r.rec.alt = al;
                }
            }
        }
    }
    r.rec.camera = _camera_label(json_text(j, "Make"), json_text(j, "Model"));
    return r;
}

// The exiftool reading fitting the kind; nullopt when exiftool is missing.
std::optional<ToolReading> tool_reading(const fs::path& path, bool video) {
    // Only a missing exiftool is turned into nullopt. Other failures, such as a daemon that cannot
    // start, go on to the caller.
    try {
        return video ? tool_video(path) : tool_photo(path);
    } catch (const ExifToolMissingError&) {
        return std::nullopt;
    }
}

// Applied last by read_gps(), so that a position _gps_is_meaningful() rejects looks to callers
// like no position.
std::optional<GpsPosition> meaningful(std::optional<GpsPosition> p) {
    if (p && _gps_is_meaningful(p->lat, p->lon)) return p;
    return std::nullopt;
}

// A GPS tag that cannot be read spoils the position, nothing else: the
// capture time and the camera of such a file stay usable.
void log_unusable_gps(const fs::path& path, const std::string& why) {
    log()->warn("GPS-Daten unbrauchbar, Position ignoriert ({}): {}", path.string(), why);
}

std::optional<GpsPosition> tool_position(const ToolReading& r, const fs::path& path) {
    // An error counts before the values and is logged here, once per position asked for.
    if (r.gps_error) {
        log_unusable_gps(path, *r.gps_error);
        return std::nullopt;
    }
    // Both coordinates are required, the altitude is not: a latitude alone gives no position.
    if (!r.rec.lat || !r.rec.lon) return std::nullopt;
    return GpsPosition{*r.rec.lat, *r.rec.lon, r.rec.alt};
}

struct InProcessParts {
    InProcessExif exif;
    std::optional<std::string> gps_error;
};

// nullopt means that no EXIF block could be loaded. A block without usable tags gives a result
// with empty members instead. The GPS error is handed back unlogged, so a caller that wants only
// the time or the camera raises no warning about it.
std::optional<InProcessParts> in_process(const fs::path& path) {
    auto block = load_file_exif(path);
    if (!block) return std::nullopt;
    InProcessParts r;
    r.exif.time = jpeg_time(block->data);
    r.exif.gps = jpeg_gps(block->data, r.gps_error);
    r.exif.camera = camera_of(block->data);
    return r;
}

}  // namespace

// ------------------------------------------------------------------ in process

std::optional<InProcessExif> _read_exif_in_process(const fs::path& path) {
    auto r = in_process(path);
    if (!r) return std::nullopt;
    // The position is already empty in this case; the warning tells why, while time and camera are
    // still returned.
    if (r->gps_error) log_unusable_gps(path, *r->gps_error);
    return r->exif;
}

std::optional<InProcessExif> _read_heif_in_process(const fs::path& path) {
    try {
        auto bytes = read_heif_exif(path);
        if (!bytes) return std::nullopt;
        auto block = decode_exif_block(*bytes);
        if (!block) return std::nullopt;
        InProcessExif r;
        // Time and position have a try block each, so an exception in one leaves the other and the
        // camera readable. The outer block catches failures in loading and decoding, after which
        // callers can fall back to exiftool.
        try {
            r.time = heif_time(block->data);
        } catch (const std::exception& e) {
            log()->debug("HEIF Datetime-Parse fehlgeschlagen ({}): {}", path.string(), e.what());
        }
        try {
            r.gps = heif_gps(block->data, path);
        } catch (const std::exception& e) {
            log()->debug("HEIF GPS-Parse fehlgeschlagen ({}): {}", path.string(), e.what());
        }
        r.camera = camera_of(block->data);
        return r;
    } catch (const std::exception& e) {
        log()->debug("HEIF EXIF-Read fehlgeschlagen ({}): {}", path.string(), e.what());
        return std::nullopt;
    }
}

// ------------------------------------------------------------------ exiftool

MetaRecord _exiftool_read_meta(const fs::path& path) {
    // Calls tool_photo() directly, so ExifToolMissingError reaches the caller here, where
    // tool_reading() would give nullopt.
    ToolReading r = tool_photo(path);
    if (r.gps_error) log_unusable_gps(path, *r.gps_error);
    return r.rec;
}

MetaRecord _exiftool_read_video_meta(const fs::path& path) {
    // As in _exiftool_read_meta(), a missing exiftool throws, and a GPS error leaves the record
    // without a position but with its time and camera.
    ToolReading r = tool_video(path);
    if (r.gps_error) log_unusable_gps(path, *r.gps_error);
    return r.rec;
}

// ------------------------------------------------------------------ routing

std::optional<CaptureTime> read_datetime(const fs::path& path) { return read_datetime_with_tz(path).time; }

TimeReading read_datetime_with_tz(const fs::path& path) {
    try {
        auto from_tool = [&](bool video) -> TimeReading {
            auto r = tool_reading(path, video);
            // A zone without a time is of no use, so such a reading is returned as entirely empty.
            if (!r || !r->rec.datetime) return {};
            return {r->rec.datetime, r->rec.tz_minutes.has_value(), r->rec.tz_minutes};
        };
        switch (kind_of(path)) {
            case Kind::jpeg_tiff: {
                // exiftool is not asked for JPEG and TIFF: without a readable block the time is
                // simply unknown.
                auto r = in_process(path);
                return r ? r->exif.time : TimeReading{};
            }
            case Kind::heif: {
                auto r = _read_heif_in_process(path);
                // The block inside the file comes first and saves a request to the daemon;
                // exiftool is asked only when it yields no time.
                if (r && r->time.time) return r->time;
                return from_tool(false);
            }
            case Kind::raw:
                return from_tool(false);
            case Kind::video:
                return from_tool(true);
            case Kind::other: {
                auto r = in_process(path);
                // For unknown kinds the time is passed on without its zone, from either source:
                // the flag is false even when an offset was found.
                if (r && r->exif.time.time) return {r->exif.time.time, false};
                auto t = from_tool(false);
                return {t.time, false};
            }
        }
    } catch (const std::exception& e) {
        log()->debug("Aufnahmezeit nicht lesbar ({}): {}", path.string(), e.what());
    }
    return {};
}

std::optional<GpsPosition> read_gps(const fs::path& path) {
    switch (kind_of(path)) {
        case Kind::jpeg_tiff: {
            auto r = in_process(path);
            if (!r) return std::nullopt;
            if (r->gps_error) log_unusable_gps(path, *r->gps_error);
            return meaningful(r->exif.gps);
        }
        case Kind::heif: {
            auto r = _read_heif_in_process(path);
            // A position found in the file settles the matter: if meaningful() rejects it,
            // exiftool is not asked for another.
            if (r && r->gps) return meaningful(r->gps);
            auto t = tool_reading(path, false);
            return t ? meaningful(tool_position(*t, path)) : std::nullopt;
        }
        case Kind::raw:
        case Kind::video: {
            // Both kinds share this branch, so the kind is looked up again to choose between the
            // photo and the video tags.
            auto t = tool_reading(path, kind_of(path) == Kind::video);
            return t ? meaningful(tool_position(*t, path)) : std::nullopt;
        }
        case Kind::other:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> read_camera(const fs::path& path) {
    try {
        switch (kind_of(path)) {
            case Kind::jpeg_tiff:
            case Kind::other: {
                auto r = in_process(path);
                return r ? r->exif.camera : std::nullopt;
            }
            case Kind::heif: {
                // The reverse of the order for time and position: exiftool first. Its reading is
                // final even when it names no camera; the block in the file is used only when
                // exiftool is missing.
                if (auto t = tool_reading(path, false)) return t->rec.camera;
                // Without exiftool the HEIF's own EXIF block still names the camera.
                auto r = _read_heif_in_process(path);
                return r ? r->camera : std::nullopt;
            }
            case Kind::raw:
            case Kind::video: {
                auto t = tool_reading(path, kind_of(path) == Kind::video);
                return t ? t->rec.camera : std::nullopt;
            }
        }
    } catch (const std::exception& e) {
        log()->debug("Kamera nicht lesbar ({}): {}", path.string(), e.what());
    }
    return std::nullopt;
}

}  // namespace lt::exif
