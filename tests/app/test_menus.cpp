// Menu labels from the active language, with the built-in texts where a
// key is missing. What each entry calls is tested on a display (test_window).
#include "app/menus.h"

#include <gtest/gtest.h>

#include <map>

using lt::Json;

namespace {

std::vector<std::string> labels(const lt::platform::Menu& m) {
    std::vector<std::string> out;
    for (const auto& item : m.items) out.push_back(item.label);
    return out;
}

TEST(Menus, DefaultsWithoutStringsAndLanguageLabelsWithThem) {
    auto menus = lt::app::build_menus(Json::object());
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[0].title, "Datei");
    EXPECT_EQ(labels(menus[0]),
              (std::vector<std::string>{"Track öffnen…", "Als GPX exportieren…", "Als KML exportieren…",
                                        "Als KMZ exportieren…", "Als TCX exportieren…", "Als GeoJSON exportieren…",
                                        "Als CSV exportieren…", "", "Rendern", "Batch…", "", "Settings…", "",
                                        "Fenster schließen", "Beenden"}));
    EXPECT_EQ(menus[1].title, "Help");
    EXPECT_EQ(labels(menus[1]),
              (std::vector<std::string>{"User Guide", "Mapbox Token Help", "Feedback / Fehler melden…", "Open Log File",
                                        "", "Entwicklung unterstützen ☕", "YouTube-Kanal", "Blog (lumotrek.app)", "",
                                        "About Lumotrek Studio"}));

    Json strings = {{"menu.file", "Fichier"}, {"menu.youtube", "Chaîne YouTube"}, {"menu.blog", 7}};
    menus = lt::app::build_menus(strings);
    EXPECT_EQ(menus[0].title, "Fichier");
    EXPECT_EQ(menus[1].items[6].label, "Chaîne YouTube");
    EXPECT_EQ(menus[1].items[7].label, "Blog (lumotrek.app)");  // not a text: the default
}

// The usual keys, each on the entry that does what the key promises; only
// the two closing entries close the window instead of calling the page.
TEST(Menus, CommonEntriesHaveTheirKeys) {
    auto menus = lt::app::build_menus(Json::object());
    std::map<std::string, std::string> keys;
    for (const auto& m : menus)
        for (const auto& item : m.items) {
            if (!item.accel.empty()) keys[item.accel] = item.label;
            EXPECT_EQ(item.closes_window, item.label == "Fenster schließen" || item.label == "Beenden") << item.label;
            if (item.closes_window) {
                EXPECT_TRUE(item.script.empty()) << item.label;
            }
        }
    EXPECT_EQ(keys, (std::map<std::string, std::string>{{"<Control>o", "Track öffnen…"},
                                                        {"<Control>e", "Als GPX exportieren…"},
                                                        {"<Control>r", "Rendern"},
                                                        {"<Control>w", "Fenster schließen"},
                                                        {"<Control>q", "Beenden"},
                                                        {"F1", "User Guide"}}));
}

}  // namespace
