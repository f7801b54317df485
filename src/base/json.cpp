#include "base/json.h"
#include "base/messages.h"

#include <string>

namespace lt {

Json parse_json_within(std::string_view text, int max_depth) {
    // The parser calls back before it descends, so the refusal comes before
    // anything deeper is built.
    Json::parser_callback_t guard = [max_depth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= max_depth)
            throw JsonTooDeep(Msg("frame.json_too_deep", {{"depth", std::to_string(max_depth)}}).de());
        return true;
    };
    return Json::parse(text, guard);
}

}  // namespace lt
