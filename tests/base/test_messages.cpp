/*
 * Checks the message catalogue and what is built on it: filling in values, choosing a language,
 * errors that carry an id, the JSON form and the way back from a German text to its id. A Msg
 * holds an id and its arguments, and the text is made only when a language is asked for, so most
 * tests build one Msg and compare its German and English texts. Two tests guard the catalogue as a
 * whole: one walks its entries, the other scans the program's sources for ids it does not have.
 */
#include "base/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/message_json.h"

using namespace lt;

namespace {

// Collects the placeholder names of a text, so "{line}: {reason}" gives line and reason. A set is
// used because the two languages may place or repeat the names differently. The local string copy
// has to live as long as the iterators, which point into it.
std::set<std::string> names_in(std::string_view text) {
    std::set<std::string> out;
    static const std::regex name(R"(\{(\w+)\})");
    std::string s(text);
    for (std::sregex_iterator it(s.begin(), s.end(), name), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// An error type for the tests below, raised with a Msg as well as with plain text and caught as
// Error.
LT_DECLARE_ERROR(SampleError);

}  // namespace

TEST(Messages, EveryIdHasBothTextsWithTheSameValues) {
    std::set<std::string> ids;
    for (const MessageEntry& e : message_catalogue()) {
        SCOPED_TRACE(e.id);
        EXPECT_TRUE(ids.insert(e.id).second) << "id twice";
        // At least one dot is required and the first part has letters only: "frame.disk_full"
        // fits, "frame" alone does not.
        EXPECT_TRUE(std::regex_match(e.id, std::regex(R"([a-z]+(\.[a-z0-9_]+)+)"))) << "id form";
        // These two stop the test at once, because the checks after them read through the
        // pointers.
        ASSERT_NE(e.de, nullptr);
        ASSERT_NE(e.en, nullptr);
        EXPECT_STRNE(e.de, "");
        EXPECT_STRNE(e.en, "");
        // A name present in one language only would leave its value out of the other text, or a
        // bare placeholder in it.
        EXPECT_EQ(names_in(e.de), names_in(e.en));
        // Compares addresses: the lookup has to return the catalogue's own entry, not a copy.
        EXPECT_EQ(find_message(e.id), &e);
    }
    EXPECT_EQ(find_message("no.such_message"), nullptr);
}

// The German texts are the program's own and must read word for word as
// they always did; a sample with their values filled in.
TEST(Messages, GermanTextsReadAsBefore) {
    struct Case {
        const char* id;
        MsgArgs args;
        const char* de;
    };
    const std::vector<Case> cases = {
        {"frame.unknown_method", {{"method", "foo"}}, "Unbekannte Methode: foo"},
        {"frame.unknown_error", {}, "unbekannter Fehler"},
        {"frame.disk_full", {{"path", "/x/a.json"}},
         "Der Datenträger ist voll: /x/a.json konnte nicht geschrieben werden."},
        {"frame.cancelled_by_user", {}, "Vom User abgebrochen"},
        {"frame.job_done", {}, "Fertig."},
        {"track.gpx_not_xml", {{"line", "3"}, {"reason", "x"}}, "GPX-Datei ist kein gültiges XML (Zeile 3): x"},
        {"track.not_xml_encoding", {{"format", "KML"}}, "KML-Datei ist kein gültiges XML: fehlerhafte Zeichenkodierung"},
        {"track.no_points", {}, "Keine Track-Punkte in der Datei gefunden."},
        {"render.no_token_offline", {}, "Kein Mapbox-Token gesetzt — verwende den Offline-Stil."},
        {"cli.no_track_given", {}, "keine Track-Datei angegeben"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // An unknown id yields itself as text, so this check tells a missing entry apart from a
        // changed wording.
        ASSERT_NE(find_message(c.id), nullptr);
        EXPECT_EQ(Msg(c.id, c.args).text(Lang::de), c.de);
    }
}

TEST(Messages, ValuesLandInBothLanguages) {
    // The reason is a plain string and therefore reads the same in both languages, even within the
    // English sentence.
    Msg m("track.gpx_not_xml", {{"line", "12"}, {"reason", "Tag nicht geschlossen"}});
    EXPECT_EQ(m.text(Lang::de), "GPX-Datei ist kein gültiges XML (Zeile 12): Tag nicht geschlossen");
    EXPECT_EQ(m.text(Lang::en), "GPX file is not valid XML (line 12): Tag nicht geschlossen");

    // A nested message and a value with a form per language follow the
    // language of the whole.
    Msg outer("track.gpx_not_xml", {{"line", MsgValue::forms("1.234", "1,234")},
                                    {"reason", Msg("frame.unknown_method", {{"method", "m"}})}});
    EXPECT_EQ(outer.text(Lang::de), "GPX-Datei ist kein gültiges XML (Zeile 1.234): Unbekannte Methode: m");
    EXPECT_EQ(outer.text(Lang::en), "GPX file is not valid XML (line 1,234): Unknown method: m");
}

TEST(Messages, FillingLeavesUnknownNamesAndBracesAlone) {
    struct Case {
        const char* pattern;
        const char* out;
    };
    // The value of b looks like a placeholder itself, which shows whether filling runs over its
    // own output. Doubled braces stand for single ones, so "{{a}}" becomes "{a}" and not "1",
    // while a name without an argument, like {c}, stays as written.
    const MsgArgs args = {{"a", "1"}, {"b", "{a}"}};
    for (const Case& c : std::vector<Case>{{"{a}-{b}", "1-{a}"},  // a value is not filled again
                                           {"{c} {a}", "{c} 1"},
                                           {"{{a}} {a}", "{a} 1"},
                                           {"open { brace", "open { brace"},
                                           {"", ""}}) {
        EXPECT_EQ(fill_message(c.pattern, args, Lang::de), c.out) << c.pattern;
    }
    // An id without an entry falls back to the id itself instead of failing.
    EXPECT_EQ(Msg("no.such_message").text(Lang::en), "no.such_message");
}

TEST(Messages, ErrorsRaisedByIdKeepTheGermanWhat) {
    try {
        throw SampleError(Msg("frame.unknown_method", {{"method", "x"}}));
    } catch (const Error& e) {
        // what() takes no language and stays German; text() and message_of() give the translation
        // of the same error.
        EXPECT_STREQ(e.what(), "Unbekannte Methode: x");
        EXPECT_EQ(e.message_id(), "frame.unknown_method");
        EXPECT_EQ(e.text(Lang::en), "Unknown method: x");
        EXPECT_EQ(message_of(e, Lang::en), "Unknown method: x");
        Json out = Json::object();
        // Adds the id and its arguments to an existing object, so the receiver can produce the
        // text in its own language.
        add_message_id(out, e);
        EXPECT_EQ(out["error_id"], "frame.unknown_method");
        EXPECT_EQ(out["error_args"], Json({{"method", "x"}}));
    }
    // A plain text keeps working, without an id.
    try {
        throw SampleError("nur Text");
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "nur Text");
        EXPECT_TRUE(e.message_id().empty());
        EXPECT_EQ(e.text(Lang::en), "nur Text");
        Json out = Json::object();
        add_message_id(out, e);
        // For an error without an id the key must be absent, not present and empty.
        EXPECT_FALSE(out.contains("error_id"));
    }
}

TEST(Messages, ArgsSurviveTheBridgeForm) {
    // Uses both special kinds of argument at once: a value with a form per language travels as an
    // object with "de" and "en", a nested message as an object with its own "id". The way back has
    // to tell them apart, and comparing the texts in both languages shows that neither form was
    // lost.
    Msg m("track.gpx_not_xml",
          {{"line", MsgValue::forms("1,5", "1.5")}, {"reason", Msg("frame.unknown_method", {{"method", "q"}})}});
    Json j = message_json(m);
    EXPECT_EQ(j["args"]["line"], Json({{"de", "1,5"}, {"en", "1.5"}}));
    EXPECT_EQ(j["args"]["reason"]["id"], "frame.unknown_method");
    Msg back = message_from_json(j);
    EXPECT_EQ(back.text(Lang::de), m.text(Lang::de));
    EXPECT_EQ(back.text(Lang::en), m.text(Lang::en));
}

TEST(Messages, GermanTextsAreFoundBackWithTheirValues) {
    // Matching runs the German pattern backwards: "7" becomes line and "kaputt: sehr" becomes
    // reason. The colon inside the reason must not end the value early.
    auto m = match_message("GPX-Datei ist kein gültiges XML (Zeile 7): kaputt: sehr");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, "track.gpx_not_xml");
    EXPECT_EQ(m->text(Lang::en), "GPX file is not valid XML (line 7): kaputt: sehr");
    // The most specific text wins over one with a value in its place.
    auto plain = match_message("KML-Datei ist kein gültiges XML: fehlerhafte Zeichenkodierung");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->id, "track.not_xml_encoding");
    EXPECT_EQ(match_message("Fertig.")->id, "frame.job_done");
    // Text that fits no pattern gives an empty result, so callers have to test it before use.
    EXPECT_FALSE(match_message("ganz etwas anderes"));
}

TEST(Messages, CommandLineLanguageFromTheLocale) {
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        Lang want;
    };
    // The first variable that is set and not empty decides, in the order LC_ALL, LC_MESSAGES,
    // LANG. A "C" in LC_MESSAGES therefore gives English although LANG is German, while two empty
    // strings let de_CH through. The language code must be exactly "de", with nothing after it or
    // a separator such as "_" or "@"; "dek" is another language.
    for (const Case& c : std::vector<Case>{{nullptr, nullptr, "de_DE.UTF-8", Lang::de},
                                           {nullptr, nullptr, "de", Lang::de},
                                           {nullptr, nullptr, "C", Lang::en},
                                           {nullptr, nullptr, "C.UTF-8", Lang::en},
                                           {nullptr, nullptr, "en_US.UTF-8", Lang::en},
                                           {nullptr, nullptr, "dek", Lang::en},
                                           {nullptr, nullptr, nullptr, Lang::en},
                                           {nullptr, "de_AT.UTF-8", "en_GB.UTF-8", Lang::de},
                                           {nullptr, "C", "de_DE.UTF-8", Lang::en},
                                           {"", "", "de_CH.UTF-8", Lang::de},
                                           {"en_US.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", Lang::en},
                                           {"de_DE@euro", nullptr, "C", Lang::de}}) {
        // Null removes the variable and "" sets it empty, two states the cases keep apart. All
        // three are written for every case, so nothing from the previous case or the caller's
        // environment shows through.
        auto set = [](const char* name, const char* v) {
            if (v) ::setenv(name, v, 1);
            else ::unsetenv(name);
        };
        set("LC_ALL", c.lc_all);
        set("LC_MESSAGES", c.lc_messages);
        set("LANG", c.lang);
        EXPECT_EQ(cli_language(), c.want) << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-")
                                          << " " << (c.lang ? c.lang : "-");
    }
}

// Every id the sources raise or print must be in the catalogue: an id that
// is not would reach the user as the bare id.
TEST(Messages, EveryIdUsedInTheSourcesExists) {
    namespace fs = std::filesystem;
    // The raw string needs its own delimiter because the pattern contains a quote right after a
    // parenthesis, which would end a plain one. Only a literal directly after the parenthesis is
    // found: Msg("frame.job_done") counts, an id passed in a variable does not.
    static const std::regex use(R"re(\b(?:Msg|say)\(\s*"([a-z]+\.[a-z0-9_.]+)")re");
    size_t uses = 0;
    // The sources are read when the test runs, so the tree it was built from must still be in
    // place.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(LT_SOURCE_DIR) / "src")) {
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        if (entry.path().filename() == "messages.h") continue;  // its how-to names a made-up id
        std::ifstream in(entry.path());
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        for (std::sregex_iterator it(text.begin(), text.end(), use), end; it != end; ++it) {
            ++uses;
            EXPECT_NE(find_message((*it)[1].str()), nullptr) << entry.path() << ": " << (*it)[1];
        }
    }
    // Without this the test would also pass if the pattern no longer matched any call.
    EXPECT_GT(uses, 0u);
}
