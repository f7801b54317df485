/*
 * Moves the user's own map and terrain files from the command line into the render request, and
 * settles the map style when there is no token. Arguments are first stripped of the two options,
 * then the values found are checked against the request's style and written into it. The choice
 * without a token reads the style from that same request, so a style selected for local files has
 * to be in place before it.
 */
#include "cli/map_options.h"

#include <filesystem>

#include "app/offline_maps.h"
#include "base/messages.h"
#include "app/settings.h"
#include "core/animator/config.h"
#include "core/maps/online_sources.h"

namespace lt::cli {

OfflineMapOptions take_offline_map_options(Args& args) {
    OfflineMapOptions out;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // The "--" is kept with all that follows it, so the next reader of `args` still sees
            // the separator.
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        bool taken = false;
        for (auto [name, into] : {std::pair{"--map", &out.map}, std::pair{"--terrain", &out.terrain}}) {
            const std::string n = name;
            // The next argument is taken whatever it looks like, and a repeated option overwrites
            // the earlier value.
            if (a == n) {
                if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_file", {{"option", n}}));
                *into = args[++i];
                taken = true;
            } else if (a.rfind(n + "=", 0) == 0) {
                *into = a.substr(n.size() + 1);
                taken = true;
            }
        }
        if (!taken) rest.push_back(a);
    }
    // `args` changes only here, so a throw above leaves the caller's list as it was.
    args = std::move(rest);
    return out;
}

void add_offline_map_files(Json& request, const OfflineMapOptions& files) {
    const auto& [map, terrain] = files;
    if (!map && !terrain) return;
    // `--map=` gives a present but empty value, which passes the test above and is refused here.
    for (const auto* v : {&map, &terrain})
        if (*v && v->value().empty()) throw UsageError(Msg("cli.map_terrain_need_file"));
    if (request.contains("map_style") && request["map_style"].is_string() &&
        !animator::map_style_is_offline(request["map_style"].get<std::string>()))
        throw UsageError(Msg("cli.map_terrain_offline_only"));
    // An online style has thrown by now, so this replaces a missing or non-text style; a free
    // style the user named is kept.
    if (!request.contains("map_style") || !request["map_style"].is_string() ||
        !animator::map_style_is_offline(request["map_style"].get<std::string>()))
        request["map_style"] = animator::OFFLINE_MAP_STYLE;
    // Addresses of the network stay as they are; files are made absolute.
    auto place = [](const std::string& v) {
        return maps::is_web_address(v) ? v : std::filesystem::absolute(v).string();
    };
    if (map) request["map_file"] = place(*map);
    if (terrain) request["terrain_file"] = place(*terrain);
}

std::string choose_style_without_token(Json& request) {
    const std::string style = request.contains("map_style") && request["map_style"].is_string()
                                  ? request["map_style"].get<std::string>()
                                  : std::string(animator::DEFAULT_MAP_STYLE);
    // These styles need no token, so the request stays untouched and there is no notice.
    if (animator::map_style_is_offline(style)) return "";
    const app::OfflineMapFiles files = app::offline_map_files(request, app::load_settings());
    const std::string why = app::free_map_unreachable(files);
    if (why.empty()) {
        request["map_style"] = animator::FREE_STREETS_STYLE;
        return Msg("render.no_token_free_map").de();
    }
    request["map_style"] = animator::OFFLINE_MAP_STYLE;
    return Msg("render.no_token_free_unusable", {{"why", why}}).de();
}

}  // namespace lt::cli
