// Elapsed and remaining time of a render from its frame reports.
#include <gtest/gtest.h>

#include "app/job_clock.h"

using lt::app::FrameClock;
using lt::app::frame_counts;
using namespace std::chrono_literals;

TEST(FrameClock, ReadsFrameCountsOnlyFromFrameTexts) {
    const std::vector<std::pair<std::string, std::optional<std::pair<int, int>>>> cases = {
        {"Frame 20 / 510", std::pair{20, 510}},
        {"Frame 510 / 510", std::pair{510, 510}},
        {"Frame 3 / 10 (Tiles)", std::pair{3, 10}},
        {"Frame 11 / 10", std::nullopt},
        {"Frame 3 / 0", std::nullopt},
        {"Frame 3 / 10x", std::nullopt},
        {"Rendere 510 Frames …", std::nullopt},
        {"Karte laden …", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(frame_counts(text), want) << text;
}

// One frame a second after a slow first frame (tiles): no estimate before
// ten frames, then the rate of the frames after the first, counting down
// between reports.
TEST(FrameClock, EstimatesFromTheRateAfterTheFirstFrameOnceTenAreDone) {
    const auto t0 = FrameClock::Clock::time_point{};
    FrameClock clock(t0);
    clock.note("Karte laden …", t0 + 1s);
    EXPECT_FALSE(clock.remaining_s(t0 + 2s));
    clock.note("Frame 1 / 100", t0 + 30s);  // 30 s for the map and the first frame
    for (int f = 2; f <= 9; ++f) clock.note("Frame " + std::to_string(f) + " / 100", t0 + 30s + (f - 1) * 1s);
    EXPECT_FALSE(clock.remaining_s(t0 + 38s)) << "9 frames are too few";
    clock.note("Frame 10 / 100", t0 + 39s);
    ASSERT_TRUE(clock.frame_s());
    EXPECT_DOUBLE_EQ(*clock.frame_s(), 1.0);
    EXPECT_DOUBLE_EQ(*clock.remaining_s(t0 + 39s), 90.0);
    EXPECT_DOUBLE_EQ(*clock.remaining_s(t0 + 39500ms), 89.5);
    EXPECT_DOUBLE_EQ(*clock.remaining_s(t0 + 500s), 0.0) << "never below zero";
    EXPECT_DOUBLE_EQ(clock.elapsed_s(t0 + 39s), 39.0);

    // Texts after the frames (the encoder finishing) keep the estimate.
    clock.note("ffmpeg finalisiert …", t0 + 40s);
    EXPECT_TRUE(clock.remaining_s(t0 + 40s));

    // A second run of counts (another pass) measures anew.
    clock.note("Frame 1 / 20", t0 + 200s);
    EXPECT_FALSE(clock.remaining_s(t0 + 200s));
}
