/*
 * Turns points into GPX text and sensor columns into JSON text, either as a string or as a file.
 * One emitter per format appends to a chunk buffer, which hands full pieces to a callback; that
 * callback extends a string or writes to a temporary file, so both variants carry the same text. A
 * file replaces its target only on commit, after the emitter's last flush.
 */
#include "core/imports/import_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>

#include "core/gpx/gpx.h"
#include "base/json.h"
#include "base/number_text.h"
#include "base/text.h"

namespace lt::imports {
namespace {

// Shortest fixed-notation text that reads back as the same double (GPX
// coordinates are decimals, never in exponent form).
void put_fixed(std::string& out, double v) {
    // A finite double needs fewer than 330 characters in fixed notation (5e-324 has 324 decimals),
    // so the conversion cannot run out of room.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Text for an XML text node: markup characters escaped, characters XML
// does not allow dropped, invalid UTF-8 replaced.
std::string xml_text(const std::string& s) {
    std::string out;
    // Bytes of multi-byte UTF-8 characters are 0x80 or higher, so they pass all tests unchanged.
    // Quotes are not escaped, which makes the result unfit for attribute values.
    for (char c : utf8_replace_invalid(s)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        else out += c;
    }
    return out;
}

// A sensor value as JSON writes it: the shortest text that reads back the
// same, integers with ".0" (the common case, written without detours).
void put_json_number(std::string& out, double v) {
    // Whole values below 1e15 fit a long long exactly: 120 becomes "120" plus ".0".
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        // The integer conversion loses the sign of negative zero; this restores "-0.0".
        if (v == 0 && std::signbit(v)) out += '-';
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        out += ".0";
        return;
    }
    out += repr_double(v);
}

void put_time(std::string& out, int64_t us) {
    std::string t = gpx::format_iso_time_utc(us);
    t.resize(t.size() - 6);  // "+00:00"
    out += t;
    out += 'Z';
}


// Text handed on in pieces of about a megabyte: a long track's GPX is tens
// of megabytes, and building it whole costs more in fresh memory than in
// formatting.
class ChunkedText {
public:
    explicit ChunkedText(std::function<void(std::string_view)> put) : put_(std::move(put)) { buf_.reserve(kChunk + 4096); }
    std::string& buf() { return buf_; }
    void maybe_flush() {
        if (buf_.size() >= kChunk) flush();
    }
    // The callback must use the view before it returns, because the buffer is cleared next. The
    // destructor does not flush, so an emitter has to end with this call.
    void flush() {
        if (!buf_.empty()) put_(buf_);
        buf_.clear();
    }

private:
    static constexpr size_t kChunk = size_t{1} << 20;
    std::function<void(std::string_view)> put_;
    std::string buf_;
};

// A file written under a temporary name and renamed over the target when
// complete, so nobody ever reads it half-written.
class AtomicFile {
public:
    explicit AtomicFile(const std::filesystem::path& target) : target_(target), tmp_(unique_temp_path(target)) {
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw TrackImportError(Msg("frame.cannot_write", {{"path", target.string()}}));
    }
    // Without a completed commit, be it an exception or a failed rename, the temporary file goes
    // and the target stays untouched.
    ~AtomicFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) {
            std::error_code ec;
            std::filesystem::remove(tmp_, ec);
        }
    }
    void write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            // A short write is continued with the rest; zero counts as failure, since retrying it
            // could loop for ever.
            if (n <= 0) throw TrackImportError(Msg("frame.write_failed", {{"path", target_.string()}}));
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    void commit() {
        const int fd = fd_;
        // Given up before close, so that the destructor cannot close it again. A failing close may
        // report a late write error, hence no rename after it.
        fd_ = -1;
        if (::close(fd) != 0) throw TrackImportError(Msg("frame.write_failed", {{"path", target_.string()}}));
        std::error_code ec;
        std::filesystem::rename(tmp_, target_, ec);
        if (ec) throw TrackImportError(Msg("frame.rename_failed", {{"path", target_.string()}, {"reason", ec.message()}}));
        done_ = true;
    }

private:
    std::filesystem::path target_, tmp_;
    int fd_ = -1;
    bool done_ = false;
};

// Latitude and longitude are written unchecked, so callers must pass finite values; a missing or
// non-finite elevation only leaves out its element.
void emit_gpx(const std::vector<PointRow>& points, const std::string& name, ChunkedText& sink) {
    std::string& out = sink.buf();
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" version=\"1.1\" creator=\"Lumotrek Studio\">\n"
        "  <trk>\n    <name>";
    out += xml_text(name);
    out += "</name>\n    <trkseg>\n";
    for (const auto& p : points) {
        out += "      <trkpt lat=\"";
        put_fixed(out, p.lat);
        out += "\" lon=\"";
        put_fixed(out, p.lon);
        out += "\">";
        if (p.ele && std::isfinite(*p.ele)) {
            out += "<ele>";
            put_fixed(out, *p.ele);
            out += "</ele>";
        }
        if (p.time_us) {
            out += "<time>";
            put_time(out, *p.time_us);
            out += "</time>";
        }
        out += "</trkpt>\n";
        sink.maybe_flush();
    }
    out += "    </trkseg>\n  </trk>\n</gpx>\n";
    sink.flush();
}

// A value's array index is its point's index, so gaps are written as null instead of being
// skipped: 120, NaN, 90 gives [120.0, null, 90.0]. Columns keep their own lengths; finish() evens
// them out beforehand.
void emit_sidecar(const SensorColumns& sensors, ChunkedText& sink) {
    std::vector<std::string> keys;
    for (const auto& [key, values] : sensors.columns()) keys.push_back(key);
    Json fields = Json::array();
    for (const auto& f : gpx::describe_fields(keys)) fields.push_back(gpx::to_json(f));
    std::string& out = sink.buf();
    out += "{\"fields\": ";
    out += fields.dump(-1, ' ', true, Json::error_handler_t::replace);
    out += ", \"values\": {";
    bool first_key = true;
    for (const auto& [key, values] : sensors.columns()) {
        if (!first_key) out += ", ";
        first_key = false;
        out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": [";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out += ", ";
            if (std::isnan(values[i])) out += "null";
            else put_json_number(out, values[i]);
            sink.maybe_flush();
        }
        out += ']';
    }
    out += "}}";
    sink.flush();
}

}  // namespace

std::string import_gpx_text(const std::vector<PointRow>& points, const std::string& name) {
    std::string text;
    ChunkedText sink([&](std::string_view piece) { text += piece; });
    emit_gpx(points, name, sink);
    return text;
}

void write_gpx(const std::vector<PointRow>& points, const std::filesystem::path& out, const std::string& name) {
    // Declared before the sink, whose callback refers to it. Committing before the emitter's final
    // flush would lose the tail.
    AtomicFile file(out);
    ChunkedText sink([&](std::string_view piece) { file.write(piece); });
    emit_gpx(points, name, sink);
    file.commit();
}

std::string sidecar_text(const SensorColumns& sensors) {
    std::string text;
    ChunkedText sink([&](std::string_view piece) { text += piece; });
    emit_sidecar(sensors, sink);
    return text;
}

std::optional<std::filesystem::path> write_sidecar(const SensorColumns& sensors, const std::filesystem::path& gpx_path) {
    // Columns holding only NaN do not count as empty, so finish() must have dropped them. An older
    // sidecar stays in place here; ensure_gpx removes it on nullopt.
    if (sensors.empty()) return std::nullopt;
    const std::filesystem::path side = gpx::sensor_sidecar_path(gpx_path);
    AtomicFile file(side);
    ChunkedText sink([&](std::string_view piece) { file.write(piece); });
    emit_sidecar(sensors, sink);
    file.commit();
    return side;
}

}  // namespace lt::imports
