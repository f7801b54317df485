// The chart page in the real headless browser: what advanceFrame draws.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/heightanim/heightanim.h"
#include "platform/browser/browser.h"

using namespace lt::heightanim;
using lt::Json;

namespace {

const std::vector<double> kDist = {0, 1000, 2000, 3000};
const std::vector<double> kEle = {100, 200, 150, 300};

// One browser serves the whole suite, and each test opens its own page in it. A test's page_ goes
// with its fixture object, before TearDownTestSuite closes the browser.
class ChartPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { browser_ = std::make_unique<lt::platform::Browser>(); }
    static void TearDownTestSuite() { browser_.reset(); }

    // Must come before eval and the helpers built on it, since page_ is null until then. The
    // viewport takes the chart's own size.
    void open(const HeightConfig& cfg) {
        lt::platform::PageOptions po;
        po.width = cfg.width;
        po.height = cfg.height;
        page_ = std::make_unique<lt::platform::Page>(browser_->new_page(po));
        page_->set_content(_make_html(cfg, kDist, kEle));
    }
    Json eval(const std::string& js) { return page_->evaluate(js); }
    // std::to_string writes the progress with six decimals. The value of the script is that of its
    // last expression, the waitForRender call.
    void advance(double p) { eval("window.advanceFrame(" + std::to_string(p) + "); window.waitForRender()"); }
    std::string attr(const std::string& selector, const std::string& name) {
        Json v = eval("(() => { const n = document.querySelector('" + selector + "'); return n ? n.getAttribute('" +
                      name + "') : null; })()");
        return v.is_string() ? v.get<std::string>() : std::string("<none>");
    }
    std::string text(const std::string& selector) {
        Json v = eval("(() => { const n = document.querySelector('" + selector + "'); return n ? n.textContent : null; })()");
        return v.is_string() ? v.get<std::string>() : std::string("<none>");
    }
    std::vector<std::string> texts(const std::string& selector) {
        Json v = eval("Array.from(document.querySelectorAll('" + selector + "')).map(n => n.textContent)");
        return v.get<std::vector<std::string>>();
    }
    int count(const std::string& selector) {
        return eval("document.querySelectorAll('" + selector + "').length").get<int>();
    }

    static std::unique_ptr<lt::platform::Browser> browser_;
    std::unique_ptr<lt::platform::Page> page_;
};
std::unique_ptr<lt::platform::Browser> ChartPage::browser_;

}  // namespace

TEST_F(ChartPage, StartsEmptyAndReady) {
    open(HeightConfig{});
    EXPECT_EQ(eval("window._ready === true && window.isReady() === true"), Json(true));
    EXPECT_EQ(attr("#bg", "fill"), "#1a1a1a");
    EXPECT_EQ(attr("#line", "d"), "<none>");  // nothing grown at progress 0
    EXPECT_EQ(count("#box"), 0);
    EXPECT_EQ(texts("text.xlabel"), (std::vector<std::string>{"0.0 km", "0.5 km", "1.0 km", "1.5 km", "2.0 km",
                                                               "2.5 km", "3.0 km"}));
    EXPECT_EQ(texts("text.ylabel"), (std::vector<std::string>{"100 m", "150 m", "200 m", "250 m", "300 m"}));
    // 7 distance ticks plus 5 elevation ticks. The selector is a tag name, so the curve with the
    // id "line" would not be counted.
    EXPECT_EQ(count("line"), 12);  // a grid line at each round tick
}

TEST_F(ChartPage, HalfwayInterpolatesTheEndPoint) {
    open(HeightConfig{});
    advance(0.5);
    // Point 0, point 1, then the point between 1 and 2 at 1.5 km (175 m).
    EXPECT_EQ(attr("#line", "d"), "M80.0 988.0 L680.0 573.7 L980.0 677.3");
    // The curve's outline, closed along the plot's bottom edge at y 1000 (1080 less the 80 px
    // margin) and back to x 80. In x, 1.5 of 3 km is half of the 1800 px plot: 80 + 900 = 980.
    EXPECT_EQ(attr("#area", "d"), "M80.0 988.0 L680.0 573.7 L980.0 677.3 L980.0 1000.0 L80.0 1000.0 Z");
    EXPECT_EQ(attr("#line", "stroke-width"), "4");
    EXPECT_EQ(attr("#marker", "cx"), "980");
    // The path rounds its coordinates to one decimal, so the marker is compared within half of
    // that step.
    EXPECT_NEAR(std::stod(attr("#marker", "cy")), 677.3, 0.05);
    EXPECT_EQ(attr("#halo", "r"), "10");
    EXPECT_EQ(text("#box-dist"), "\u2197 1.50 km");
    EXPECT_EQ(text("#box-ele"), "\u26f0 175 m");
    EXPECT_EQ(attr("#box", "x"), std::to_string(1920 - 40 - 220));

    advance(1.0);
    // At full progress the last vertex is the track's own end, at x 80 + 1800 = 1880.
    EXPECT_EQ(attr("#line", "d"), "M80.0 988.0 L680.0 573.7 L1280.0 780.9 L1880.0 159.4");
    EXPECT_EQ(text("#box-ele"), "\u26f0 300 m");
    advance(0.0);  // going back removes what was drawn
    EXPECT_EQ(count("#line"), 0);
}

TEST_F(ChartPage, TrimmedRangeCountsFromItsStart) {
    HeightConfig cfg;
    // A quarter and three quarters of 3 km cut out 750 m to 2250 m. Labels and box count from the
    // cut, so the end reads 1.50 km, not 2.25 km.
    cfg.trim_start = 0.25;
    cfg.trim_end = 0.75;
    open(cfg);
    EXPECT_EQ(texts("text.xlabel").back(), "1.4 km");  // the last round tick of 1.5 km
    EXPECT_EQ(texts("text.xlabel").front(), "0.0 km");
    advance(1.0);
    EXPECT_EQ(text("#box-dist"), "\u2197 1.50 km");
    // A quarter of the way from 150 m to 300 m, rounded to whole metres for the box.
    EXPECT_EQ(text("#box-ele"), "\u26f0 188 m");  // 187.5 at 2.25 km
}

TEST_F(ChartPage, SwitchesAndTransparency) {
    HeightConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    cfg.grid_enabled = false;
    cfg.show_axes = false;
    cfg.show_marker = false;
    cfg.transparent_background = true;
    cfg.line_color = "#00aaff";
    open(cfg);
    // Drawing well past the start makes the zero counts below meaningful: at progress 0 the marker
    // and box would be absent whatever the switches say.
    advance(0.7);
    EXPECT_EQ(count("#bg"), 0);
    EXPECT_EQ(count("line"), 0);
    EXPECT_EQ(count("text.xlabel") + count("text.ylabel"), 0);
    EXPECT_EQ(count("#marker") + count("#halo"), 0);
    EXPECT_EQ(attr("#line", "stroke"), "#00aaff");
    EXPECT_EQ(count("#box"), 1);
    // Dropping the background shape is not enough, as a coloured body would still show through.
    // Browsers report "transparent" in this computed form.
    EXPECT_EQ(eval("getComputedStyle(document.body).backgroundColor"), Json("rgba(0, 0, 0, 0)"));
}
