#pragma once
// Decoder of FIT files (Garmin's Flexible and Interoperable Data Transfer
// format): the messages of a file in order, each with its fields named from
// the FIT profile, scaled, and without invalid values. Only what reading a
// recorded activity needs; no encoding, no component expansion.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lt::platform::fit {

// Malformed or truncated FIT data. The message names the byte offset.
LT_DECLARE_ERROR(FitError);

// Global message number of `record`, the per-sample message of activities.
inline constexpr uint16_t MESG_RECORD = 20;

// Seconds between the FIT epoch (1989-12-31T00:00:00Z) and the Unix epoch.
inline constexpr int64_t FIT_EPOCH_UNIX_S = 631065600;

enum class ValueKind : uint8_t {
    number,       // a plain measured value, scale and offset applied
    enumeration,  // a code from a profile enumeration (no measurement)
    date_time,    // seconds since the FIT epoch, UTC
    text,         // a string field
    array,        // several values of one field (or raw bytes)
};

struct Field {
    std::string_view name;  // profile name, or "unknown_<number>"; valid for the decoder's lifetime
    uint8_t number = 0;
    ValueKind kind = ValueKind::number;
    double value = 0.0;          // number, enumeration, date_time
    std::string text;            // text
    std::vector<double> values;  // array (invalid elements left out)
};

// One data message. Fields whose value is the base type's invalid marker
// are not listed.
struct Message {
    uint16_t global = 0;
    std::string_view name;  // "record", "session", ... or "unknown_<number>"
    std::vector<Field> fields;
    // Byte offset of the message in the file (for messages about it).
    size_t offset = 0;

    const Field* find(std::string_view field_name) const;
};

struct DecodeReport {
    size_t messages = 0;  // data messages decoded
    bool crc_ok = true;   // false when a header or file checksum did not match (or was missing)
    std::vector<std::string> warnings;  // German, one line each
    // Why decoding ended before the end of the data (German, naming the byte
    // offset): a cut-off file, a damaged message. Empty when all was read.
    std::string defect;
};

// Decodes `bytes` (one FIT file, or several chained ones) and calls
// `on_message` for every data message in file order. The message object is
// reused between calls. Throws FitError when the bytes do not start as a
// FIT file; damage further on ends the decoding with `defect` set, after
// every message before it was delivered. A wrong checksum alone is only
// reported.
DecodeReport decode(std::string_view bytes, const std::function<void(const Message&)>& on_message);

// FIT-16 CRC (CRC-16/ARC) of `bytes`, continuing from `crc`.
uint16_t crc16(std::string_view bytes, uint16_t crc = 0);

// The name of a global message number ("record", "unknown_300").
std::string_view message_name(uint16_t global);

}  // namespace lt::platform::fit
