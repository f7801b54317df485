/*
 * Checks for the browser and installs it, turning a failed installation into an error answer while
 * a failed check is thrown on to the caller.
 */
#include "app/api.h"
#include "base/message_json.h"
#include "base/logger.h"
#include "platform/browser/provision.h"

namespace lt::app {

void register_browser_methods(MethodTable& t) {
    t["playwright_check"] = [](Api&, const Json&) { return platform::check_browser().to_json(); };

    t["playwright_install_chromium"] = [](Api&, const Json&) {
        try {
            return platform::install_browser().to_json();
        } catch (const std::exception& e) {
            // Logged here, because the answer alone leaves no trace in the log.
            logger::get_logger("app")->error("Browser-Installation fehlgeschlagen: {}", trace_of(e));
            Json out{{"ok", false}, {"error", e.what()}, {"trace", trace_of(e)}};
            add_message_id(out, e);
            return out;
        }
    };
}

}  // namespace lt::app
