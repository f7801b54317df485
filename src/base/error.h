#pragma once
// Typed errors below the bridge. Every error carries the German message for
// the user and the place it was raised, which becomes the `trace` text of a
// bridge result.
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace lt {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message,
                   std::source_location where = std::source_location::current());
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// Declares a named error kind with the same constructor as Error.
#define LT_DECLARE_ERROR(Name)                                                   \
    class Name : public ::lt::Error {                                            \
    public:                                                                      \
        explicit Name(const std::string& message,                                \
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

}  // namespace lt
