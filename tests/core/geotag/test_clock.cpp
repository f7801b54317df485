#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/geotag/clock.h"
#include "core/geotag/match.h"
#include "core/geotag/match_internal.h"

using lt::exif::CaptureTime;
using lt::exif::parse_capture_time;
using namespace lt::geotag;

namespace {

CaptureTime ct(const std::string& s) { return *parse_capture_time(s); }
int64_t us(const std::string& iso) { return *lt::gpx::parse_iso_time_us(iso); }

constexpr int64_t kDayUs = 86400LL * 1000000;

// A camera whose clock reads `start_error_s` off at the first day and gains
// `gain_s_per_day` per day after: its reading of the true instant.
CaptureTime reading(int64_t true_us, int64_t first_us, double start_error_s, double gain_s_per_day) {
    const double days = static_cast<double>(true_us - first_us) / kDayUs;
    const int64_t r = true_us + std::llround((start_error_s + gain_s_per_day * days) * 1e6);
    return CaptureTime(std::chrono::seconds(r / 1000000));
}

}  // namespace

TEST(ClockCorrection, ZoneOffsetAndDrift) {
    struct Case {
        const char* what;
        ClockCorrection c;
        bool tz_known;
        const char* capture;
        const char* corrected;
    };
    ClockCorrection drift;
    drift.drift_s_per_day = -40;
    drift.epoch_us = us("2024-05-01T10:00:00Z");
    ClockCorrection zoned_drift = drift;
    zoned_drift.tz_offset_seconds = 7200;
    const Case cases[] = {
        {"nothing", {}, false, "2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
        {"offset", {90, 0, 0, 0}, false, "2024-05-01T10:00:00", "2024-05-01T10:01:30+00:00"},
        {"zone off a local time", {0, 7200, 0, 0}, false, "2024-05-01T12:00:00", "2024-05-01T10:00:00+00:00"},
        {"zone kept off a UTC time", {0, 7200, 0, 0}, true, "2024-05-01T12:00:00", "2024-05-01T12:00:00+00:00"},
        {"drift at the epoch", drift, false, "2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
        {"drift five days on", drift, false, "2024-05-06T10:00:00", "2024-05-06T09:56:40+00:00"},
        {"drift half a day before", drift, false, "2024-04-30T22:00:00", "2024-04-30T22:00:20+00:00"},
        // The epoch is a zoned time: 12:00 local at UTC+2 is the epoch itself.
        {"drift counted from the zoned time", zoned_drift, false, "2024-05-06T12:00:00", "2024-05-06T09:56:40+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lt::gpx::format_iso_time_utc(corrected_time_us(ct(c.capture), c.tz_known, c.c)), c.corrected);
    }
}

TEST(FitClock, OneTwoAndManyReferences) {
    const int64_t first = us("2024-05-01T08:00:00Z");
    // One reference: a constant offset, as one photo placed by hand always gave.
    const ClockFit one = fit_clock({{"a", ct("2024-05-01T10:00:00"), false, us("2024-05-01T08:00:30Z")}}, 0);
    EXPECT_DOUBLE_EQ(one.correction.offset_seconds, -7170.0);
    EXPECT_EQ(one.correction.drift_s_per_day, 0.0);
    ASSERT_EQ(one.residuals.size(), 1u);
    EXPECT_EQ(one.residuals[0].residual_s, 0.0);

    // A camera 13 min behind that gains 40 s a day, over ten days: two or
    // more exact references give the clock back with no residuals, and a
    // zone of the camera changes the offset, never the drift.
    for (int n : {2, 3, 6}) {
        for (double zone : {0.0, 3600.0}) {
            SCOPED_TRACE(std::to_string(n) + " references, zone " + std::to_string(zone));
            std::vector<ClockReference> refs;
            for (int i = 0; i < n; ++i) {
                const int64_t truth = first + i * (9 * kDayUs / std::max(1, n - 1)) + 1234567;
                const CaptureTime local = reading(truth, first, -780 + zone, 40);
                refs.push_back({std::to_string(i), local, false, truth});
            }
            const ClockFit fit = fit_clock(refs, zone);
            EXPECT_NEAR(fit.correction.drift_s_per_day, -40.0, 0.05);
            for (const auto& r : fit.residuals) EXPECT_LT(std::fabs(r.residual_s), 1.0) << r.path;
            // Any photo of the trip comes out within a second of the truth.
            const int64_t truth = first + 7 * kDayUs + 3 * 3600 * 1000000LL;
            const CaptureTime photo = reading(truth, first, -780 + zone, 40);
            EXPECT_LT(std::llabs(corrected_time_us(photo, false, fit.correction) - truth), 1500000);
        }
    }

    // Noisy placements: the line lies between them; each residual is the
    // corrected time minus where that photo was placed.
    std::vector<ClockReference> noisy;
    const double noise[] = {+4, -4, +4, -4};
    for (int i = 0; i < 4; ++i) {
        const int64_t truth = first + i * 3 * kDayUs;
        noisy.push_back({std::to_string(i), reading(truth, first, 0, 0), true,
                         truth + static_cast<int64_t>(noise[i] * 1e6)});
    }
    const ClockFit fit = fit_clock(noisy, 0);
    double sum = 0;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(fit.residuals[i].offset_seconds, noise[i], 1e-6);
        sum += fit.residuals[i].residual_s;
    }
    EXPECT_NEAR(sum, 0.0, 1e-5);
    // The line through +4, -4, +4, -4 at days 0, 3, 6, 9 stands at +2.4 on day 0.
    EXPECT_NEAR(fit.residuals[0].residual_s, -1.6, 1e-5);
}

TEST(FitClock, Refusals) {
    struct Case {
        const char* what;
        std::vector<ClockReference> refs;
        const char* message_start;
    };
    const Case cases[] = {
        {"no references", {}, "Keine Referenzfotos"},
        {"one capture time for all",
         {{"a", ct("2024-05-01T10:00:00"), true, us("2024-05-01T10:00:00Z")},
          {"b", ct("2024-05-01T10:00:00"), true, us("2024-05-01T10:05:00Z")}},
         "Die Referenzfotos haben alle dieselbe Aufnahmezeit"},
        // Two photos a minute apart placed an hour apart: 59 min per
        // minute is no clock.
        {"more than an hour a day",
         {{"a", ct("2024-05-01T10:00:00"), true, us("2024-05-01T10:00:00Z")},
          {"b", ct("2024-05-01T10:01:00"), true, us("2024-05-01T11:00:00Z")}},
         "Die Referenzen ergäben einen Gang der Uhr von +5097600 s pro Tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            fit_clock(c.refs, 0);
            ADD_FAILURE() << "no refusal";
        } catch (const GeotagError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
    // Exactly an hour a day is still a clock.
    const ClockFit edge = fit_clock({{"a", ct("2024-05-01T10:00:00"), true, us("2024-05-01T10:00:00Z")},
                                     {"b", ct("2024-05-02T10:00:00"), true, us("2024-05-02T11:00:00Z")}},
                                    0);
    EXPECT_NEAR(edge.correction.drift_s_per_day, 3600.0, 1e-6);
}
