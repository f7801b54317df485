// Track points from pugixml elements, the time and channel values both
// readers take from a point, and the document's name and root.
#include "core/gpx/document.h"

#include <cctype>
#include <cstring>

#include "core/gpx/bytes.h"
#include "core/gpx/stats.h"
#include "core/gpx/xml_text.h"

namespace lt::gpx {
namespace {

// pugixml gives only the first text or CDATA child here, and an empty string when there is none,
// so callers need no null check.
std::string_view text_of(const pugi::xml_node& n) { return n.child_value(); }

}  // namespace

std::optional<std::pair<std::string_view, double>> Collector::extension_value(std::string_view qname,
                                                                               std::string_view text) {
    text = trim_view(text);
    if (text.empty()) return std::nullopt;
    std::string_view local = local_name(qname);
    char lower[32];
    // The buffer needs no terminator, so a name of exactly 32 characters still fits; a longer one
    // gives no channel.
    if (local.size() > sizeof lower) return std::nullopt;
    for (size_t i = 0; i < local.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(local[i])));
    auto key = channel_for_gpx_extension(std::string_view(lower, local.size()));
    if (!key) return std::nullopt;
    auto v = to_number(text);
    if (!v) return std::nullopt;
    return std::make_pair(*key, *v);
}

// Text that does not parse leaves both p.time and t as they were, so a point that starts at
// kNoTime stays untimed.
void Collector::set_time(std::string_view text, TrackPoint& p, int64_t& t) {
    if (auto us = parse_iso_time_us(text)) {
        t = *us;
        // The usual "YYYY-MM-DDTHH:MM:SSZ" is already the UTC form but
        // for its zone designator: no need to write the digits anew.
        if (text.size() == 20 && text[0] >= '0' && text[0] <= '9' && text[10] == 'T' && text[19] == 'Z') {
            // 19 characters of date and time plus 6 of offset make 25: "2024-05-01T10:00:00Z"
            // becomes "2024-05-01T10:00:00+00:00".
            std::string& out = p.time.emplace(25, '\0');
            std::memcpy(out.data(), text.data(), 19);
            std::memcpy(out.data() + 19, "+00:00", 6);
        } else {
            p.time = format_iso_time_utc(*us);
        }
    }
}

// Points and times are matched by index, so `more_times` must hold one entry per point of all
// chunks, in the same order. Both arguments come back empty with their storage released, each
// chunk as soon as it is moved, which keeps the memory peak low.
void Collector::append(std::vector<PointChunk>& more, std::vector<int64_t>& more_times) {
    for (auto& c : more) {
        points.insert(points.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
        PointChunk().swap(c);  // `c = {}` would keep the storage
    }
    std::vector<PointChunk>().swap(more);
    times.insert(times.end(), more_times.begin(), more_times.end());
    std::vector<int64_t>().swap(more_times);
}

// Descends to any depth, because channel values often sit inside a wrapper element. Values are
// stored in document order, so when a channel occurs twice the later or deeper one wins.
void Collector::extensions(const pugi::xml_node& parent, TrackPoint& p) {
    for (pugi::xml_node e = parent.first_child(); e; e = e.next_sibling()) {
        if (e.type() != pugi::node_element) continue;
        if (auto kv = extension_value(e.name(), text_of(e))) p.extra[std::string(kv->first)] = kv->second;
        extensions(e, p);
    }
}

void Collector::point(const pugi::xml_node& n) {
    TrackPoint p;
    auto lat = to_number(n.attribute("lat").value());
    auto lon = to_number(n.attribute("lon").value());
    // The node's offset counts from the start of the parsed buffer; `base` shifts it into `whole`,
    // so 50 in a piece starting at 1000 is looked up at 1050. A missing attribute reads as empty
    // text and ends here too.
    if (!lat || !lon)
        throw GpxError(Msg("track.gpx_point_no_coordinates", {{"line", std::to_string(line_of(whole, base + static_cast<size_t>(n.offset_debug())))}}));
    p.lat = *lat;
    p.lon = *lon;
    int64_t t = kNoTime;
    bool seen_ele = false, seen_time = false;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = local_name(c.name());
        if (name == "ele" && !seen_ele) {
            // Set before the number is parsed: the first element counts even when unreadable, and
            // a later one does not replace it.
            seen_ele = true;
            if (auto v = to_number(text_of(c))) p.ele = *v;
        } else if (name == "time" && !seen_time) {
            seen_time = true;
            set_time(text_of(c), p, t);
        } else if (name == "extensions") {
            extensions(c, p);
        }
    }
    add(std::move(p), t);
}

// Track names and the root check on a parsed document (whole or skeleton).
void read_document_info(const pugi::xml_document& doc, std::optional<std::string>& name) {
    pugi::xml_node root = doc.document_element();
    // A document without a root element has an empty name here and is rejected as well.
    if (!is_name(root.name(), "gpx"))
        throw GpxError(Msg("track.gpx_wrong_root", {{"name", root.name()}}));
    for (pugi::xml_node trk = root.first_child(); trk; trk = trk.next_sibling()) {
        if (trk.type() != pugi::node_element || !is_name(trk.name(), "trk")) continue;
        for (pugi::xml_node c = trk.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || !is_name(c.name(), "name")) continue;
            std::string_view t = trim_view(text_of(c));
            if (!t.empty() && !name) name = std::string(t);
            // Only a track's first name element is considered; if it is blank, the search moves on
            // to the next track.
            break;
        }
        if (name) return;
    }
}

// `offset` must count from the start of `buf`, or the reported line is wrong.
[[noreturn]] void throw_xml_error(std::string_view buf, size_t offset, const std::string& reason) {
    throw GpxError(Msg("track.gpx_not_xml", {{"line", std::to_string(line_of(buf, offset))}, {"reason", reason}}));
}

}  // namespace lt::gpx
