// Settings, folders and the Mapbox token at the bridge.
#include "app/api.h"
#include "app/paths.h"
#include "app/setting_tables.h"
#include "app/settings.h"
#include "base/logger.h"
#include "base/json_store.h"
#include "base/text.h"
#include "base/token.h"

namespace lt::app {

namespace {

std::string stored_token() {
    Json s = load_settings();
    const Json& t = s["mapbox_token"];
    return t.is_string() ? trim(t.get<std::string>()) : std::string();
}

}  // namespace

void register_settings_methods(MethodTable& t) {
    t["set_window"] = [](Api& api, const Json&) -> Json {
        // The window shell hands its window over here; without a shell the
        // call is accepted and changes nothing.
        (void)api;
        return nullptr;
    };

    t["settings_get"] = [](Api&, const Json&) -> Json { return load_settings(); };

    // What the render modules start from where neither the project nor the
    // document holds a value (every key they take, not only the stored).
    t["settings_module_defaults"] = [](Api&, const Json&) -> Json { return ok_result(module_defaults()); };

    t["settings_set"] = [](Api&, const Json& args) -> Json {
        return guarded([&] {
            Json patch = arg(args, 0, Json::object());
            if (!patch.is_object()) return fail(Msg("frame.settings_patch_not_object"));
            if (auto fault = patch_limit_fault(patch)) return fail(Msg("frame.settings_patch_fault", {{"fault", *fault}}));
            Json doc = update_settings([&](Json& d) { apply_settings_patch(d, patch); });
            return ok_result(Json{{"settings", doc}});
        });
    };

    t["settings_reset_module"] = [](Api&, const Json& args) -> Json {
        return guarded([&] {
            std::string slug = arg_string(args, 0);
            if (!DEFAULT_SETTINGS().contains(slug)) return fail(Msg("frame.unknown_module", {{"module", slug}}));
            Json doc = update_settings([&](Json& d) { d[slug] = DEFAULT_SETTINGS()[slug]; });
            logger::get_logger("app")->info("settings_reset_module: {} zurückgesetzt", slug);
            return ok_result(Json{{"settings", doc}});
        });
    };

    t["get_paths"] = [](Api&, const Json&) -> Json {
        const AppPaths& p = app_paths();
        return Json{{"renders", p.renders_dir.string()},
                    {"backups_photos", p.backups_dir.string()},
                    {"app_support", p.app_support.string()},
                    {"drops", p.drops_dir.string()}};
    };

    t["get_mapbox_token"] = [](Api&, const Json&) -> Json { return active_mapbox_token(); };

    t["mapbox_token_info"] = [](Api&, const Json&) -> Json {
        std::string token = stored_token();
        bool configured = !token.empty() && starts_with(token, "pk.");
        return Json{{"is_configured", configured},
                    {"is_user_token", configured},
                    {"token_preview", token.empty() ? std::string() : redact_token(token)}};
    };
}

}  // namespace lt::app
