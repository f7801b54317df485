// Photos and signs on the route map: photo pins with their thumbnails and
// track anchors, and the images of signs.
#include <spdlog/spdlog.h>

#include <filesystem>

#include "app/api.h"
#include "base/message_json.h"
#include "app/file_dialogs.h"
#include "app/geotagger.h"
#include "base/logger.h"
#include "core/photos/map_photos.h"
#include "core/photos/thumbnails.h"

namespace lt::app {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get_logger("app"); }

// A label followed by its patterns in brackets, the form in which the file dialog gets its
// filters.
constexpr const char* SIGN_IMAGE_FILTER = "Bilder (*.jpg;*.jpeg;*.png;*.heic;*.heif;*.webp;*.tif;*.tiff;*.gif;*.bmp)";

// A load that failed as a whole: empty lists and the reason.
Json failed_load(const char* what, const std::exception& e) {
    log()->error("{} fehlgeschlagen: {}", what, e.what());
    // Starts from the empty result so that the caller finds the same lists as after a good load,
    // with the reason added.
    Json r = photos::empty_load_result();
    r["error"] = e.what();
    add_message_id(r, e);
    return r;
}

// Catches by itself instead of using guarded, since a failure has to keep the shape of a load
// result. The two loaders below do the same.
Json photos_load(Api&, const Json& args) {
    try {
        return photos::load_photos_with_gps(arg(args, 0, Json::array()));
    } catch (const std::exception& e) {
        return failed_load("photos_load", e);
    }
}

Json photos_from_geotagger(Api& api, const Json&) {
    try {
        // Only the paths are copied inside inspect; reading the photos, the slow part, happens
        // after it has returned.
        const Json paths = api.geotagger.inspect([](const GeotaggerContents& c) {
            Json out = Json::array();
            for (const auto& p : c.photos) out.push_back(p.path);
            return out;
        });
        if (paths.empty()) return photos::empty_load_result();
        return photos::load_photos_with_gps(paths);
    } catch (const std::exception& e) {
        return failed_load("photos_from_geotagger", e);
    }
}

Json photos_refresh_thumbs(Api&, const Json& args) {
    try {
        const Json paths = arg(args, 0, Json::array());
        // Nothing to refresh is not an error: a wrong type or an empty list gives the empty
        // result.
        if (!paths.is_array() || paths.empty()) return photos::empty_load_result();
        return photos::refresh_thumbs_only(paths);
    } catch (const std::exception& e) {
        return failed_load("photos_refresh_thumbs", e);
    }
}

Json photos_time_anchors(Api&, const Json& args) {
    return guarded([&] {
        // The photo paths come first and the track second; entries that are no strings are
        // dropped.
        std::vector<std::string> paths;
        const Json list = arg(args, 0, Json::array());
        if (list.is_array())
            for (const auto& p : list)
                if (p.is_string()) paths.push_back(p.get<std::string>());
        return ok_result({{"anchors", photos::photo_time_anchors(paths, arg_string(args, 1))}});
    });
}

Json sign_pick_image(Api& api, const Json&) {
    return guarded(
        [&] {
            const auto chosen = pick_file("open", Json::array({SIGN_IMAGE_FILTER}), false);
            // Closing the dialog without a choice is a normal outcome, so it answers ok with a
            // flag and no error.
            if (chosen.empty()) return ok_result({{"cancelled", true}});
            // Made before the path is returned, so an image that cannot be read is refused at the
            // moment of choosing.
            const auto thumb = api.thumbnails.photo_thumbnail_data_url(chosen.front(), photos::SIGN_THUMB_PX);
            if (!thumb) return fail(Msg("render.image_not_read"));
            return ok_result({{"path", chosen.front()}, {"thumb", *thumb}});
        },
        true);
}

// Answers ok in either case: an empty path, a disk error or a bad argument reads as "does not
// exist".
Json sign_image_exists(Api&, const Json& args) {
    bool exists = false;
    try {
        const std::string path = arg_string(args, 0);
        std::error_code ec;
        exists = !path.empty() && fs::exists(path, ec);
    } catch (...) {
    }
    return ok_result({{"exists", exists}});
}

Json sign_image_thumb(Api& api, const Json& args) {
    return guarded([&] {
        const std::string path = arg_string(args, 0);
        std::error_code ec;
        // A missing file fails with a text, while a file that is there but gives no thumbnail
        // answers with a null thumb and no text. The two cases can be told apart by that.
        if (path.empty() || !fs::exists(path, ec)) return fail("not found");
        const auto thumb = api.thumbnails.photo_thumbnail_data_url(path, photos::SIGN_THUMB_PX);
        if (!thumb) return Json{{"ok", false}, {"thumb", nullptr}};
        return ok_result({{"thumb", *thumb}});
    });
}

Json list_photos_in_folder(Api&, const Json& args) {
    // The folder is read anew on each call; an exception becomes guarded's failure answer.
    return guarded([&] { return ok_result({{"files", photos::list_photos_in_folder(arg_string(args, 0))}}); });
}

}  // namespace

// The keys are the names the interface calls, so renaming one breaks its callers.
void register_photo_methods(MethodTable& t) {
    t["photos_load"] = photos_load;
    t["photos_from_geotagger"] = photos_from_geotagger;
    t["photos_refresh_thumbs"] = photos_refresh_thumbs;
    t["photos_time_anchors"] = photos_time_anchors;
    t["sign_pick_image"] = sign_pick_image;
    t["sign_image_exists"] = sign_image_exists;
    t["sign_image_thumb"] = sign_image_thumb;
    t["list_photos_in_folder"] = list_photos_in_folder;
}

}  // namespace lt::app
