#pragma once
// The catalogue of texts the user reads: errors, progress and results. Each
// message has an id, its German text (the program's own language, kept word
// for word) and its English form; `{name}` marks an inserted value.
//
// To add a message: add {"area.what", "German {name}", "English {name}"} to
// the table of its area (messages_<area>.cpp; ids lower case, area first),
// then raise it as  throw SomeError(Msg("area.what", {{"name", value}}))  or
// print it with Msg(...).text(lang). Both texts must name the same values.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lt {

enum class Lang { de, en };

struct Msg;

// An inserted value: plain text (the same in both languages), a text per
// language (numbers in their local form) or a whole message of its own (the
// reason a wrapping message gives).
class MsgValue {
public:
    MsgValue(std::string text) : de_(text), en_(std::move(text)) {}  // NOLINT: implicit on purpose
    MsgValue(const char* text) : MsgValue(std::string(text)) {}      // NOLINT
    MsgValue(std::string_view text) : MsgValue(std::string(text)) {} // NOLINT
    MsgValue(const Msg& nested);                                     // NOLINT
    static MsgValue forms(std::string de, std::string en);

    std::string text(Lang lang) const;
    // Set for a nested message.
    const Msg* nested() const { return nested_.get(); }
    // True when both languages read the same (no nested message).
    bool same_in_both() const { return !nested_ && de_ == en_; }

private:
    MsgValue() = default;
    std::string de_, en_;
    std::shared_ptr<const Msg> nested_;
};

using MsgArgs = std::vector<std::pair<std::string, MsgValue>>;

// One message to show: its id and inserted values.
struct Msg {
    std::string id;
    MsgArgs args;

    explicit Msg(std::string id_, MsgArgs args_ = {}) : id(std::move(id_)), args(std::move(args_)) {}
    // The text in `lang`; an id missing from the catalogue reads as the id.
    std::string text(Lang lang) const;
    std::string de() const { return text(Lang::de); }
};

struct MessageEntry {
    const char* id;
    const char* de;
    const char* en;
};

// Every message of the catalogue, area by area.
const std::vector<MessageEntry>& message_catalogue();
// The entry of `id`, or nullptr.
const MessageEntry* find_message(std::string_view id);

// `pattern` with every `{name}` replaced by its value in `lang`; unknown
// names stay as they are, "{{" and "}}" stand for single braces.
std::string fill_message(std::string_view pattern, const MsgArgs& args, Lang lang);

// The message whose German text reads `german`, with the inserted values
// taken from it (the most specific text wins); none when no text matches.
// For texts that arrive as finished German text, such as progress reports.
std::optional<Msg> match_message(std::string_view german);

// "de" (and any "de_…", "de-…") is German, everything else English.
Lang lang_of_code(std::string_view code);
// The language of a POSIX locale name such as "de_DE.UTF-8"; "C", "POSIX"
// and empty names are English.
Lang lang_of_locale(std::string_view locale);
// The command line's language: the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty decides.
Lang cli_language();
// "de" or "en".
const char* lang_code(Lang lang);

}  // namespace lt
