// The string table the interface asks for: requested language from the
// settings, resolved against the language folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/api.h"
#include "app/paths.h"
#include "core/i18n/i18n.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// Checks which language the interface gets when the settings file, the environment and the
// available tables disagree. SetUp redirects the app paths to a temporary folder, writes four
// small language files and takes the locale variables out of the environment. A test then writes a
// setting, sets LANG and asks i18n_get_strings for the outcome. Paths, language folder and
// environment are process-wide, so TearDown puts back the variables and lets go of the folder.
class I18nApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = lt::app::compute_app_paths();
        p.app_support = dir / "support";
        p.settings_file = p.app_support / "settings.json";
        p.i18n_dir = dir / "i18n";
        lt::app::set_app_paths(p);
        write_text(p.i18n_dir / "en.json",
                   R"({"_meta": {"label_en": "English"}, "menu.file": "File", "menu.youtube": "YouTube Channel"})");
        write_text(p.i18n_dir / "de.json", R"({"_meta": {"label_en": "German", "label_native": "Deutsch"},
                                               "menu.file": "Datei"})");
        // Each file has its own gap: es has no _meta, de lacks menu.youtube, and xx isn't JSON at
        // all.
        write_text(p.i18n_dir / "es.json", R"({"menu.file": "Archivo"})");
        write_text(p.i18n_dir / "xx.json", "nicht json");
        lt::i18n::set_i18n_dir(p.i18n_dir);
        // Tables cached from another folder would otherwise answer for the files just written.
        lt::i18n::clear_cache();
        for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(n);
            // The value is copied before the variable is unset, since the pointer from getenv may
            // not outlive that. nullopt keeps "was not set" apart from "was set to empty", which
            // TearDown needs to restore either one. LC_ALL and LC_MESSAGES go too, as they outrank
            // LANG.
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    void TearDown() override {
        for (auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
        lt::i18n::set_i18n_dir({});
    }
    void language(const std::string& code) {
        write_text(lt::app::app_paths().settings_file, Json{{"language", code}}.dump());
    }

    TempDir dir;
    // Constructed before SetUp redirects the paths, so the tests rely on Api looking them up at
    // the time of a call.
    Api api;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(I18nApiTest, RequestedLanguageResolution) {
    struct Case {
        std::optional<std::string> setting;  // nullopt: no settings file
        std::string lang_env;
        std::string requested, active, system, file_label;
    };
    // "auto", an empty setting and a missing file all follow LANG, and Italian has no table, so it
    // ends at English. An explicit setting stays active even without a table, as "fr" shows, and
    // doesn't alter the reported system locale.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "es_ES.UTF-8", "auto", "es", "es", "Archivo"},
             {"auto", "it_IT.UTF-8", "auto", "en", "en", "File"},
             {"", "de_DE.UTF-8", "auto", "de", "de", "Datei"},
             {"fr", "de_DE.UTF-8", "fr", "fr", "de", "File"},  // no fr.json: English table
             {"de", "es_ES.UTF-8", "de", "de", "es", "Datei"},
         }) {
        std::error_code ec;
        // Clears the setting left by the previous row.
        fs::remove(lt::app::app_paths().settings_file, ec);
        if (c.setting) language(*c.setting);
        ::setenv("LANG", c.lang_env.c_str(), 1);
        Json r = api.call("i18n_get_strings");
        SCOPED_TRACE(c.setting.value_or("(none)") + " / " + c.lang_env);
        EXPECT_EQ(r["requested"], c.requested);
        EXPECT_EQ(r["active"], c.active);
        EXPECT_EQ(r["system_locale"], c.system);
        EXPECT_EQ(r["strings"]["menu.file"], c.file_label);
        // This key is in en.json alone, so the Spanish and German rows show that gaps are filled
        // key by key from English.
        EXPECT_EQ(r["strings"]["menu.youtube"], "YouTube Channel");
    }
}

TEST_F(I18nApiTest, AvailableLeavesOutBrokenFiles) {
    Json r = api.call("i18n_get_strings");
    // Sorted by code. Without _meta the code serves as both labels (es), and without a native
    // label the English one is used twice (en).
    Json expected = Json::parse(R"([
      {"code": "de", "label": "German", "native_label": "Deutsch"},
      {"code": "en", "label": "English", "native_label": "English"},
      {"code": "es", "label": "es", "native_label": "es"}])");
    EXPECT_EQ(r["available"], expected);
    EXPECT_FALSE(r.contains("ok"));
}
