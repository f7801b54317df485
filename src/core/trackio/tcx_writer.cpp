/*
 * Writes the track as one TCX activity with one lap, in three steps: collect the points that have
 * a position, give each of them a time, then print them. The activity id and the lap start both
 * repeat the time of the first kept point.
 */
#include "core/trackio/tcx_writer.h"

namespace lt::trackio {
namespace {

constexpr int64_t kFallbackStartUs = int64_t{1577836800} * 1'000'000;  // 2020-01-01T00:00:00Z

}  // namespace

std::string to_tcx_string(const std::vector<ExportPoint>& points, const std::optional<std::string>&) {
    // Points into the caller's vector, with times and filled running parallel to it by index.
    std::vector<const ExportPoint*> kept;
    std::vector<std::optional<int64_t>> times;
    bool any_time = false;
    for (const auto& p : points) {
        if (!p.lat || !p.lon) continue;
        kept.push_back(&p);
        times.push_back(export_time_us(p.time));
        any_time = any_time || times.back().has_value();
    }
    std::vector<int64_t> filled(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        // Without any usable time the points are spaced one second apart from the fallback start.
        if (!any_time) filled[i] = kFallbackStartUs + static_cast<int64_t>(i) * 1'000'000;
        else if (times[i]) filled[i] = *times[i];
        else filled[i] = i == 0 ? kFallbackStartUs : filled[i - 1] + 1'000'000;
    }
    // Without a kept point the fallback start still gives a valid id.
    const std::string id = format_export_time(filled.empty() ? kFallbackStartUs : filled.front());
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<TrainingCenterDatabase xmlns=\"http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2\">\n"
        "<Activities><Activity Sport=\"Other\">\n"
        "<Id>" + id + "</Id>\n"
        "<Lap StartTime=\"" + id + "\"><Track>\n";
    for (size_t i = 0; i < kept.size(); ++i) {
        const ExportPoint& p = *kept[i];
        out += "<Trackpoint><Time>" + format_export_time(filled[i]) + "</Time><Position><LatitudeDegrees>" +
               fixed(*p.lat, 7) + "</LatitudeDegrees><LongitudeDegrees>" + fixed(*p.lon, 7) +
               "</LongitudeDegrees></Position>";
        if (p.ele) out += "<AltitudeMeters>" + fixed(*p.ele, 2) + "</AltitudeMeters>";
        out += "</Trackpoint>\n";
    }
    out += "</Track></Lap></Activity></Activities>\n</TrainingCenterDatabase>\n";
    return out;
}

}  // namespace lt::trackio
