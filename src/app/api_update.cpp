// The release check, dismissing its notice, and opening web and mail links
// (open_url, and open_external_url of the shell actions, which is the same).
#include "app/api.h"
#include "app/jobs.h"
#include "app/opener.h"
#include "app/settings.h"
#include "app/update_check.h"

namespace lt::app {

namespace {

Json open_link_result(const std::string& url) {
    return guarded([&] {
        if (auto refusal = open_link(url)) return fail(*refusal);
        return ok_result();
    });
}

}  // namespace

void register_update_methods(MethodTable& t) {
    t["check_for_update"] = [](Api&, const Json& args) -> Json {
        return guarded([&] { return check_for_update(truthy(arg(args, 0, false)), update_endpoint()); });
    };
    t["update_dismiss"] = [](Api&, const Json& args) -> Json {
        return guarded([&] {
            std::string version = arg_string(args, 0, "");
            update_settings([&](Json& d) { d["update_dismissed_version"] = version; });
            return ok_result();
        });
    };
    t["open_url"] = [](Api&, const Json& args) -> Json { return open_link_result(arg_string(args, 0)); };
    // The shell action for links accepts the same links with the same answers.
    t["open_external_url"] = t["open_url"];
}

}  // namespace lt::app
