// The local media server at the bridge: a loopback URL for a local file, so
// the interface can play videos the web view would refuse as file:// URLs,
// and hand results to a browser as downloads.
#include "app/api.h"
#include "app/media_server.h"

namespace lt::app {

void register_media_methods(MethodTable& t) {
    t["serve_media"] = [](Api&, const Json& args) -> Json {
        return guarded([&] { return ok_result(Json{{"url", serve_media_url(arg_string(args, 0))}}); });
    };
    // A result (video, tour map, export, healed track, backup) for the
    // browser studio, which cannot show a folder: the file as a download.
    t["media_download_url"] = [](Api&, const Json& args) -> Json {
        return guarded([&] { return ok_result(Json{{"url", serve_download_url(arg_string(args, 0))}}); });
    };
}

}  // namespace lt::app
