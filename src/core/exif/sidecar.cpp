/*
 * Writes GPS positions and capture times into XMP sidecars by handing argument lists to a
 * long-lived exiftool process. The writers call check_sidecar_writable first, build their tag
 * assignments and pass them to run_sidecar_write, which adds the options and path common to all,
 * sends the request and turns anything but a clear success into ExifWriteError. Checking first
 * lets the error name the cause, such as a read-only folder, instead of quoting exiftool. No state
 * is kept here between calls: what a sidecar already holds is looked up in the file.
 */
#include "core/exif/sidecar.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <system_error>

#include "base/logger.h"
#include "base/text.h"
#include "base/xml_check.h"
#include "core/exif/exiftool.h"
#include "core/exif/write.h"

namespace fs = std::filesystem;

namespace lt::exif {

namespace {

auto log() { return logger::get_logger("lumotrek.exif"); }

// Sidecars are small; anything this large is some other file under the name.
constexpr std::uintmax_t kMaxSidecarBytes = 16u << 20;
constexpr size_t kMessageChars = 300;

std::string name_of(const fs::path& p) { return p.filename().string(); }

// Rounds down to whole seconds and prints UTC in exiftool's date form. Flooring goes backwards
// before 1970 too: half a second before the epoch becomes 1969:12:31 23:59:59Z.
std::string gps_datetime(Instant t) {
    const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%SZ", &tm);
    return buf;
}

// One write request on the "write" daemon. exiftool reports a sidecar it
// made as "created" and one it merged into as "updated"; either is success.
void run_sidecar_write(const char* what, const fs::path& sidecar, std::vector<std::string> args) {
    // Without this option exiftool would leave a copy of the old sidecar beside the new one, with
    // _original added to its name.
    args.insert(args.begin(), "-overwrite_original");
    // An absolute path does not depend on the daemon's working directory, and it starts with a
    // slash, so a file name beginning with a dash is not taken for an option.
    args.push_back(fs::absolute(sidecar).string());
    std::string shown;
    for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
    log()->info("{} args={}", what, shown);
    const auto daemon = _ensure_write_daemon();
    const ExifToolDaemon::Reply r = daemon->_send(args);
    const std::string low = to_lower(r.out);
    // Success needs a complete reply that nowhere says error and reports one file written. A reply
    // of "0 image files updated" and "1 image files unchanged" therefore counts as a failure.
    const bool ok = r.complete && low.find("error") == std::string::npos &&
                    (low.find("1 image files updated") != std::string::npos ||
                     low.find("1 image files created") != std::string::npos);
    std::string message = trim(r.complete ? r.out : r.failure);
    // On failure the error stream goes ahead of the normal output, so that the reason is still
    // there after the cut to kMessageChars.
    if (!ok) {
        const std::string err = trim(utf8_replace_invalid(r.err));
        if (!err.empty()) message = message.empty() ? err : err + "\n" + message;
    }
    log()->info("{} Ergebnis: ok={} msg={}", what, ok, message.substr(0, kMessageChars));
    if (!ok) throw ExifWriteError(Msg("geotag.exiftool_failed_sidecar", {{"sidecar", name_of(sidecar)}, {"message", message.substr(0, kMessageChars)}}));
}

}  // namespace

// The suffix is added to the full name, not put in place of the extension, so IMG_0001.CR2 and
// IMG_0001.JPG do not share a sidecar.
fs::path sidecar_path(const fs::path& file) {
    fs::path p = file;
    p += ".xmp";
    return p;
}

bool _looks_like_xmp(const std::string& file_text) {
    const std::string_view bom = "\xEF\xBB\xBF";
    const std::string text = file_text.rfind(bom, 0) == 0 ? file_text.substr(bom.size()) : file_text;
    // Once the text is known to be well formed, a plain scan is enough to step over the prolog and
    // pick out the name of the root element.
    if (find_xml_fault(text)) return false;
    size_t i = 0;
    // Past the prolog: processing instructions (the xpacket header),
    // comments and white space; a document type is no XMP packet.
    for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (text.compare(i, 2, "<?") == 0) {
            const size_t end = text.find("?>", i);
            if (end == std::string::npos) return false;
            i = end + 2;
        } else if (text.compare(i, 4, "<!--") == 0) {
            const size_t end = text.find("-->", i);
            if (end == std::string::npos) return false;
            i = end + 3;
        } else {
            break;
        }
    }
    // A document type gets this far too, but its name is then read as !DOCTYPE, which matches
    // neither accepted root.
    if (i >= text.size() || text[i] != '<') return false;
    size_t end = i + 1;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '>' &&
           text[end] != '/')
        ++end;
    const std::string root = text.substr(i + 1, end - i - 1);
    // The prefix is the document's own choice, so the part after the colon decides: x:xmpmeta
    // gives xmpmeta, rdf:RDF gives RDF, and a name without a prefix is taken whole.
    const size_t colon = root.find(':');
    const std::string local = colon == std::string::npos ? root : root.substr(colon + 1);
    return local == "xmpmeta" || local == "RDF";
}

void check_sidecar_writable(const fs::path& file) {
    const fs::path sidecar = sidecar_path(file);
    // Made absolute first because a bare file name has an empty parent path, which access() would
    // reject.
    const fs::path folder = fs::absolute(sidecar).parent_path();
    // exiftool writes a new sidecar, or the replacement of an old one, as a
    // new file in the folder: without the right to make one nothing is
    // written at all.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw ExifWriteError(Msg("geotag.sidecar_folder_readonly", {{"sidecar", name_of(sidecar)}}));
    std::error_code ec;
    const fs::file_status st = fs::status(sidecar, ec);
    if (ec || !fs::exists(st)) return;
    if (!fs::is_regular_file(st)) throw ExifWriteError(Msg("geotag.sidecar_not_file", {{"sidecar", name_of(sidecar)}}));
    if (::access(sidecar.c_str(), W_OK) != 0)
        throw ExifWriteError(Msg("geotag.sidecar_readonly", {{"sidecar", name_of(sidecar)}}));
    // The size is looked at before the content, so a huge file is refused without being loaded;
    // one of exactly 16 MiB is still read.
    const auto size = fs::file_size(sidecar, ec);
    const std::string text = !ec && size <= kMaxSidecarBytes ? read_file(sidecar) : std::string();
    if (ec || size > kMaxSidecarBytes || !_looks_like_xmp(text))
        throw ExifWriteError(Msg("geotag.sidecar_not_xmp", {{"sidecar", name_of(sidecar)}}));
}

std::vector<std::string> _build_sidecar_gps_args(double lat, double lon, std::optional<double> alt,
                                                 std::optional<Instant> timestamp_utc) {
    // Numeric assignments (#=): the values are taken as numbers, not as the
    // printed forms ("Above Sea Level") that plain assignments parse.
    std::vector<std::string> a = {"-XMP-exif:GPS*=", "-XMP-exif:GPSLatitude#=" + _float_text(lat),
                                  "-XMP-exif:GPSLongitude#=" + _float_text(lon)};
    if (alt) {
        // XMP splits the altitude into a magnitude and a reference: -12.5 becomes 12.5 with
        // reference 1, while 0 counts as above sea level and gets reference 0.
        a.push_back("-XMP-exif:GPSAltitude#=" + _float_text(std::fabs(*alt)));
        a.push_back(std::string("-XMP-exif:GPSAltitudeRef#=") + (*alt >= 0 ? "0" : "1"));
    }
    if (timestamp_utc) a.push_back("-XMP-exif:GPSDateTime=" + gps_datetime(*timestamp_utc));
    return a;
}

void write_gps_sidecar(const fs::path& file, double lat, double lon, std::optional<double> alt,
                       std::optional<Instant> timestamp_utc) {
    check_sidecar_writable(file);
    run_sidecar_write("write_gps_sidecar", sidecar_path(file), _build_sidecar_gps_args(lat, lon, alt, timestamp_utc));
}

void set_sidecar_datetime(const fs::path& file, Instant dt) {
    check_sidecar_writable(file);
    // The offset is joined to the date because an XMP date carries its zone in the same value,
    // where EXIF has a separate tag for it.
    const auto [date, offset] = _local_exif_time(dt);
    run_sidecar_write("set_sidecar_datetime", sidecar_path(file), {"-XMP-exif:DateTimeOriginal=" + date + offset});
}

void shift_sidecar_datetime(const fs::path& file, double seconds) {
    // Under the default rounding mode 0.5 gives 0 and 1.5 gives 2. A shift of 0 returns before the
    // writability check, so it raises nothing even in a read-only folder.
    const long long s = std::llrint(seconds);
    if (s == 0) return;
    check_sidecar_writable(file);
    const fs::path sidecar = sidecar_path(file);
    // The duration is the bare magnitude; the sign is added below, as += or -= for the sidecar's
    // own time and as a leading minus for -globalTimeShift.
    const std::string duration = _shift_duration(s < 0 ? -s : s);
    bool own_time = false;
    std::error_code ec;
    if (fs::exists(sidecar, ec)) {
        const auto daemon = _ensure_write_daemon();
        const auto tags = daemon->read_tags_json(sidecar, {"XMP-exif:DateTimeOriginal"}, false);
        own_time = tags && tags->contains("DateTimeOriginal");
    }
    // Shifting the sidecar's own time makes repeated shifts add up: 60 seconds twice gives 120.
    // Starting from the file's time again would lose the first shift.
    if (own_time) {
        run_sidecar_write("shift_sidecar_datetime", sidecar,
                          {std::string("-XMP-exif:DateTimeOriginal") + (s >= 0 ? "+=" : "-=") + duration});
        return;
    }
    // The sidecar has no capture time yet: the file's own, shifted on the
    // way in.
    run_sidecar_write("shift_sidecar_datetime", sidecar,
                      {"-globalTimeShift", (s >= 0 ? "" : "-") + duration, "-tagsFromFile",
                       fs::absolute(file).string(), "-XMP-exif:DateTimeOriginal<DateTimeOriginal"});
}

}  // namespace lt::exif
