// Reading a GPX file into track points and statistics.
//
// Every byte is checked first; then the fast scan reads the points, and
// whatever it does not expect or cannot prove well-formed makes the whole
// file be parsed as one document instead, which is also where every XML
// error message comes from, so errors read the same whichever way a file
// went. The statistics
// are the ones every track reader ends with (finish_track).
#include <pugixml.hpp>

#include <cmath>
#include <system_error>

#include "core/gpx/bytes.h"
#include "core/gpx/document.h"
#include "core/gpx/gpx.h"
#include "core/gpx/scanner.h"
#include "core/gpx/stats.h"
#include "core/gpx/xml_text.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/xml_check.h"

namespace lt::gpx {
namespace {

namespace fs = std::filesystem;

// The reliable path: the whole file as one DOM. Raises the XML errors:
// pugixml's, then those of the well-formedness check for what pugixml lets
// through ("&#0;" in a number, "<" in an attribute value, ...).
void parse_whole(std::string_view buf, Collector& col, std::optional<std::string>& name) {
    pugi::xml_document doc;
    pugi::xml_parse_result r =
        doc.load_buffer(buf.data(), buf.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) throw_xml_error(buf, static_cast<size_t>(r.offset), german_reason(r.status));
    if (auto fault = find_xml_fault(buf)) throw_xml_error(buf, fault->offset, fault->reason);
    read_document_info(doc, name);
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node trk = root.first_child(); trk; trk = trk.next_sibling()) {
        if (trk.type() != pugi::node_element || !is_name(trk.name(), "trk")) continue;
        for (pugi::xml_node seg = trk.first_child(); seg; seg = seg.next_sibling()) {
            if (seg.type() != pugi::node_element || !is_name(seg.name(), "trkseg")) continue;
            for (pugi::xml_node pt = seg.first_child(); pt; pt = pt.next_sibling())
                if (pt.type() == pugi::node_element && is_name(pt.name(), "trkpt")) col.point(pt);
        }
    }
}

void merge_sidecar(const fs::path& gpx_path, std::vector<TrackPoint>& points) {
    const fs::path side = sensor_sidecar_path(gpx_path);
    std::error_code ec;
    if (!fs::is_regular_file(side, ec)) return;
    Json doc;
    try {
        doc = Json::parse(read_file(side));
    } catch (const std::exception&) {
        return;  // an unreadable sidecar only loses extra channels
    }
    if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_object()) return;
    for (const auto& [key, list] : doc["values"].items()) {
        if (!list.is_array()) continue;
        const size_t m = std::min(points.size(), list.size());
        for (size_t i = 0; i < m; ++i) {
            const Json& v = list[i];
            if (v.is_number()) {
                const double d = v.get<double>();
                if (std::isfinite(d)) points[i].extra[key] = d;
            }
        }
    }
}

// Leaves out the points without a valid position (and their times);
// returns how many. The sidecar is merged before, as its values belong to
// the points by their index in the file.
size_t drop_invalid_positions(RawTrack& raw) {
    auto& points = raw.points;
    auto& times = raw.times_us;
    const bool timed = times.size() == points.size();
    PositionCheck on_earth;
    size_t kept = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!on_earth.take(points[i].lat, points[i].lon)) continue;
        if (kept != i) {
            points[kept] = std::move(points[i]);
            if (timed) times[kept] = times[i];
        }
        ++kept;
    }
    const size_t dropped = points.size() - kept;
    if (!dropped) return 0;
    points.resize(kept);
    if (timed) times.resize(kept);
    return dropped;
}

}  // namespace

ParsedTrack parse_gpx(const std::filesystem::path& path) {
    RawTrack raw;
    auto& points = raw.points;
    auto& times = raw.times_us;
    {
        FileBytes data;
        read_gpx_bytes(path, data);
        if (data.size() == 0) throw GpxError(Msg("track.gpx_empty", {{"path", path.string()}}));
        std::string_view buf = data.view();
        if (buf.starts_with("\xEF\xBB\xBF")) buf.remove_prefix(3);
        const Prescan pre = prescan(buf);
        if (pre.bad != std::string_view::npos) {
            if (pre.fault == ByteFault::not_utf8)
                throw GpxError(Msg("track.gpx_not_utf8", {{"line", std::to_string(line_of(buf, pre.bad))}}));
            throw_xml_error(buf, pre.bad,
                            pre.fault == ByteFault::control ? "unzulässiges Steuerzeichen" : "unzulässiges Zeichen");
        }

        const size_t expected = pre.point_tags;
        points.reserve(expected);
        times.reserve(expected);
        Collector col{points, times, buf};
        if (!scan_gpx(buf, col, raw.name)) {
            points.clear();
            times.clear();
            raw.name.reset();
            parse_whole(buf, col, raw.name);
        }
    }
    if (points.empty()) throw GpxError(Msg("track.gpx_no_points"));

    merge_sidecar(path, points);
    const size_t dropped = drop_invalid_positions(raw);
    if (dropped && raw.points.empty()) throw GpxError(no_valid_points_message(dropped));
    ParsedTrack track = finish_track(std::move(raw));
    if (dropped) {
        track.warnings.push_back(invalid_points_warning(dropped));
        logger::get_logger("core.gpx")->warn("{}: {}", path.string(), track.warnings.back().message);
    }
    return track;
}

}  // namespace lt::gpx
