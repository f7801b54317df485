#pragma once
// Typed errors below the bridge. Every error carries the German message for
// the user and the place it was raised, which becomes the `trace` text of a
// bridge result. Raised by message id (base/messages.h), it also carries the
// id and inserted values, so that each caller can show it in its language;
// what() stays the German text.
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "base/messages.h"

namespace lt {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message,
                   std::source_location where = std::source_location::current());
    explicit Error(const Msg& message, std::source_location where = std::source_location::current());
    const std::source_location& where() const noexcept { return where_; }

    // The message id, empty for an error raised with a plain text.
    const std::string& message_id() const noexcept { return message_.id; }
    const MsgArgs& message_args() const noexcept { return message_.args; }
    // The message in `lang`; what() for an error without id.
    std::string text(Lang lang) const;

private:
    std::source_location where_;
    Msg message_{""};
};

// Declares a named error kind with the same constructors as Error.
#define LT_DECLARE_ERROR(Name)                                                   \
    class Name : public ::lt::Error {                                            \
    public:                                                                      \
        explicit Name(const std::string& message,                                \
                      std::source_location where = std::source_location::current()) \
            : ::lt::Error(message, where) {}                                     \
        explicit Name(const ::lt::Msg& message,                                  \
                      std::source_location where = std::source_location::current()) \
            : ::lt::Error(message, where) {}                                     \
    }

// Readable type name of an exception (demangled).
std::string type_name_of(const std::exception& e);

// Multi-line diagnostic text: the failure's type and message, and where it
// was raised when known.
std::string trace_of(const std::exception& e);

// For catch (...) sites: the same for the exception currently handled.
std::string trace_of_current();
std::string message_of_current();

// The message of any failure in `lang`: the catalogue text of an error
// raised by id, else what().
std::string message_of(const std::exception& e, Lang lang);
std::string message_of_current(Lang lang);
// The id and values of the exception currently handled, when it was raised
// by id.
std::optional<Msg> msg_of_current();

}  // namespace lt
