// The sensor channel registry and the sidecar file that carries every
// channel of a converted track beside its GPX file.
#include <algorithm>
#include <set>

#include "core/gpx/gpx.h"
#include "base/text.h"

namespace lt::gpx {
namespace {

struct Channel {
    std::string_view key;
    std::string_view label;
    std::string_view unit;
    std::string_view fit_field;  // empty: no FIT field
    std::string_view label_en;
};

// Row order is the order channels are shown in.
constexpr Channel kRegistry[] = {
    {"hr", "Herzfrequenz", "bpm", "heart_rate", "Heart rate"},
    {"cadence", "Trittfrequenz", "rpm", "cadence", "Cadence"},
    {"temperature", "Temperatur", "°C", "temperature", "Temperature"},
    {"power", "Leistung", "W", "power", "Power"},
    {"respiration", "Atemfrequenz", "1/min", "respiration_rate", "Respiration"},
    {"core_temp", "Körpertemp.", "°C", "core_temperature", "Core temp."},
    {"battery_soc", "Akku", "%", "battery_soc", "Battery"},
    {"assist", "Unterstützung", "%", "assist", "Assist"},
    {"motor_power", "Motor-Leistung", "W", "", "Motor power"},
};

struct ExtensionName {
    std::string_view element;  // lower-case local name
    std::string_view key;
};

// Names are matched exactly, so they must stay lower-case and without a namespace prefix. Several
// elements may share one key: hr and heartrate both give "hr".
constexpr ExtensionName kGpxExtensions[] = {
    {"hr", "hr"},       {"heartrate", "hr"},  {"cad", "cadence"},         {"cadence", "cadence"},
    {"atemp", "temperature"}, {"power", "power"}, {"powerinwatts", "power"},
};

// Returns a pointer into the static table, which stays valid for the whole run, or nullptr for a
// key without a row.
const Channel* find_channel(std::string_view key) {
    for (const auto& c : kRegistry)
        if (c.key == key) return &c;
    return nullptr;
}

}  // namespace

// The set is built on the first call and then shared by reference, so later calls cost nothing.
const std::set<std::string>& fit_skip_fields() {
    static const std::set<std::string> kSkip = {
        "timestamp",        "position_lat",  "position_long",   "altitude",
        "enhanced_altitude", "distance",     "speed",           "enhanced_speed",
        "grade",            "cycles",        "total_cycles",    "gps_accuracy",
        "accumulated_power", "fractional_cadence", "left_right_balance",
        "compressed_speed_distance"};
    return kSkip;
}

// "heart_rate" becomes "hr", while a field without a row keeps its own name as its key and so
// still yields a channel. Rows with no FIT field are passed over, so they can't match an empty
// name.
std::string channel_for_fit_field(const std::string& field) {
    for (const auto& c : kRegistry)
        if (!c.fit_field.empty() && c.fit_field == field) return std::string(c.key);
    return field;
}

// Unlike the FIT lookup, an unknown element gives nullopt instead of its own name. The returned
// view points at a string literal and doesn't depend on the argument's lifetime.
std::optional<std::string_view> channel_for_gpx_extension(std::string_view lower_local_name) {
    for (const auto& e : kGpxExtensions)
        if (e.element == lower_local_name) return e.key;
    return std::nullopt;
}

// A key outside the registry serves as its own label, with an empty unit. Every language but
// English gets the German label.
std::pair<std::string, std::string> field_meta(const std::string& key, Lang lang) {
    if (const Channel* c = find_channel(key))
        return {std::string(lang == Lang::en ? c->label_en : c->label), std::string(c->unit)};
    return {key, ""};
}

std::vector<FieldInfo> describe_fields(const std::vector<std::string>& keys) {
    // The set drops duplicate keys. Registry rows are taken out as they are emitted, leaving just
    // the unregistered keys for the last loop: zeta, power, abc, hr comes out as hr, power, abc,
    // zeta.
    std::set<std::string> present(keys.begin(), keys.end());
    std::vector<FieldInfo> out;
    for (const auto& c : kRegistry) {
        auto it = present.find(std::string(c.key));
        if (it == present.end()) continue;
        out.push_back({std::string(c.key), std::string(c.label), std::string(c.unit)});
        present.erase(it);
    }
    // std::set iterates in ascending byte order.
    for (const auto& k : present) out.push_back({k, k, ""});
    return out;
}

std::filesystem::path sensor_sidecar_path(const std::filesystem::path& gpx_path) {
    std::string s = gpx_path.string();
    // The length test comes first because size() - 4 would wrap on a shorter path. Case is
    // ignored: ride.GPX gives ride.sensors.json, but ride.xml keeps its ending and gives
    // ride.xml.sensors.json.
    if (s.size() >= 4 && to_lower(s.substr(s.size() - 4)) == ".gpx") s.resize(s.size() - 4);
    return std::filesystem::path(s + ".sensors.json");
}

Json to_json(const FieldInfo& f) {
    return Json{{"key", f.key}, {"label", f.label}, {"unit", f.unit}};
}

Json to_json(const BBox& b) {
    return Json{{"min_lat", b.min_lat}, {"max_lat", b.max_lat}, {"min_lon", b.min_lon},
                {"max_lon", b.max_lon}};
}

}  // namespace lt::gpx
