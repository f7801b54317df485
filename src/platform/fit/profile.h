#pragma once
// The parts of the FIT profile the decoder names fields from: the message
// names and the field table of the `record` message, plus the fields every
// message shares (timestamp, message_index, part_index).
#include <cstdint>
#include <string_view>

#include "platform/fit/fit.h"

namespace lt::platform::fit {

struct ProfileField {
    uint8_t number;
    std::string_view name;
    double scale;   // value = raw / scale - offset
    double offset;
    ValueKind kind;  // number, enumeration or date_time
};

// The profile's field `number` of message `global`, or nullptr when the
// profile table here does not know it.
const ProfileField* profile_field(uint16_t global, uint8_t number);

// "unknown_<number>", for fields the table does not know.
std::string_view unknown_field_name(uint8_t number);

}  // namespace lt::platform::fit
