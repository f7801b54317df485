/*
 * Writes the track as GPX text with a single segment, one trkpt for each point that has both
 * latitude and longitude. Elevation and time are left out where they are missing, and the sensor
 * values of a point pass through a helper that returns an empty string when it has nothing to
 * write.
 */
#include "core/trackio/gpx_writer.h"

#include <cstdio>

namespace lt::trackio {
namespace {

// printf's "%g": six significant digits (72.0 -> 72, 1.2e6 -> 1.2e+06).
std::string general(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Works from the inside out, so that a wrapper is written only around existing content: with power
// alone, TrackPointExtension is missing but the extensions element is there. Keys other than hr,
// cadence, temperature and power are dropped.
std::string extensions(const std::map<std::string, double>& extra) {
    if (extra.empty()) return "";
    static const std::pair<const char*, const char*> kTpx[] = {{"hr", "hr"}, {"cadence", "cad"}, {"temperature", "atemp"}};
    std::string tpx;
    // Pairs the key in the map with the element name in the Garmin schema.
    for (const auto& [key, element] : kTpx) {
        auto it = extra.find(key);
        if (it == extra.end()) continue;
        tpx += std::string("<gpxtpx:") + element + ">" + general(it->second) + "</gpxtpx:" + element + ">";
    }
    std::string out;
    if (!tpx.empty()) out += "<gpxtpx:TrackPointExtension>" + tpx + "</gpxtpx:TrackPointExtension>";
    // Power goes without prefix, in the GPX namespace itself, the way
    // common readers look for it.
    if (auto it = extra.find("power"); it != extra.end()) out += "<power>" + general(it->second) + "</power>";
    return out.empty() ? "" : "<extensions>" + out + "</extensions>";
}

}  // namespace

std::string to_gpx_string(const std::vector<ExportPoint>& points, const std::optional<std::string>& name) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"Lumotrek Studio\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
        "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\" "
        "xmlns:gpxpx=\"http://www.garmin.com/xmlschemas/PowerExtension/v1\">\n";
    out += "<trk><name>" + xml_escape(name_or_default(name)) + "</name><trkseg>\n";
    for (const auto& p : points) {
        if (!p.lat || !p.lon) continue;
        out += "<trkpt lat=\"" + fixed(*p.lat, 7) + "\" lon=\"" + fixed(*p.lon, 7) + "\">";
        // The GPX schema fixes the order of these children: ele, then time, with extensions last.
        if (p.ele) out += "<ele>" + fixed(*p.ele, 2) + "</ele>";
        if (auto t = export_time(p.time)) out += "<time>" + *t + "</time>";
        out += extensions(p.extra);
        out += "</trkpt>\n";
    }
    out += "</trkseg></trk></gpx>\n";
    return out;
}

}  // namespace lt::trackio
