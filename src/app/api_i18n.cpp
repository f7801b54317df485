/*
 * Answers the page's request for interface texts. The stored language choice, or "auto" when none
 * is set, is resolved to a locale whose strings go back together with the detected system locale
 * and the available ones. Settings are loaded anew on every call.
 */
#include "app/api.h"
#include "app/settings.h"
#include "core/i18n/i18n.h"

namespace lt::app {

namespace {

// A query method: failures reach the page as a failed call.
Json i18n_get_strings(Api&, const Json&) {
    Json settings = load_settings();
    std::string requested = "auto";
    if (auto it = settings.find("language"); it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        requested = it->get<std::string>();
    }
    std::string active = i18n::resolve(requested);
    return Json{{"active", active},
                {"requested", requested},
                {"system_locale", i18n::detect_system_locale()},
                {"strings", i18n::get_strings(active)},
                {"available", i18n::available_locales()}};
}

}  // namespace

void register_i18n_methods(MethodTable& t) { t["i18n_get_strings"] = i18n_get_strings; }

}  // namespace lt::app
