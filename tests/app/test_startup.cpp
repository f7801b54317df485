// Start-up pieces: edition, folders, the prepared interface page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>

#include "app/startup.h"
#include "app/startup_internal.h"
#include "app/paths.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::testing::read_text;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000123 ns. The
// function returns void because ASSERT_EQ needs that, and a failed assertion leaves only this
// helper, not the calling test.
void set_mtime_ms(const fs::path& p, long long ms) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000 + 123;  // sub-ms part is truncated
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(Edition, EnvironmentThenFileThenFull) {
    TempDir root;
    // Values are trimmed and compared without regard to case. A recognised environment value beats
    // the file, so "FULL" wins over a geotagger file. An empty or unknown one falls through to the
    // file, and an unknown file value ends at full.
    struct Case {
        const char* env;   // nullptr: unset
        const char* file;  // nullptr: no edition.txt
        const char* edition;
    } cases[] = {
        {nullptr, nullptr, "full"},
        {"Geotagger ", nullptr, "geotagger"},
        {"FULL", "geotagger", "full"},
        {"pro", "  GeoTagger\n", "geotagger"},  // unknown value falls through to the file
        {"", "nonsense", "full"},
    };
    for (const auto& c : cases) {
        if (c.env) setenv("LT_EDITION", c.env, 1);
        else unsetenv("LT_EDITION");
        // Removes the file of the previous case, which would otherwise answer for a case without
        // one. Removing a missing file is not an error.
        fs::remove(root / "edition.txt");
        if (c.file) write_text(root / "edition.txt", c.file);
        EXPECT_EQ(lt::app::detect_edition(root.path()), c.edition) << (c.env ? c.env : "(unset)");
    }
    // The environment belongs to the whole process, so later tests would see the last case's
    // value.
    unsetenv("LT_EDITION");
    EXPECT_EQ(lt::app::app_name("geotagger"), "Lumotrek Geotagger");
    EXPECT_EQ(lt::app::app_name("full"), "Lumotrek Studio");
}

TEST(Paths, SupportFolderFollowsXdgDataHome) {
    TempDir d;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", d.path().c_str(), 1);
    auto p = lt::app::compute_app_paths();
    EXPECT_EQ(p.app_support, d.path() / "Lumotrek Studio");
    // An empty variable counts as unset and leads to the folder under HOME.
    setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(lt::app::compute_app_paths().app_support,
              fs::path(std::getenv("HOME")) / ".local" / "share" / "Lumotrek Studio");
    // If the variable was unset before, it is now empty, which the check above shows gives the
    // same HOME folder.
    setenv("XDG_DATA_HOME", saved.c_str(), 1);

    p.app_support = d.path() / "deep" / "support";
    // The folders are separate fields already filled in by compute_app_paths, so changing
    // app_support does not move them. One left out here would be created at its old place.
    p.sessions_gpx_dir = p.app_support / "sessions";
    p.imports_dir = p.app_support / "_imports";
    p.renders_dir = p.app_support / "_renders";
    p.backups_dir = p.app_support / "_backups_photos";
    p.drops_dir = p.app_support / "_drops";
    p.thumb_cache_dir = p.app_support / "photo_thumb_cache";
    p.tourmaps_dir = d.path() / "Pictures" / "Lumotrek Tour Maps";
    lt::app::create_startup_folders(p);
    lt::app::create_startup_folders(p);  // existing folders are fine
    for (const auto& f : {p.sessions_gpx_dir, p.imports_dir, p.renders_dir, p.backups_dir, p.drops_dir,
                          p.thumb_cache_dir, p.tourmaps_dir})
        EXPECT_TRUE(fs::is_directory(f)) << f;
    EXPECT_FALSE(fs::exists(p.app_support / "settings.json"));
}

TEST(CacheStamp, SumOfModificationTimes) {
    TempDir d;
    fs::path ui = d / "ui", modules = d / "modules";
    // Missing folders add nothing to the sum and do not throw.
    EXPECT_EQ(lt::app::cache_stamp(ui, modules), "0");  // no folders at all
    write_text(ui / "index.html", "x");
    write_text(ui / "js" / "app.js", "x");
    write_text(modules / "m.json", "x");
    set_mtime_ms(ui / "index.html", 1000);
    set_mtime_ms(ui / "js" / "app.js", 2500);
    // 0x100000000 is 2^32 and vanishes when cut to 32 bits, so this file adds only 16.
    set_mtime_ms(modules / "m.json", 0x100000000LL + 16);  // only the low 32 bits survive
    EXPECT_EQ(lt::app::cache_stamp(ui, modules), "dbc");     // 1000 + 2500 + 16 = 3516
    // A change of one millisecond in a file one folder down has to change the stamp.
    set_mtime_ms(ui / "js" / "app.js", 2501);
    EXPECT_EQ(lt::app::cache_stamp(ui, modules), "dbd");
}

TEST(CacheStamp, RewritesOnlyExistingLocalAssets) {
    TempDir d;
    fs::path ui = d / "ui";
    write_text(ui / "css" / "app.css", "");
    write_text(ui / "js" / "app.js", "");
    write_text(ui / "img" / "logo.PNG", "");
    write_text(ui / "img" / "my pic.svg", "");
    // The literals join into one string without line breaks, so the tags have to be told apart
    // within a single line.
    std::string html =
        R"(<link rel="stylesheet" href="css/app.css">)"
        R"(<link rel="stylesheet" href="css/missing.css">)"
        R"(<link rel="stylesheet" href="css/APP.CSS">)"
        R"(<link href="https://cdn.example/x.css">)"
        R"(<script src="js/app.js"></script>)"
        R"(<script src="http://x/app.js"></script>)"
        R"(<IMG class="l" SRC="img/logo.PNG">)"
        R"(<img src="data:image/png;base64,AAA.png">)"
        R"(<img src="img/my pic.svg">)";
    std::string out = lt::app::rewrite_asset_urls(html, ui, "abc");
    std::string base = "file://" + ui.string();
    EXPECT_NE(out.find(R"(href=")" + base + R"(/css/app.css?v=abc")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(href="css/missing.css")"), std::string::npos);
    // The name differs from app.css only in case, so it counts as a missing file and the link
    // stays as written.
    EXPECT_NE(out.find(R"(href="css/APP.CSS")"), std::string::npos);
    EXPECT_NE(out.find(R"(href="https://cdn.example/x.css")"), std::string::npos);
    EXPECT_NE(out.find(R"(src=")" + base + R"(/js/app.js?v=abc")"), std::string::npos);
    EXPECT_NE(out.find(R"(src="http://x/app.js")"), std::string::npos);
    // The attribute keeps its original spelling, and an upper-case file extension is accepted.
    EXPECT_NE(out.find(R"(SRC=")" + base + R"(/img/logo.PNG?v=abc")"), std::string::npos);
    // The address ends in .png but is no local path, so it must stay untouched.
    EXPECT_NE(out.find(R"(src="data:image/png;base64,AAA.png")"), std::string::npos);
    // The space in the file name has to be percent-encoded in the file URL.
    EXPECT_NE(out.find(base + "/img/my%20pic.svg?v=abc"), std::string::npos);
}

TEST(CacheStamp, PreparedPageIsATemporaryCopy) {
    TempDir d;
    fs::path ui = d / "ui";
    // The ui folder does not exist yet; a missing index.html is reported by an exception.
    EXPECT_THROW(lt::app::_prepare_html_with_cache_busting(ui, d / "modules"), std::exception);
    write_text(ui / "index.html", "<html>Grüße<script src=\"a.js\"></script></html>");
    write_text(ui / "a.js", "");
    fs::path page = lt::app::_prepare_html_with_cache_busting(ui, d / "modules");
    // The copy lies outside the ui folder, where relative addresses would no longer find their
    // files. That is why assets are rewritten to absolute file URLs.
    EXPECT_EQ(page.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(page.filename().string().starts_with("lumotrek_studio_"));
    EXPECT_EQ(page.extension(), ".html");
    std::string text = read_text(page);
    EXPECT_NE(text.find("Grüße"), std::string::npos);
    // The stamp depends on the real modification times, so only the parameter's presence is
    // checked.
    EXPECT_NE(text.find("a.js?v="), std::string::npos);
    // The page is not inside d, so the test has to delete it itself.
    fs::remove(page);
}
