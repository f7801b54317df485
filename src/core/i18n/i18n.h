#pragma once
// Interface texts: one JSON file per language in the i18n folder, completed
// from English where a language lacks a key.
#include <filesystem>
#include <string>

#include "base/json.h"

namespace lt::i18n {

inline constexpr const char* DEFAULT_LANG = "en";

void set_i18n_dir(const std::filesystem::path& folder);
// [{code, label, native_label}] in ascending file-name order.
Json available_locales();
std::string detect_system_locale();
// File content of {code}.json (cached), or an empty object.
Json load(const std::string& code);
// "auto" or "" -> the system language; any other code unchanged.
std::string resolve(const std::string& code);
// The merged string table of `code` over English.
Json get_strings(const std::string& code);
// Drops cached files (tests).
void clear_cache();

}  // namespace lt::i18n
