#include "core/imports/kml_reader.h"

#include <vector>

#include "core/imports/xml_input.h"
#include "core/util/number_text.h"

namespace lt::imports {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// gx:Track elements: coordinate i takes time i.
void read_timed_tracks(const pugi::xml_document& doc, std::string_view text, const std::string& what,
                       ImportedTrack& out) {
    for_each_element(doc, [&](const pugi::xml_node& track) {
        if (lower_local_name(track) != "track") return;
        std::vector<std::optional<int64_t>> times;
        for_each_element(track, [&](const pugi::xml_node& e) {
            if (e != track && lower_local_name(e) == "when") times.push_back(_norm_iso(element_text(e)));
        });
        size_t i = 0;
        for (pugi::xml_node c = track.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || lower_local_name(c) != "coord") continue;
            const size_t index = i++;
            const std::string value = element_text(c);
            const auto parts = split_space(value);
            if (parts.size() < 2) continue;
            const auto lon = parse_double(parts[0]);
            const auto lat = parse_double(parts[1]);
            if (!lon || !lat)
                throw TrackImportError(what + ": Koordinate ist keine Zahl: \"" + value + "\" (Zeile " +
                                       std::to_string(line_of(c, text)) + ")");
            PointRow p{*lat, *lon, std::nullopt, std::nullopt};
            if (parts.size() >= 3) p.ele = parse_double(parts[2]);
            if (index < times.size()) p.time_us = times[index];
            out.points.push_back(p);
        }
    });
}

// Every coordinates element (lines, points, polygons alike), without time.
void read_coordinates(const pugi::xml_document& doc, ImportedTrack& out) {
    for_each_element(doc, [&](const pugi::xml_node& e) {
        if (lower_local_name(e) != "coordinates") return;
        const std::string value = element_text(e);
        for (std::string_view entry : split_space(value)) {
            const size_t c1 = entry.find(',');
            if (c1 == std::string_view::npos) continue;
            const size_t c2 = entry.find(',', c1 + 1);
            const auto lon = parse_double(entry.substr(0, c1));
            const auto lat = parse_double(entry.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
            if (!lon || !lat) continue;
            PointRow p{*lat, *lon, std::nullopt, std::nullopt};
            if (c2 != std::string_view::npos) {
                std::string_view rest = entry.substr(c2 + 1);
                p.ele = parse_double(rest.substr(0, rest.find(',')));
            }
            out.points.push_back(p);
        }
    });
}

}  // namespace

ImportedTrack parse_kml_text(std::string_view text, const std::string& what) {
    pugi::xml_document doc;
    load_xml(doc, text, what);
    ImportedTrack out;
    read_timed_tracks(doc, text, what, out);
    if (out.points.empty()) read_coordinates(doc, out);
    return out;
}

ImportedTrack read_kml(const std::filesystem::path& path) { return parse_kml_text(read_text_lossy(path)); }

}  // namespace lt::imports
