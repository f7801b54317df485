#include "core/trackio/csv_writer.h"

namespace lt::trackio {

std::string to_csv_string(const std::vector<ExportPoint>& points) {
    // No field can hold a comma, a quote or a line break, so none is quoted.
    std::string out = "index,lat,lon,ele,time\r\n";
    size_t index = 0;
    for (const auto& p : points) {
        if (!p.lat || !p.lon) continue;
        out += std::to_string(index++) + "," + fixed(*p.lat, 7) + "," + fixed(*p.lon, 7) + "," +
               (p.ele ? fixed(*p.ele, 2) : "") + "," + export_time(p.time).value_or("") + "\r\n";
    }
    return out;
}

}  // namespace lt::trackio
