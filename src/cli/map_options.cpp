#include "cli/map_options.h"

#include <filesystem>

#include "core/animator/config.h"

namespace lt::cli {

OfflineMapOptions take_offline_map_options(Args& args) {
    OfflineMapOptions out;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        bool taken = false;
        for (auto [name, into] : {std::pair{"--map", &out.map}, std::pair{"--terrain", &out.terrain}}) {
            const std::string n = name;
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
    args = std::move(rest);
    return out;
}

void add_offline_map_files(Json& request, const OfflineMapOptions& files) {
    const auto& [map, terrain] = files;
    if (!map && !terrain) return;
    for (const auto* v : {&map, &terrain})
        if (*v && v->value().empty()) throw UsageError(Msg("cli.map_terrain_need_file"));
    if (request.contains("map_style") && request["map_style"].is_string() &&
        !animator::map_style_is_offline(request["map_style"].get<std::string>()))
        throw UsageError(Msg("cli.map_terrain_offline_only"));
    request["map_style"] = animator::OFFLINE_MAP_STYLE;
    if (map) request["map_file"] = std::filesystem::absolute(*map).string();
    if (terrain) request["terrain_file"] = std::filesystem::absolute(*terrain).string();
}

}  // namespace lt::cli
