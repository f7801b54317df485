// Placeholder; the full localization replaces this.
#include "core/i18n/i18n.h"

namespace lt::i18n {
void set_i18n_dir(const std::filesystem::path&) {}
Json available_locales() { return Json::array(); }
std::string detect_system_locale() { return "en"; }
Json load(const std::string&) { return Json::object(); }
std::string resolve(const std::string& code) { return code; }
Json get_strings(const std::string&) { return Json::object(); }
void clear_cache() {}
}  // namespace lt::i18n
