/*
 * Turns the numbers in a FIT file into names, scales and value kinds. Constant tables hold the
 * known messages and fields; profile_field reaches the field rows through arrays indexed by field
 * number, while message_name searches its table in sequence. Numbers without an entry get a
 * generated "unknown_<number>" name. The names are handed out as views, so both the tables and the
 * generated strings stay in place until the program ends. The lookups build their static data on
 * first use, and only the growing map of unknown message names needs a lock.
 */
#include "platform/fit/profile.h"

#include <array>
#include <map>
#include <mutex>
#include <string>

namespace lt::platform::fit {
namespace {

// Short forms for the last column of the field tables. A row reads number, name, scale, offset,
// kind, and the decoder computes raw / scale - offset: the altitude row (5, 500) turns raw 2600
// into 520 - 500 = 20.
constexpr ValueKind N = ValueKind::number;
constexpr ValueKind E = ValueKind::enumeration;
constexpr ValueKind T = ValueKind::date_time;

// Fields of the `record` message (global 20), from the FIT profile.
constexpr ProfileField kRecordFields[] = {
    {0, "position_lat", 1, 0, N},
    {1, "position_long", 1, 0, N},
    {2, "altitude", 5, 500, N},
    {3, "heart_rate", 1, 0, N},
    {4, "cadence", 1, 0, N},
    {5, "distance", 100, 0, N},
    {6, "speed", 1000, 0, N},
    {7, "power", 1, 0, N},
    {8, "compressed_speed_distance", 1, 0, N},
    {9, "grade", 100, 0, N},
    {10, "resistance", 1, 0, N},
    {11, "time_from_course", 1000, 0, N},
    {12, "cycle_length", 100, 0, N},
    {13, "temperature", 1, 0, N},
    {17, "speed_1s", 16, 0, N},
    {18, "cycles", 1, 0, N},
    {19, "total_cycles", 1, 0, N},
    {28, "compressed_accumulated_power", 1, 0, N},
    {29, "accumulated_power", 1, 0, N},
    {30, "left_right_balance", 1, 0, N},
    {31, "gps_accuracy", 1, 0, N},
    {32, "vertical_speed", 1000, 0, N},
    {33, "calories", 1, 0, N},
    {39, "vertical_oscillation", 10, 0, N},
    {40, "stance_time_percent", 100, 0, N},
    {41, "stance_time", 10, 0, N},
    {42, "activity_type", 1, 0, E},
    {43, "left_torque_effectiveness", 2, 0, N},
    {44, "right_torque_effectiveness", 2, 0, N},
    {45, "left_pedal_smoothness", 2, 0, N},
    {46, "right_pedal_smoothness", 2, 0, N},
    {47, "combined_pedal_smoothness", 2, 0, N},
    {48, "time128", 128, 0, N},
    {49, "stroke_type", 1, 0, E},
    {50, "zone", 1, 0, N},
    {51, "ball_speed", 100, 0, N},
    {52, "cadence256", 256, 0, N},
    {53, "fractional_cadence", 128, 0, N},
    {54, "total_hemoglobin_conc", 100, 0, N},
    {55, "total_hemoglobin_conc_min", 100, 0, N},
    {56, "total_hemoglobin_conc_max", 100, 0, N},
    {57, "saturated_hemoglobin_percent", 10, 0, N},
    {58, "saturated_hemoglobin_percent_min", 10, 0, N},
    {59, "saturated_hemoglobin_percent_max", 10, 0, N},
    {62, "device_index", 1, 0, N},
    {67, "left_pco", 1, 0, N},
    {68, "right_pco", 1, 0, N},
    {69, "left_power_phase", 0.7111111, 0, N},
    {70, "left_power_phase_peak", 0.7111111, 0, N},
    {71, "right_power_phase", 0.7111111, 0, N},
    {72, "right_power_phase_peak", 0.7111111, 0, N},
    {73, "enhanced_speed", 1000, 0, N},
    {78, "enhanced_altitude", 5, 500, N},
    {81, "battery_soc", 2, 0, N},
    {82, "motor_power", 1, 0, N},
    {83, "vertical_ratio", 100, 0, N},
    {84, "stance_time_balance", 100, 0, N},
    {85, "step_length", 10, 0, N},
    {87, "cycle_length16", 100, 0, N},
    {91, "absolute_pressure", 1, 0, N},
    {92, "depth", 1000, 0, N},
    {93, "next_stop_depth", 1000, 0, N},
    {94, "next_stop_time", 1, 0, N},
    {95, "time_to_surface", 1, 0, N},
    {96, "ndl_time", 1, 0, N},
    {97, "cns_load", 1, 0, N},
    {98, "n2_load", 1, 0, N},
    {99, "respiration_rate", 1, 0, N},
    {108, "enhanced_respiration_rate", 100, 0, N},
    {114, "grit", 1, 0, N},
    {115, "flow", 1, 0, N},
    {116, "current_stress", 100, 0, N},
    {117, "ebike_travel_range", 1, 0, N},
    {118, "ebike_battery_level", 1, 0, N},
    {119, "ebike_assist_mode", 1, 0, N},
    {120, "ebike_assist_level_percent", 1, 0, N},
    {123, "air_time_remaining", 1, 0, N},
    {124, "pressure_sac", 100, 0, N},
    {125, "volume_sac", 100, 0, N},
    {126, "rmv", 100, 0, N},
    {127, "ascent_rate", 1000, 0, N},
    {129, "po2", 100, 0, N},
    {139, "core_temperature", 100, 0, N},
};

// Fields every message may carry under the same number.
constexpr ProfileField kCommonFields[] = {
    {250, "part_index", 1, 0, N},
    {253, "timestamp", 1, 0, T},
    {254, "message_index", 1, 0, N},
};

struct MessageName {
    uint16_t global;
    std::string_view name;
};

// Searched from the front, so the order does not affect the result as long as each number appears
// once. Gaps are fine: 11 has no row and is named "unknown_11".
constexpr MessageName kMessages[] = {
    {0, "file_id"},          {1, "capabilities"},       {2, "device_settings"},
    {3, "user_profile"},     {4, "hrm_profile"},        {5, "sdm_profile"},
    {6, "bike_profile"},     {7, "zones_target"},       {8, "hr_zone"},
    {9, "power_zone"},       {10, "met_zone"},          {12, "sport"},
    {15, "goal"},            {18, "session"},           {19, "lap"},
    {20, "record"},          {21, "event"},             {23, "device_info"},
    {26, "workout"},         {27, "workout_step"},      {28, "schedule"},
    {30, "weight_scale"},    {31, "course"},            {32, "course_point"},
    {33, "totals"},          {34, "activity"},          {35, "software"},
    {37, "file_capabilities"}, {38, "mesg_capabilities"}, {39, "field_capabilities"},
    {49, "file_creator"},    {51, "blood_pressure"},    {53, "speed_zone"},
    {55, "monitoring"},      {72, "training_file"},     {78, "hrv"},
    {101, "length"},         {103, "monitoring_info"},  {105, "pad"},
    {106, "slave_device"},   {127, "connectivity"},     {128, "weather_conditions"},
    {129, "weather_alert"},  {131, "cadence_zone"},     {132, "hr"},
    {142, "segment_lap"},    {145, "memo_glob"},        {148, "segment_id"},
    {149, "segment_leaderboard_entry"}, {150, "segment_point"}, {151, "segment_file"},
    {158, "workout_session"}, {159, "watchface_settings"}, {160, "gps_metadata"},
    {161, "camera_event"},   {162, "timestamp_correlation"}, {164, "gyroscope_data"},
    {165, "accelerometer_data"}, {167, "three_d_sensor_calibration"}, {169, "video_frame"},
    {174, "obdii_data"},     {177, "nmea_sentence"},    {178, "aviation_attitude"},
    {184, "video"},          {185, "video_title"},      {186, "video_description"},
    {187, "video_clip"},     {188, "ohr_settings"},     {206, "field_description"},
    {207, "developer_data_id"}, {208, "magnetometer_data"}, {209, "barometer_data"},
    {210, "one_d_sensor_calibration"}, {216, "time_in_zone"}, {225, "set"},
    {227, "stress_level"},   {258, "dive_settings"},    {259, "dive_gas"},
    {262, "dive_alarm"},     {264, "exercise_title"},   {268, "dive_summary"},
    {285, "jump"},           {317, "climb_pro"},
};

using FieldIndex = std::array<const ProfileField*, 256>;

// Builds a direct lookup from field number to table row. The entries point into the constant
// tables, which outlive the index. Record rows are written after the common ones and would replace
// them on an equal number; at present the two sets do not overlap, since record numbers end at 139
// and the common ones start at 250.
FieldIndex make_index(bool with_record) {
    // The empty braces set all 256 entries to null, which is how an unknown field number is
    // reported.
    FieldIndex index{};
    for (const auto& f : kCommonFields) index[f.number] = &f;
    if (with_record)
        for (const auto& f : kRecordFields) index[f.number] = &f;
    return index;
}

}  // namespace

// An eight-bit number cannot leave the 256 entries, so no range check is needed. Outside `record`
// only the shared fields are known: number 253 gives the timestamp row for any message, but number
// 2 is altitude in a record and null in a lap. For null, the decoder keeps scale 1 and offset 0,
// so the raw value passes through.
const ProfileField* profile_field(uint16_t global, uint8_t number) {
    // Both indexes are built once, on the first call, and only read afterwards. C++ makes the
    // initialization of such local statics thread-safe, so concurrent decoders can share them
    // without a lock.
    static const FieldIndex record = make_index(true);
    static const FieldIndex common = make_index(false);
    return global == MESG_RECORD ? record[number] : common[number];
}

// Returns a view into a static array that holds a name for each possible number. Nothing changes
// the array after it is built, so the views stay valid and reading needs no lock.
std::string_view unknown_field_name(uint8_t number) {
    static const std::array<std::string, 256> names = [] {
        std::array<std::string, 256> n;
        for (int i = 0; i < 256; ++i) n[static_cast<size_t>(i)] = "unknown_" + std::to_string(i);
        return n;
    }();
    return names[number];
}

// A linear search is enough here, because the decoder calls this once per definition message and
// not for each data message.
std::string_view message_name(uint16_t global) {
    for (const auto& m : kMessages)
        if (m.global == global) return m.name;
    // Names of unknown messages live as long as the program, like the others.
    static std::mutex mu;
    // A std::map never moves its entries when it grows, and views returned earlier depend on that.
    // In a container that relocates its strings, a short name stored inside the string object
    // would leave those views dangling.
    static std::map<uint16_t, std::string> unknown;
    // Covers both the search and the insertion, since another thread may be adding a name. The
    // returned view can be read after the lock is released, because entries are never changed or
    // removed.
    std::lock_guard lock(mu);
    // Leaves an existing entry untouched, so asking again for 300 returns the same "unknown_300"
    // string and the map grows by at most one entry per distinct number.
    auto [it, inserted] = unknown.try_emplace(global, "unknown_" + std::to_string(global));
    return it->second;
}

}  // namespace lt::platform::fit
