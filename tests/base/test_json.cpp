// Parsing text from outside with a bound on nesting.
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

using lt::Json;

namespace {

// The innermost 1 is a scalar and adds no level, so the bracket count alone is the depth:
// nested_lists(2) gives "[[1]]", which needs a bound of 2.
std::string nested_lists(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// Builds the same depth through member values: nested_objects(2) gives {"x":{"x":1}}.
std::string nested_objects(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"x\":";
    return s + "1" + std::string(levels, '}');
}

}  // namespace

TEST(ParseJsonWithin, RefusesNestingBeyondTheBoundBeforeBuildingIt) {
    struct Case {
        std::string text;
        int bound;
        bool ok;
    } cases[] = {
        {"1", 0, true},
        {"[]", 0, false},
        {nested_lists(128), 128, true},
        {nested_lists(129), 128, false},
        {nested_objects(64), 64, true},
        {nested_objects(65), 64, false},
        {"[" + nested_objects(64) + "]", 64, false},  // the list is a level too
        // Far deeper than any stack would carry if it were built and copied.
        {nested_lists(1'000'000), 128, false},
        {nested_objects(200'000), 128, false},
    };
    for (const auto& c : cases) {
        // The deepest list is 2,000,001 characters long, so a failure prints just the start of the
        // text.
        const std::string head = c.text.substr(0, 20);
        if (c.ok) {
            EXPECT_NO_THROW(lt::parse_json_within(c.text, c.bound)) << head;
            continue;
        }
        // Caught by hand because EXPECT_THROW would check the type alone, while the message must
        // also name the bound that was passed in.
        try {
            lt::parse_json_within(c.text, c.bound);
            ADD_FAILURE() << head << " was accepted";
        } catch (const lt::JsonTooDeep& e) {
            EXPECT_EQ(std::string(e.what()),
                      "JSON zu tief verschachtelt (mehr als " + std::to_string(c.bound) + " Ebenen)");
        }
    }
}

TEST(ParseJsonWithin, ParsesLikeJsonParseOtherwise) {
    Json v = lt::parse_json_within(R"({"b":[1,{"c":null}],"a":"ß"})");
    EXPECT_EQ(v.dump(), R"({"b":[1,{"c":null}],"a":"ß"})");  // member order kept
    // Without a bound argument the default applies. Malformed and empty text must still raise the
    // library's own parse_error, so callers can tell broken input from input that is too deep.
    EXPECT_THROW(lt::parse_json_within("{not json"), Json::parse_error);
    EXPECT_THROW(lt::parse_json_within(""), Json::parse_error);
}
