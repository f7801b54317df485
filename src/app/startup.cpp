/*
 * Sets up the process-wide state other modules use (browser path, signal handling, folders,
 * logging, translation and cache paths) and writes a temporary copy of the interface's index page.
 * For that copy, cache_stamp condenses the files' modification times into a short hex text, and
 * rewrite_asset_urls appends it to local asset addresses. An edited file thus changes the
 * addresses, and the browser does not reuse its cached copy.
 */
#include "app/startup.h"
#include "app/startup_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

#include "app/paths.h"
#include "core/animator/markers_page.h"
#include "core/i18n/i18n.h"
#include "base/logger.h"
#include "core/photos/thumbnails.h"
#include "base/text.h"
#include "platform/browser/provision.h"

namespace fs = std::filesystem;

namespace lt::app {

const std::string& app_edition() {
    static const std::string edition = detect_edition(app_paths().root);
    return edition;
}

const std::string& app_name_current() {
    static const std::string name = app_name(app_edition());
    return name;
}

void startup() {
    // The browsers folder is settled first, so every renderer sees the same
    // PLAYWRIGHT_BROWSERS_PATH. A build-tree run is not a packaged one.
    const bool packaged = app_paths().root != fs::path(LT_SOURCE_RESOURCES);
    // The result is kept in a variable because logging is not set up yet; its log line follows
    // further down.
    platform::PwBrowsersPath browsers = platform::setup_pw_browsers_path(app_paths().root, packaged);
    // Writing into a child whose pipe closed (ffmpeg, the browser) must
    // surface as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const AppPaths& p = app_paths();
    create_startup_folders(p);
    logger::setup_logging(p.app_support);
    logger::get_logger("app")->info("{}", platform::pw_browsers_log_line(browsers));
    i18n::set_i18n_dir(p.i18n_dir);
    photos::set_cache_dir(p.thumb_cache_dir);
    animator::set_sign_script_path(p.ui_dir / "js" / "sign_draw.js");
}

namespace {

std::string to_hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

}  // namespace

std::string cache_stamp(const fs::path& ui_dir, const fs::path& modules_dir) {
    uint64_t sum = 0;
    for (const fs::path& dir : {ui_dir, modules_dir}) {
        std::error_code ec;
        // A missing folder adds nothing to the sum; without both the stamp is "0".
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code fec;
            if (it->is_regular_file(fec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) continue;
            uint64_t ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
            // Files changed at 1000 ms and 2000 ms add up to 3000, which gives the stamp "bb8".
            // The sum may grow past 32 bits; only its low half is kept.
            sum += ms;
        }
    }
    return to_hex(static_cast<uint32_t>(sum & 0xFFFFFFFFu));
}

std::string rewrite_asset_urls(const std::string& html, const fs::path& ui_dir,
                               const std::string& stamp) {
    // Each pattern has three groups: the tag up to the opening quote, the path, and the closing
    // quote. The lookahead leaves web addresses alone.
    static const std::regex css(R"re((<link\b[^>]*?\bhref=")(?!https?:)([^"]*\.css)("))re");
    static const std::regex js(R"re((<script\b[^>]*?\bsrc=")(?!https?:)([^"]*\.js)("))re");
    static const std::regex img(
        R"re((<img\b[^>]*?\bsrc=")(?!https?:|data:)([^"]*\.(?:png|jpg|jpeg|gif|webp|svg))("))re",
        std::regex::icase);
    auto rewrite = [&](const std::string& text, const std::regex& re) {
        std::string out;
        auto begin = std::sregex_iterator(text.begin(), text.end(), re);
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            out.append(text, last, m.position(0) - last);
            fs::path target = ui_dir / m[2].str();
            std::error_code ec;
            // Only a path that exists under ui_dir gets the file address and ?v=; any other match
            // is copied unchanged.
            if (fs::is_regular_file(target, ec)) {
                out += m[1].str() + file_url(target) + "?v=" + stamp + m[3].str();
            } else {
                out += m[0].str();
            }
            last = m.position(0) + m.length(0);
        }
        out.append(text, last, std::string::npos);
        return out;
    };
    return rewrite(rewrite(rewrite(html, css), js), img);
}

fs::path _prepare_html_with_cache_busting(const fs::path& ui_dir, const fs::path& modules_dir) {
    std::string html = read_file(ui_dir / "index.html");
    std::string prepared = rewrite_asset_urls(html, ui_dir, cache_stamp(ui_dir, modules_dir));
    std::string tmpl = (fs::temp_directory_path() / "lumotrek_studio_XXXXXX.html").string();
    // The 5 is the length of ".html", the suffix that mkstemps must leave in place behind the six
    // X it replaces in tmpl.
    int fd = ::mkstemps(tmpl.data(), 5);
    if (fd < 0) throw Error(Msg("frame.temp_page_failed"));
    size_t off = 0;
    // write may take fewer bytes than asked, so the loop goes on from the offset reached until the
    // whole page is out.
    while (off < prepared.size()) {
        ssize_t n = ::write(fd, prepared.data() + off, prepared.size() - off);
        if (n <= 0) {
            ::close(fd);
            throw Error(Msg("frame.temp_page_not_written"));
        }
        off += static_cast<size_t>(n);
    }
    ::close(fd);
    // The file stays on disk after the return; nothing here deletes it.
    return tmpl;
}

}  // namespace lt::app
