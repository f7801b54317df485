#include "core/imports/import_writer.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <set>

#include "core/gpx/gpx.h"
#include "core/util/json.h"
#include "core/util/number_text.h"
#include "core/util/text.h"

namespace lt::imports {
namespace {

// Shortest fixed-notation text that reads back as the same double (GPX
// coordinates are decimals, never in exponent form).
void put_fixed(std::string& out, double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Text for an XML text node: markup characters escaped, characters XML
// does not allow dropped, invalid UTF-8 replaced.
std::string xml_text(const std::string& s) {
    std::string out;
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

void put_time(std::string& out, int64_t us) {
    std::string t = gpx::format_iso_time_utc(us);
    t.resize(t.size() - 6);  // "+00:00"
    out += t;
    out += 'Z';
}

}  // namespace

std::string import_gpx_text(const std::vector<PointRow>& points, const std::string& name) {
    std::string out;
    out.reserve(points.size() * 110 + 400);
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
    }
    out += "    </trkseg>\n  </trk>\n</gpx>\n";
    return out;
}

void write_gpx(const std::vector<PointRow>& points, const std::filesystem::path& out, const std::string& name) {
    const std::string text = import_gpx_text(points, name);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    if (!f) throw TrackImportError("GPX-Datei kann nicht geschrieben werden: " + out.string());
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) throw TrackImportError("Schreibfehler: " + out.string());
}

std::string sidecar_text(const SensorColumns& sensors) {
    std::vector<std::string> keys;
    for (const auto& [key, values] : sensors.columns()) keys.push_back(key);
    Json fields = Json::array();
    for (const auto& f : gpx::describe_fields(keys)) fields.push_back(gpx::to_json(f));
    std::string out = "{\"fields\": ";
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
            else out += repr_double(values[i]);
        }
        out += ']';
    }
    out += "}}";
    return out;
}

std::optional<std::filesystem::path> write_sidecar(const SensorColumns& sensors, const std::filesystem::path& gpx_path) {
    if (sensors.empty()) return std::nullopt;
    const std::filesystem::path side = gpx::sensor_sidecar_path(gpx_path);
    write_file_atomic(side, sidecar_text(sensors));
    return side;
}


}  // namespace lt::imports
