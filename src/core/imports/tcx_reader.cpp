/*
 * Reads the trackpoint elements that have both latitude and longitude into point rows with
 * matching cells in three sensor columns. An outer walk finds the trackpoints; an inner walk over
 * everything below each one fills local optionals. The row is written only after the inner walk,
 * so the order of the child elements does not matter.
 */
#include "core/imports/tcx_reader.h"

#include "core/imports/xml_input.h"
#include "base/number_text.h"
#include "base/text.h"

namespace lt::imports {

ImportedTrack parse_tcx_bytes(std::string_view bytes) {
    pugi::xml_document doc;
    std::string text;  // the document as UTF-8, for line numbers
    load_xml(doc, bytes, "TCX", text);
    ImportedTrack out;
    const size_t hr = out.sensors.column_of("hr");
    const size_t cadence = out.sensors.column_of("cadence");
    const size_t power = out.sensors.column_of("power");
    for_each_element(doc, [&](const pugi::xml_node& tp) {
        if (lower_local_name(tp) != "trackpoint") return;
        std::optional<double> lat, lon, ele, v_hr, v_cad, v_pow;
        std::optional<int64_t> time;
        for_each_element(tp, [&](const pugi::xml_node& e) {
            const std::string tag = lower_local_name(e);
            const std::string value = trim(e.child_value());
            // A position that is not a number stops the import with its line, whereas an
            // unreadable altitude, time or sensor value merely stays out of the row.
            auto position = [&](const char* label) {
                auto v = parse_double(value);
                if (!v)
                    throw TrackImportError(Msg("track.tcx_not_number", {{"label", label}, {"value", value}, {"line", std::to_string(line_of(e, text))}}));
                return v;
            };
            if (tag == "latitudedegrees") lat = position("Breitengrad");
            else if (tag == "longitudedegrees") lon = position("Längengrad");
            else if (tag == "altitudemeters") ele = parse_double(value);
            else if (tag == "time") time = _norm_iso(value);
            else if (tag == "value") { if (auto v = parse_double(value)) v_hr = v; }
            else if (tag == "cadence") { if (auto v = parse_double(value)) v_cad = v; }
            else if (tag == "watts") { if (auto v = parse_double(value)) v_pow = v; }
        });
        // Trackpoints without a position are pauses.
        if (!lat || !lon) return;
        // Taken before the push, this is the index of the new point, so the sensor cells land on
        // the same row. Skipped trackpoints use up no index.
        const size_t row = out.points.size();
        out.points.push_back({*lat, *lon, ele, time});
        if (v_hr) out.sensors.set(hr, row, *v_hr);
        if (v_cad) out.sensors.set(cadence, row, *v_cad);
        if (v_pow) out.sensors.set(power, row, *v_pow);
    });
    out.sensors.finish(out.points.size());
    return out;
}

ImportedTrack read_tcx(const std::filesystem::path& path) { return parse_tcx_bytes(read_bytes(path)); }

}  // namespace lt::imports
