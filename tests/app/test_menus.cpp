// Menu labels from the active language, with the built-in texts where a
// key is missing. What each entry calls is tested on a display (test_window).
#include "app/menus.h"

#include <gtest/gtest.h>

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
                                        "Als CSV exportieren…", "", "Settings…"}));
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

}  // namespace
