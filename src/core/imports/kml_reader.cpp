#include "core/imports/kml_reader.h"

#include <algorithm>
#include <vector>

#include "core/imports/xml_input.h"
#include "base/number_text.h"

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
                throw TrackImportError(Msg("track.coordinate_not_number", {{"what", what}, {"value", value}, {"line", std::to_string(line_of(c, text))}}));
            PointRow p{*lat, *lon, std::nullopt, std::nullopt};
            if (parts.size() >= 3) p.ele = parse_double(parts[2]);
            if (index < times.size()) p.time_us = times[index];
            out.points.push_back(p);
        }
    });
}

// One "lon,lat[,alt]" entry of a coordinates element; entries with fewer
// than two parts or a position that is not a number are skipped.
void add_coordinate(std::string_view entry, ImportedTrack& out) {
    const size_t c1 = entry.find(',');
    if (c1 == std::string_view::npos) return;
    const size_t c2 = entry.find(',', c1 + 1);
    const auto lon = parse_double(entry.substr(0, c1));
    const auto lat = parse_double(entry.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    if (!lon || !lat) return;
    PointRow p{*lat, *lon, std::nullopt, std::nullopt};
    if (c2 != std::string_view::npos) {
        std::string_view rest = entry.substr(c2 + 1);
        p.ele = parse_double(rest.substr(0, rest.find(',')));
    }
    out.points.push_back(p);
}

// Every coordinates element (lines, points, polygons alike), without time.
// The text is scanned where it lies: a long line is one text of megabytes.
void read_coordinates(const pugi::xml_document& doc, ImportedTrack& out) {
    for_each_element(doc, [&](const pugi::xml_node& e) {
        if (lower_local_name(e) != "coordinates") return;
        std::string carry;  // an entry split between two text nodes
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
            std::string_view text = c.value();
            // Room for a long line at once: growing the list step by step
            // copies it over and over. (An entry takes at least 16
            // characters.) Doubling keeps many short elements linear.
            const size_t need = out.points.size() + text.size() / 16;
            if (need > out.points.capacity()) out.points.reserve(std::max(need, 2 * out.points.capacity()));
            size_t i = 0;
            while (i < text.size()) {
                size_t j = i;
                while (j < text.size() && !is_space(text[j])) ++j;
                if (j > i || !carry.empty()) {
                    if (j == text.size() && c.next_sibling()) {
                        carry.append(text.substr(i, j - i));
                        break;
                    }
                    if (carry.empty()) {
                        add_coordinate(text.substr(i, j - i), out);
                    } else {
                        carry.append(text.substr(i, j - i));
                        add_coordinate(carry, out);
                        carry.clear();
                    }
                }
                i = j;
                while (i < text.size() && is_space(text[i])) ++i;
            }
        }
        if (!carry.empty()) add_coordinate(carry, out);
    });
}

}  // namespace

ImportedTrack parse_kml_text(std::string text, const std::string& what) {
    pugi::xml_document doc;
    load_xml_inplace(doc, text, what);
    ImportedTrack out;
    read_timed_tracks(doc, text, what, out);
    if (out.points.empty()) read_coordinates(doc, out);
    return out;
}

ImportedTrack read_kml(const std::filesystem::path& path) { return parse_kml_text(read_text_lossy(path)); }

}  // namespace lt::imports
