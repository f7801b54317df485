/*
 * Turns the interface's dialog requests into a DialogRequest and passes it to the installed
 * runner. The filter list travels twice: as its original texts and as the bare extensions parsed
 * from them. Items that are not text drop out of both, and a filter without usable extensions
 * leaves that list empty, which allows every file.
 */
#include "app/file_dialogs.h"
#include "app/file_dialogs_internal.h"

#include <algorithm>

#include "app/desktop.h"
#include "base/text.h"

namespace lt::app {

namespace {

std::vector<std::string> filter_texts(const Json& file_types) {
    std::vector<std::string> out;
    if (file_types.is_string()) out.push_back(file_types.get<std::string>());
    if (file_types.is_array())
        for (const auto& t : file_types)
            if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

}  // namespace

// "Images (*.JPG; *.png)" gives "jpg" and "png", while "All files (*.*)" gives nothing. Texts
// without a complete pair of parentheses are passed over.
std::vector<std::string> _parse_extensions(const Json& file_types) {
    std::vector<std::string> exts;
    for (const std::string& text : filter_texts(file_types)) {
        size_t open = text.find('(');
        if (open == std::string::npos) continue;
        size_t close = text.find(')', open + 1);
        if (close == std::string::npos) continue;
        std::string inside = text.substr(open + 1, close - open - 1);
        size_t start = 0;
        for (;;) {
            size_t semi = inside.find(';', start);
            // Trimming comes before the "*." test, as a part after "; " starts with a space.
            std::string part =
                to_lower(trim(inside.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
            if (starts_with(part, "*.")) {
                std::string ext = part.substr(2);
                // "*.*" leaves "*" after the cut, which is no extension.
                if (!ext.empty() && ext != "*" && std::find(exts.begin(), exts.end(), ext) == exts.end())
                    exts.push_back(ext);
            }
            // The last part has no semicolon behind it, so the loop ends only after that part is
            // handled.
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
    return exts;
}

std::vector<std::string> pick_file(const std::string& dialog_type, const Json& file_types, bool multiple) {
    DialogRequest req;
    if (dialog_type == "folder") {
        req.kind = DialogKind::folder;
    } else {
        req.kind = dialog_type == "save" ? DialogKind::save : DialogKind::open;
        req.file_types = filter_texts(file_types);
        req.extensions = _parse_extensions(file_types);
        // Several paths make sense only when opening; a save request drops the flag.
        req.multiple = req.kind == DialogKind::open && multiple;
    }
    return run_dialog(req);
}

std::string pick_save_path(const std::string& default_name, const std::string& default_dir, const Json& file_types) {
    DialogRequest req;
    req.kind = DialogKind::save;
    req.file_types = filter_texts(file_types);
    req.extensions = _parse_extensions(file_types);
    req.default_name = default_name;
    req.default_dir = default_dir;
    std::vector<std::string> chosen = run_dialog(req);
    return chosen.empty() ? std::string() : chosen.front();
}

}  // namespace lt::app
