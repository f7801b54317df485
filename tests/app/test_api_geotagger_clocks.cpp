// Camera clocks through the bridge: corrections per camera group, clock
// references placed by hand and the drift they give, interpolated
// positions, and RAW files written through sidecars.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/api.h"
#include "app/paths.h"
#include "base/logger.h"
#include "base/text.h"
#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "core/gpx/gpx.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::Api;
using lt::app::app_paths;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

constexpr int64_t kSecUs = 1000000;
constexpr int64_t kDayS = 86400;

int64_t utc_us(const std::string& iso) { return *lt::gpx::parse_iso_time_us(iso); }
std::string iso(int64_t us) { return lt::gpx::format_iso_time_utc(us); }

// "2024:05:01 12:05:00" of whole seconds since 1970 read as a clock.
std::string exif_clock(int64_t seconds) {
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
    return buf;
}

struct Shot {
    std::string name, make, model;
    std::string clock;  // DateTimeOriginal
    std::string offset = "";  // OffsetTimeOriginal, none when empty
};

// Small JPEGs whose capture times and cameras exiftool writes, all in one
// exiftool run.
std::map<std::string, std::string> make_shots(const fs::path& dir, const std::vector<Shot>& shots) {
    const fs::path base = dir / ".base.jpg";
    lt::testing::make_jpeg(base);
    std::string args;
    std::map<std::string, std::string> paths;
    for (const auto& s : shots) {
        const fs::path p = dir / s.name;
        fs::copy_file(base, p, fs::copy_options::overwrite_existing);
        args += "-overwrite_original\n-DateTimeOriginal=" + s.clock + "\n";
        if (!s.make.empty()) args += "-Make=" + s.make + "\n-Model=" + s.model + "\n";
        if (!s.offset.empty()) args += "-OffsetTimeOriginal=" + s.offset + "\n";
        args += p.string() + "\n-execute\n";
        paths[s.name] = p.string();
    }
    write_text(dir / ".args", args);
    const auto r = lt::platform::run_capture({"exiftool", "-q", "-@", (dir / ".args").string()}, std::chrono::seconds(120));
    EXPECT_EQ(r.code, 0) << r.err;
    fs::remove(base);
    fs::remove(dir / ".args");
    return paths;
}

class Clocks : public ::testing::Test {
protected:
    void SetUp() override {
        lt::exif::_skip_orphan_sweep();
        lt::app::create_startup_folders(app_paths());
        lt::logger::setup_logging(app_paths().app_support);
        fs::remove_all(app_paths().backups_dir);
        fs::create_directories(app_paths().backups_dir);
    }
    void TearDown() override { lt::exif::ExifToolDaemon::shutdown(); }

    Json call(const std::string& m, Json args = Json::array()) { return api_.call(m, args); }

    void load_track(const fs::path& gpx) {
        const Json t = call("geotagger_load_gpx", Json::array({gpx.string()}));
        ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
    }

    void register_and_read(const std::vector<std::string>& paths) {
        Json list = Json::array();
        for (const auto& p : paths) list.push_back(p);
        ASSERT_TRUE(call("geotagger_register_photos", Json::array({list}))["ok"].get<bool>());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (call("geotagger_poll_thumbs", Json::array({nullptr}))["progress"].value("running", false) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // path -> match record
    std::map<std::string, Json> match(Json args) {
        const Json r = call("geotagger_match", std::move(args));
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        std::map<std::string, Json> out;
        for (const auto& m : r.value("matches", Json::array())) out[m["path"].get<std::string>()] = m;
        return out;
    }

    Json wait_write() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        Json s = call("geotagger_write_status");
        while (!s.value("completed", false) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s = call("geotagger_write_status");
        }
        return s;
    }

    TempDir dir_;
    Api api_;
};

// 61 points a minute apart from 10:00 UTC, heading north-east.
void write_hour_track(const fs::path& p, int shift_s = 0) {
    std::string s = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
    const int64_t start = utc_us("2024-05-01T10:00:00Z") / kSecUs + shift_s;
    char buf[256];
    for (int i = 0; i <= 60; ++i) {
        std::snprintf(buf, sizeof buf, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>%d</ele><time>%s</time></trkpt>\n",
                      47.0 + i * 0.001234567, 11.0 + i * 0.000765432, 500 + i, iso((start + 60 * i) * kSecUs).c_str());
        s += buf;
    }
    write_text(p, s + "</trkseg></trk></gpx>\n");
}

std::set<std::string> zip_entries(const fs::path& archive) {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    std::set<std::string> names;
    if (!za) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.insert(zip_get_name(za, i, 0));
    zip_close(za);
    return names;
}

}  // namespace

// Three cameras in one batch: a camera on local time, a phone that stores
// its zone, and photos without a camera. Each group takes its own values or
// the defaults; without groups every photo takes the defaults, as always.
TEST_F(Clocks, CorrectionsPerCameraGroup) {
    write_hour_track(dir_ / "t.gpx");
    load_track(dir_ / "t.gpx");
    const auto p = make_shots(dir_.path(), {{"canon.jpg", "Canon", "Canon EOS R5", "2024:05:01 12:05:00"},
                                            {"phone.jpg", "Apple", "iPhone 15", "2024:05:01 12:10:00", "+02:00"},
                                            {"plain.jpg", "", "", "2024:05:01 10:20:00"}});
    register_and_read({p.at("canon.jpg"), p.at("phone.jpg"), p.at("plain.jpg")});

    const Json canon = "Canon EOS R5", phone = "Apple iPhone 15", unknown = nullptr;
    struct Case {
        const char* what;
        Json groups;
        const char *canon, *phone, *plain;
    };
    const Case cases[] = {
        {"no groups: the defaults for all", nullptr, "10:05:00", "10:10:00", "08:20:00"},
        {"no own values: the defaults", Json::array(), "10:05:00", "10:10:00", "08:20:00"},
        {"the unknown camera on UTC", Json::array({{{"camera", unknown}, {"tz_offset_minutes", 0}}}), "10:05:00",
         "10:10:00", "10:20:00"},
        {"an own offset, the default zone", Json::array({{{"camera", canon}, {"offset_seconds", 60}}}), "10:06:00",
         "10:10:00", "08:20:00"},
        {"an own zone, the default offset",
         Json::array({{{"camera", canon}, {"offset_seconds", nullptr}, {"tz_offset_minutes", 60}}}), "11:05:00",
         "10:10:00", "08:20:00"},
        // The phone stores its zone: an own offset moves it, a zone does not.
        {"a zoned phone", Json::array({{{"camera", phone}, {"offset_seconds", -30}, {"tz_offset_minutes", 300}}}),
         "10:05:00", "10:09:30", "08:20:00"},
        {"a camera without photos changes nothing", Json::array({{{"camera", "Nikon Z6"}, {"offset_seconds", 999}}}),
         "10:05:00", "10:10:00", "08:20:00"},
        {"the later entry of a camera wins",
         Json::array({{{"camera", canon}, {"offset_seconds", 60}}, {{"camera", canon}, {"offset_seconds", 120}}}),
         "10:07:00", "10:10:00", "08:20:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = match(Json::array({0.0, 600.0, 120.0, c.groups}));
        EXPECT_EQ(m[p.at("canon.jpg")]["matched_time_utc"], std::string("2024-05-01T") + c.canon + "+00:00");
        EXPECT_EQ(m[p.at("phone.jpg")]["matched_time_utc"], std::string("2024-05-01T") + c.phone + "+00:00");
        EXPECT_EQ(m[p.at("plain.jpg")]["matched_time_utc"], std::string("2024-05-01T") + c.plain + "+00:00");
        // Only a per-group match names the group and the clock offset it gave.
        EXPECT_EQ(m[p.at("canon.jpg")].contains("offset_seconds"), !c.groups.is_null());
        if (!c.groups.is_null()) {
            EXPECT_EQ(m[p.at("canon.jpg")]["camera"], canon);
        }
    }
    // The last per-group values stay with the workspace for the page.
    const Json g = call("geotagger_groups");
    ASSERT_TRUE(g["ok"].get<bool>()) << g.dump();
    ASSERT_EQ(g["groups"].size(), 3u);
    EXPECT_EQ(g["groups"][0]["camera"], canon);
    EXPECT_EQ(g["groups"][0]["count"], 1);
    EXPECT_EQ(g["groups"][0]["offset_seconds"], 120.0);
    EXPECT_EQ(g["groups"][0]["correction"]["tz_offset_minutes"], 120.0);
    EXPECT_EQ(g["groups"][2]["camera"], unknown);
    EXPECT_TRUE(g["groups"][2]["offset_seconds"].is_null());

    // Without the new arguments the answer is the one it always was, key
    // for key and byte for byte.
    const Json plain = call("geotagger_match", Json::array({30.0, 600.0, 120.0}));
    EXPECT_EQ(plain.dump(), call("geotagger_match", Json::array({30.0, 600.0, 120.0, nullptr, false})).dump());
    for (const auto& m : plain["matches"]) EXPECT_EQ(m.size(), 11u) << m.dump();

    for (const auto& [bad, message] : std::vector<std::pair<Json, std::string>>{
             {Json::object(), "Kameragruppen als Liste erwartet"},
             {Json::array({1}), "Kameragruppe als Objekt erwartet: 1"},
             {Json::array({{{"camera", 5}}}), "Kamera als Text erwartet: 5"},
             {Json::array({{{"camera", canon}, {"offset_seconds", "1h"}}}), "Zahl erwartet für offset_seconds: \"1h\""},
             {Json::array({{{"camera", canon}, {"tz_offset_minutes", 900}}}), "Zeitzone außerhalb von ±14 h: 15 h"},
         }) {
        const Json r = call("geotagger_match", Json::array({0.0, 600.0, 0.0, bad}));
        EXPECT_FALSE(r["ok"].get<bool>()) << bad.dump();
        EXPECT_EQ(r["error"], message);
    }
}

// Two cameras over ten days: one two hours ahead, one 13 minutes behind
// whose clock gains 40 s a day. Three references per camera, placed where
// the photos were taken, put every photo within 2 s of its true time.
TEST_F(Clocks, TwoCamerasOverTenDays) {
    // Each day 08:00 to 18:00 UTC, a point every 10 s, east along a line.
    const int64_t start_s = utc_us("2024-05-01T08:00:00Z") / kSecUs;
    constexpr int kPerDay = 3601;
    auto point = [](double i) { return std::pair<double, double>{47.0 + 2e-6 * i, 11.0 + 1e-4 * i}; };
    std::string gpx = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
    char buf[160];
    for (int d = 0; d < 10; ++d)
        for (int k = 0; k < kPerDay; ++k) {
            const auto [lat, lon] = point(d * kPerDay + k);
            std::snprintf(buf, sizeof buf, "<trkpt lat=\"%.7f\" lon=\"%.7f\"><time>%s</time></trkpt>\n", lat, lon,
                          iso((start_s + d * kDayS + 10 * k) * kSecUs).c_str());
            gpx += buf;
        }
    write_text(dir_ / "trip.gpx", gpx + "</trkseg></trk></gpx>\n");
    load_track(dir_ / "trip.gpx");
    // Where the line is at a true time (seconds since 1970).
    auto where = [&](int64_t t) {
        const int64_t d = (t - start_s) / kDayS;
        return point(static_cast<double>(d * kPerDay) + static_cast<double>(t - start_s - d * kDayS) / 10.0);
    };

    struct Photo {
        std::string path;
        int64_t truth;  // seconds since 1970
    };
    std::vector<Shot> shots;
    std::map<std::string, int64_t> truth;
    const int a_times[] = {1 * 3600 + 17 * 60 + 23, 4 * 3600 + 41 * 60 + 5, 8 * 3600 + 2 * 60 + 47};
    const int b_times[] = {2 * 3600 + 3 * 60 + 11, 5 * 3600 + 29 * 60 + 59, 9 * 3600 + 12 * 60 + 31};
    for (int d = 0; d < 10; ++d)
        for (int j = 0; j < 3; ++j) {
            const int64_t ta = start_s + d * kDayS + a_times[j] + 13 * d;
            const int64_t tb = start_s + d * kDayS + b_times[j] + 17 * d;
            const std::string na = "a_" + std::to_string(d) + "_" + std::to_string(j) + ".jpg";
            const std::string nb = "b_" + std::to_string(d) + "_" + std::to_string(j) + ".jpg";
            shots.push_back({na, "Canon", "Canon EOS R5", exif_clock(ta + 7200)});
            const double gained = 40.0 * static_cast<double>(tb - start_s) / kDayS;
            shots.push_back({nb, "OLYMPUS CORPORATION", "E-M1",
                             exif_clock(static_cast<int64_t>(std::floor(static_cast<double>(tb) - 780 + gained)))});
            truth[na] = ta;
            truth[nb] = tb;
        }
    const auto paths = make_shots(dir_.path(), shots);
    std::vector<std::string> list;
    for (const auto& [name, path] : paths) list.push_back(path);
    register_and_read(list);

    for (const char* ref : {"a_0_0.jpg", "a_5_1.jpg", "a_9_2.jpg", "b_0_1.jpg", "b_4_2.jpg", "b_9_0.jpg"}) {
        const auto [lat, lon] = where(truth[ref]);
        const Json r = call("geotagger_add_reference", Json::array({paths.at(ref), lat, lon}));
        ASSERT_TRUE(r["ok"].get<bool>()) << ref << ": " << r.dump();
    }
    for (const auto& [camera, drift, offset] :
         std::vector<std::tuple<std::string, double, double>>{{"Canon EOS R5", 0.0, -7200.0}, {"OLYMPUS CORPORATION E-M1", -40.0, 0.0}}) {
        const Json fit = call("geotagger_clock_fit", Json::array({camera}));
        ASSERT_TRUE(fit["ok"].get<bool>()) << fit.dump();
        EXPECT_NEAR(fit["drift_s_per_day"].get<double>(), drift, 0.2) << camera;
        if (offset != 0.0) {
            EXPECT_NEAR(fit["offset_seconds"].get<double>(), offset, 1.0) << camera;
        }
        ASSERT_EQ(fit["references"].size(), 3u);
        for (const auto& r : fit["references"]) EXPECT_LT(std::fabs(r["residual_s"].get<double>()), 1.0) << r.dump();
    }

    for (bool interpolate : {false, true}) {
        SCOPED_TRACE(interpolate ? "interpolated" : "nearest point");
        double worst_s = 0, worst_m = 0;
        for (const auto& [path, m] : match(Json::array({0.0, 600.0, 0.0, Json::array(), interpolate}))) {
            const int64_t t = truth[fs::path(path).filename().string()];
            const double err = std::fabs(static_cast<double>(utc_us(m["matched_time_utc"]) - t * kSecUs)) / kSecUs;
            worst_s = std::max(worst_s, err);
            const auto [lat, lon] = where(t);
            worst_m = std::max(worst_m, lt::gpx::_haversine_m(lat, lon, m["lat"].get<double>(), m["lon"].get<double>()));
        }
        std::printf("two cameras, %s: worst time error %.2f s, worst position error %.1f m\n",
                    interpolate ? "interpolated" : "nearest point", worst_s, worst_m);
        EXPECT_LE(worst_s, 2.0);
        // Points 10 s apart at 2.8 km/h: the nearest one is up to 5 s off,
        // an interpolated position within the time error.
        EXPECT_LE(worst_m, interpolate ? 2.0 : 6.0);
    }
    // Without groups the references are not used: the cameras' own clocks.
    auto plain = match(Json::array({0.0, 600.0, 0.0}));
    EXPECT_EQ(utc_us(plain[paths.at("a_3_1.jpg")]["matched_time_utc"]), (truth["a_3_1.jpg"] + 7200) * kSecUs);
}

// Bad references are refused with a message and leave the references as
// they were; references follow their photos and the track.
TEST_F(Clocks, ReferencesRefusedKeptAndMoved) {
    const auto p = make_shots(dir_.path(), {{"a.jpg", "Canon", "Canon EOS R5", "2024:05:01 12:05:00"},
                                            {"b.jpg", "Canon", "Canon EOS R5", "2024:05:01 12:05:00"},
                                            {"c.jpg", "Canon", "Canon EOS R5", "2024:05:01 12:06:00"},
                                            {"d.jpg", "Canon", "Canon EOS R5", "2024:05:01 12:50:00"}});
    lt::testing::make_jpeg(dir_ / "notime.jpg");
    register_and_read({p.at("a.jpg"), p.at("b.jpg"), p.at("c.jpg"), p.at("d.jpg"), (dir_ / "notime.jpg").string()});
    // Exactly on the point of minute i, as the file has it (seven decimals).
    auto at_minute = [](int i) {
        return Json::array({std::round((47.0 + i * 0.001234567) * 1e7) / 1e7, std::round((11.0 + i * 0.000765432) * 1e7) / 1e7});
    };
    auto add = [&](const std::string& path, int minute) {
        const Json ll = at_minute(minute);
        return call("geotagger_add_reference", Json::array({path, ll[0], ll[1]}));
    };
    EXPECT_EQ(add(p.at("a.jpg"), 5)["error"], "Track noch nicht geladen");
    write_hour_track(dir_ / "t.gpx");
    load_track(dir_ / "t.gpx");
    EXPECT_EQ(add((dir_ / "gone.jpg").string(), 5)["error"], "Foto nicht gefunden: " + (dir_ / "gone.jpg").string());
    EXPECT_EQ(add((dir_ / "notime.jpg").string(), 5)["error"], "Foto hat keine EXIF-Zeit");
    const Json first = add(p.at("a.jpg"), 5);
    ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
    // One reference: the offset that puts it on the spot, as one photo always gave.
    EXPECT_DOUBLE_EQ(first["group"]["correction"]["offset_seconds"].get<double>(), -7200.0);
    EXPECT_EQ(first["group"]["references"][0]["time_utc"], "2024-05-01T10:05:00+00:00");
    EXPECT_EQ(first["group"]["references"][0]["residual_s"], 0.0);

    // Same capture time elsewhere, and a drift of about 50 min a minute.
    const std::string same = add(p.at("b.jpg"), 30)["error"];
    EXPECT_EQ(same.rfind("Die Referenzfotos haben alle dieselbe Aufnahmezeit", 0), 0u) << same;
    const std::string wild = add(p.at("c.jpg"), 55)["error"];
    EXPECT_EQ(wild.rfind("Die Referenzen ergäben einen Gang der Uhr von +", 0), 0u) << wild;
    EXPECT_EQ(call("geotagger_groups")["groups"][0]["references"].size(), 1u);
    EXPECT_EQ(call("geotagger_clock_fit", Json::array({"Nikon Z6"}))["error"], "Keine Fotos der Kamera „Nikon Z6“");
    EXPECT_EQ(call("geotagger_clock_fit", Json::array({nullptr}))["error"],
              "Keine Referenzfotos der Kamera ohne Kameraangabe");

    // A second reference 45 minutes on, placed 10 s late: a drift.
    const Json ll = Json::array({47.0 + 50.1667 * 0.001234567, 11.0 + 50.1667 * 0.000765432});
    const Json second = call("geotagger_add_reference", Json::array({p.at("d.jpg"), ll[0], ll[1]}));
    ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
    const Json fit = call("geotagger_clock_fit", Json::array({"Canon EOS R5"}));
    EXPECT_NEAR(fit["drift_s_per_day"].get<double>(), 10.0 * 86400 / 2700, 0.5);
    EXPECT_NE(fit["epoch_utc"], nullptr);

    // A new track an hour later: the references are looked for there again.
    write_hour_track(dir_ / "later.gpx", 3600);
    load_track(dir_ / "later.gpx");
    EXPECT_EQ(call("geotagger_groups")["groups"][0]["references"][0]["time_utc"], "2024-05-01T11:05:00+00:00");
    // A removed photo takes its reference along; clearing takes them all.
    EXPECT_TRUE(call("geotagger_remove_reference", Json::array({p.at("d.jpg")}))["removed"].get<bool>());
    EXPECT_FALSE(call("geotagger_remove_reference", Json::array({p.at("d.jpg")}))["removed"].get<bool>());
    call("geotagger_remove_photos", Json::array({Json::array({p.at("a.jpg")})}));
    EXPECT_EQ(call("geotagger_groups")["groups"][0]["references"].size(), 0u);
    call("geotagger_clear");
    EXPECT_EQ(call("geotagger_groups")["groups"].size(), 0u);
}

// With sidecars on, RAW files keep their bytes: the position goes into
// NAME.xmp, the backup holds the sidecars that are replaced (not the RAW
// files), and a sidecar that is no XMP file is an error for that photo only.
TEST_F(Clocks, RawFilesThroughSidecars) {
    const fs::path jpg = dir_ / "a.jpg", fresh = dir_ / "b.dng", merged = dir_ / "c.dng", bad = dir_ / "d.dng";
    lt::testing::make_jpeg(jpg);
    for (const auto& p : {fresh, merged, bad}) lt::testing::make_dng(p, {"-DateTimeOriginal=2024:05:01 12:05:00"});
    write_text(dir_ / "c.dng.xmp",
               "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
               "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'/></rdf:RDF></x:xmpmeta>");
    write_text(dir_ / "d.dng.xmp", "keine XMP-Datei\n");
    const std::string before_fresh = lt::read_file(fresh), before_merged = lt::read_file(merged),
                      before_bad = lt::read_file(bad), before_sidecar = lt::read_file(dir_ / "c.dng.xmp");
    Json matches = Json::array();
    for (const auto& p : {jpg, fresh, merged, bad})
        matches.push_back(Json{{"path", p.string()}, {"lat", -33.5}, {"lon", 11.25}, {"alt", 12.0},
                               {"matched_time_utc", "2024-05-01T10:05:00+00:00"}, {"existing_gps", nullptr},
                               {"offset_seconds", 60.0}});
    // make_backup, overwrite, adjust_photo_time, offset, set_time_from_track, raw_sidecar
    const Json started = call("geotagger_start_write", Json::array({matches, true, false, true, 0.0, false, true}));
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
    const Json st = wait_write();
    EXPECT_EQ(st["done"], 3) << st.dump();
    ASSERT_EQ(st["errors"].size(), 1u) << st.dump();
    EXPECT_EQ(st["errors"][0], bad.string() + ": Sidecar d.dng.xmp ist keine XMP-Datei – sie bleibt unverändert");

    EXPECT_EQ(lt::read_file(fresh), before_fresh);
    EXPECT_EQ(lt::read_file(merged), before_merged);
    EXPECT_EQ(lt::read_file(bad), before_bad);
    EXPECT_EQ(lt::read_file(dir_ / "d.dng.xmp"), "keine XMP-Datei\n");
    for (const auto& sidecar : {dir_ / "b.dng.xmp", dir_ / "c.dng.xmp"}) {
        EXPECT_EQ(lt::testing::exiftool_value(sidecar, "XMP-exif:GPSLatitude"), "-33.5") << sidecar;
        // Each photo shifted by the clock offset of its own match.
        EXPECT_EQ(lt::testing::exiftool_value(sidecar, "XMP-exif:DateTimeOriginal"), "2024:05:01 12:06:00") << sidecar;
    }
    EXPECT_EQ(lt::testing::exiftool_value(dir_ / "c.dng.xmp", "XMP-xmp:Rating"), "4");
    EXPECT_EQ(lt::testing::exiftool_value(jpg, "GPSLatitude"), "-33.5");
    EXPECT_EQ(lt::testing::exiftool_value(jpg, "DateTimeOriginal"), "");  // it had none to shift
    ASSERT_TRUE(st["backup_path"].is_string());
    EXPECT_EQ(zip_entries(st["backup_path"].get<std::string>()),
              (std::set<std::string>{"a.jpg", "c.dng.xmp", "d.dng.xmp"}));
    EXPECT_NE(lt::read_file(dir_ / "c.dng.xmp"), before_sidecar);
}
