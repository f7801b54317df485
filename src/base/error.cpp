/*
 * Turns failures into text for users and for diagnostics. An Error raised by message id keeps the
 * id and values beside the German what(), so message_of can render it again in another language.
 * The *_current functions rethrow the exception being handled to learn its type, so they must be
 * called inside a catch block; with none active, the bare throw ends in std::terminate.
 */
#include "base/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace lt {

Error::Error(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

Error::Error(const Msg& message, std::source_location where)
    : std::runtime_error(message.text(Lang::de)), where_(where), message_(message) {}

// An empty id marks an error raised with plain text, which reads the same in each language.
std::string Error::text(Lang lang) const {
    if (message_.id.empty()) return what();
    return message_.text(lang);
}

std::string message_of(const std::exception& e, Lang lang) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->text(lang);
    return e.what();
}

std::optional<Msg> msg_of_current() {
    try {
        throw;
    } catch (const Error& e) {
        // An Error without an id falls through to nullopt, as do foreign exceptions.
        if (!e.message_id().empty()) return Msg(e.message_id(), e.message_args());
    } catch (...) {
    }
    return std::nullopt;
}

std::string message_of_current(Lang lang) {
    try {
        throw;
    } catch (const std::exception& e) {
        return message_of(e, lang);
    } catch (...) {
        return Msg("frame.unknown_error").text(lang);
    }
}

std::string type_name_of(const std::exception& e) {
    const char* raw = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; if it fails, the
    // raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(raw);
}

std::string trace_of(const std::exception& e) {
    std::string out = "Traceback:\n";
    if (auto* err = dynamic_cast<const Error*>(&e)) {
        const auto& w = err->where();
        out += "  File \"" + std::string(w.file_name()) + "\", line " +
               std::to_string(w.line()) + ", in " + w.function_name() + "\n";
    }
    out += type_name_of(e) + ": " + e.what();
    return out;
}

std::string trace_of_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return trace_of(e);
    } catch (...) {
        return "Traceback:\nunknown exception";
    }
}

std::string message_of_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unbekannter Fehler";
    }
}

}  // namespace lt
