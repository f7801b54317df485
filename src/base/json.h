#pragma once
// JSON values used across the system. Member order is kept everywhere, so
// documents read, patched and written again keep the order they had.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace lt {
using Json = nlohmann::ordered_json;

// Nesting allowed in a bridge call's arguments (the argument list counts as
// one level). Copying, writing and comparing a value recurse once per level,
// so a value nested thousands of levels deep would run a thread out of stack.
inline constexpr int kMaxBridgeDepth = 128;

struct JsonTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses `text`, refusing it with JsonTooDeep ("JSON zu tief verschachtelt (mehr
// als N Ebenen)") as soon as it nests deeper than `max_depth`; other faults
// throw nlohmann's parse_error as Json::parse does.
Json parse_json_within(std::string_view text, int max_depth = kMaxBridgeDepth);
}  // namespace lt
