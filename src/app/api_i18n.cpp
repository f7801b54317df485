#include "app/api.h"
#include "app/settings.h"
#include "base/messages.h"
#include "core/i18n/i18n.h"

namespace lt::app {

namespace {

// The message catalogue joins the table as the object `errors` (id → text),
// in German for German and in English otherwise; an `errors` object of the
// language file wins over it, so a language without its own catalogue
// texts can still bring them.
Json with_messages(Json strings, const std::string& active) {
    const Lang lang = lang_of_code(active);
    Json errors = Json::object();
    for (const MessageEntry& e : message_catalogue()) errors[e.id] = lang == Lang::de ? e.de : e.en;
    if (auto it = strings.find("errors"); it != strings.end() && it->is_object())
        for (auto& [k, v] : it->items()) errors[k] = v;
    strings["errors"] = std::move(errors);
    return strings;
}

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
                {"strings", with_messages(i18n::get_strings(active), active)},
                {"available", i18n::available_locales()}};
}

}  // namespace

void register_i18n_methods(MethodTable& t) { t["i18n_get_strings"] = i18n_get_strings; }

}  // namespace lt::app
