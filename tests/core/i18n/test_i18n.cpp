/*
 * Checks the language tables of lt::i18n: how a language is laid over English, which files count
 * as languages, how the system locale is chosen, and what the cache keeps. The active folder and
 * the cache are shared by the whole process, so a test points the module at its own folder and
 * resets that folder at the end. LangDir does this for most tests, and LocaleEnv does the same for
 * the environment variables that locale detection reads. Most tables are small literals in
 * temporary folders; the last test reads the real ones from the source tree.
 */
#include "core/i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::TempDir;
using lt::testing::write_text;
namespace i18n = lt::i18n;

namespace {

// Sets the locale variables for one test and restores them afterwards.
class LocaleEnv {
public:
    LocaleEnv(std::optional<std::string> lc_all, std::optional<std::string> lc_messages,
              std::optional<std::string> lang) {
        // All three values are saved before the first one is changed. Each is copied into a
        // string, because a later setenv may invalidate the pointer that getenv returned.
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        set("LC_ALL", lc_all);
        set("LC_MESSAGES", lc_messages);
        set("LANG", lang);
    }
    ~LocaleEnv() {
        // A variable that was unset is removed again, not left behind as an empty string.
        for (auto& [n, v] : saved_) set(n.c_str(), v);
    }

private:
    // No value removes the variable, while an empty string sets it to empty; the detection cases
    // below rely on that difference.
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    }
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<std::string>> saved_;
};

// A language folder with the given files, made the active one.
struct LangDir {
    // Members are destroyed after the destructor body, so the module has let go of the folder
    // before it is deleted.
    TempDir dir;
    explicit LangDir(std::initializer_list<std::pair<const std::string, std::string>> files) {
        for (const auto& [name, text] : files) write_text(dir / name, text);
        i18n::set_i18n_dir(dir.path());
        // Without this, a table cached by an earlier test could answer for the same language code.
        i18n::clear_cache();
    }
    ~LangDir() {
        i18n::set_i18n_dir({});
        i18n::clear_cache();
    }
};

const char* kEn = R"({"_meta": {"label_en": "English", "label_native": "English"},
  "menu.file": "File", "menu.youtube": "YouTube Channel",
  "group": {"a": "A", "b": "B"}, "plain": "P"})";
// Built to differ from kEn in each way the merge must handle: "extra" exists only here and comes
// first, "group" overlaps in "b" alone, and "plain" is an object where English has a string.
const char* kDe = R"({"_meta": {"label_en": "German", "label_native": "Deutsch"},
  "extra": "nur deutsch", "menu.file": "Datei",
  "group": {"b": "Bd", "c": "Cd"}, "plain": {"not": "merged"}})";

}  // namespace

TEST(Strings, LanguageOverEnglishInEnglishOrder) {
    LangDir d({{"en.json", kEn}, {"de.json", kDe}});
    Json s = i18n::get_strings("de");
    Json expected = Json::parse(R"({"_meta": {"label_en": "German", "label_native": "Deutsch"},
      "menu.file": "Datei", "menu.youtube": "YouTube Channel",
      "group": {"a": "A", "b": "Bd", "c": "Cd"}, "plain": {"not": "merged"},
      "extra": "nur deutsch"})");
    // Comparing the dumped text checks the order of the keys too: "extra" leads in the German file
    // but must follow the English keys.
    EXPECT_EQ(s.dump(), expected.dump());

    EXPECT_EQ(i18n::get_strings("en"), i18n::load("en"));
    // A language without a file gets the English table.
    EXPECT_EQ(i18n::get_strings("fr"), i18n::load("en"));
    // The code is kept although fr.json doesn't exist; the fallback to English happens in
    // get_strings.
    EXPECT_EQ(i18n::resolve("fr"), "fr");
}

TEST(Strings, WithoutEnglishOnlyTheLanguageRemains) {
    LangDir d({{"de.json", kDe}});
    EXPECT_EQ(i18n::get_strings("de"), i18n::load("de"));
    EXPECT_EQ(i18n::get_strings("fr"), Json::object());
}

TEST(Available, SortedValidFilesWithLabelFallbacks) {
    LangDir d({{"en.json", kEn},
               {"de.json", kDe},
               {"es.json", R"({"_meta": {"label_en": "Spanish"}})"},
               {"nl.json", R"({"menu.file": "Bestand"})"},
               {"broken.json", R"({"menu.file": )"},
               {"list.json", "[1, 2]"},
               {"notes.txt", "{}"}});
    // "es" has no native label and reuses its English one, and "nl" has no _meta and shows its
    // code. Broken JSON, a top-level array and a .txt file are left out.
    Json expected = Json::parse(R"([
      {"code": "de", "label": "German", "native_label": "Deutsch"},
      {"code": "en", "label": "English", "native_label": "English"},
      {"code": "es", "label": "Spanish", "native_label": "Spanish"},
      {"code": "nl", "label": "nl", "native_label": "nl"}])");
    EXPECT_EQ(i18n::available_locales(), expected);
    EXPECT_EQ(i18n::load("broken"), Json::object());
}

TEST(Available, NoFolder) {
    i18n::set_i18n_dir({});
    EXPECT_EQ(i18n::available_locales(), Json::array());
    EXPECT_EQ(i18n::load("en"), Json::object());
    TempDir gone;
    i18n::set_i18n_dir(gone / "missing");
    EXPECT_EQ(i18n::available_locales(), Json::array());
    // No LocaleEnv is set here, so "en" must come out whatever locale the test run has.
    EXPECT_EQ(i18n::detect_system_locale(), "en");
    i18n::set_i18n_dir({});
}

TEST(SystemLocale, ProcessLocaleThenFallbacks) {
    using O = std::optional<std::string>;
    struct Case {
        O lc_all, lc_messages, lang;
        std::string expected;
    };
    // An empty object is enough to make "es" available.
    LangDir d({{"en.json", kEn}, {"de.json", kDe}, {"es.json", "{}"}});
    // The first non-empty variable wins, in the order LC_ALL, LC_MESSAGES, LANG. In the fifth case
    // the empty LC_ALL is skipped, so es_ES beats de_DE.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, std::nullopt, "es_ES.UTF-8", "es"},
             {std::nullopt, std::nullopt, "it_IT.UTF-8", "en"},  // no it.json
             {std::nullopt, std::nullopt, "DE-at", "de"},
             {"de_AT.UTF-8@euro", std::nullopt, "es_ES.UTF-8", "de"},
             {"", "es_ES", "de_DE", "es"},
             {std::nullopt, std::nullopt, "C.UTF-8", "en"},
             {std::nullopt, std::nullopt, "POSIX", "en"},
             {std::nullopt, std::nullopt, std::nullopt, "en"},
         }) {
        // Lives for one pass of the loop, so each case starts from the original environment.
        LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
        EXPECT_EQ(i18n::detect_system_locale(), c.expected)
            << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " " << c.lang.value_or("-");
        EXPECT_EQ(i18n::resolve("auto"), c.expected);
        EXPECT_EQ(i18n::resolve(""), c.expected);
    }
}

TEST(SystemLocale, WithoutEnglishPicksAnAvailableLanguage) {
    LangDir d({{"de.json", kDe}});
    LocaleEnv env(std::nullopt, std::nullopt, "it_IT.UTF-8");
    // Neither "it" nor the usual "en" has a file, so the only language present is taken.
    EXPECT_EQ(i18n::detect_system_locale(), "de");
}

TEST(Cache, GoodFilesStayBrokenFilesAreRetried) {
    LangDir d({{"en.json", kEn}, {"de.json", "{ kaputt"}});
    EXPECT_EQ(i18n::load("de"), Json::object());
    // The cache isn't cleared in between, so this passes only if the failed read was not
    // remembered.
    write_text(d.dir / "de.json", kDe);
    EXPECT_EQ(i18n::load("de")["menu.file"], "Datei");

    // Once a good table is loaded, a changed file goes unnoticed, in load and in get_strings
    // alike.
    write_text(d.dir / "de.json", R"({"menu.file": "Geändert"})");
    EXPECT_EQ(i18n::load("de")["menu.file"], "Datei");
    EXPECT_EQ(i18n::get_strings("de")["menu.file"], "Datei");
}

TEST(Load, CodeCannotLeaveTheFolder) {
    TempDir outer;
    // The file exists and is valid JSON, so an empty result below can't come from a failed read.
    write_text(outer / "secret.json", R"({"k": "v"})");
    fs::create_directories(outer / "i18n");
    write_text(outer / "i18n" / "en.json", kEn);
    i18n::set_i18n_dir(outer / "i18n");
    i18n::clear_cache();
    EXPECT_EQ(i18n::load("../secret"), Json::object());
    EXPECT_EQ(i18n::get_strings("../secret"), i18n::load("en"));
    i18n::set_i18n_dir({});
}

TEST(Shipped, EveryMenuKeyInBothLanguages) {
    i18n::set_i18n_dir(lt::testing::source_dir() / "resources" / "i18n");
    i18n::clear_cache();
    // The labels must match de.json exactly, including those that are English there, so a changed
    // translation has to be changed here as well.
    const std::map<std::string, std::string> german = {
        {"menu.file", "Datei"},
        {"menu.open_track", "Track öffnen…"},
        {"menu.export_gpx", "Als GPX exportieren…"},
        {"menu.export_kml", "Als KML exportieren…"},
        {"menu.export_kmz", "Als KMZ exportieren…"},
        {"menu.export_tcx", "Als TCX exportieren…"},
        {"menu.export_geojson", "Als GeoJSON exportieren…"},
        {"menu.export_csv", "Als CSV exportieren…"},
        {"menu.batch", "Batch…"},
        {"menu.settings", "Settings…"},
        {"menu.help", "Help"},
        {"menu.user_guide", "User Guide"},
        {"menu.mapbox_help", "Mapbox Token Help"},
        {"menu.feedback", "Feedback / Fehler melden…"},
        {"menu.open_log", "Open Log File"},
        {"menu.support", "Entwicklung unterstützen ☕"},
        {"menu.youtube", "YouTube-Kanal"},
        {"menu.blog", "Blog (lumotrek.app)"},
        {"menu.about", "About Lumotrek Studio"},
    };
    Json en = i18n::load("en"), de = i18n::load("de");
    for (const auto& [key, label] : german) {
        // contains comes first because operator[] on a non-const object would insert the missing
        // key.
        EXPECT_TRUE(en.contains(key) && en[key].is_string()) << key;
        EXPECT_EQ(de.value(key, ""), label) << key;
    }
    // The interface keys need an English text wherever German has one.
    for (const auto& [key, value] : de.items()) EXPECT_TRUE(en.contains(key)) << key;
    // Adding a language file to the resources means raising this number.
    EXPECT_EQ(i18n::available_locales().size(), 2u);
    i18n::set_i18n_dir({});
}
