/*
 * Checks XMP sidecars: the files next to a RAW photo that take its GPS position and capture time,
 * so that the photo itself needs no change. Path, argument list and XMP detection are tested as
 * plain functions. The other tests let the fixture make a fresh DNG, write or shift through the
 * public functions and read the sidecar back with exiftool. Several of them compare the DNG at the
 * end with the bytes taken before the first write. Refusals are expected as ExifWriteError.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "core/exif/sidecar.h"
#include "core/exif/write.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using lt::testing::exiftool_value;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// The fields are taken as UTC, since sys_days knows no zone. Where a test expects local time, it
// converts with _local_exif_time.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// A sidecar as a raw developer leaves it: a rating, keywords, an edit
// history of structures, and a position of its own.
constexpr const char* kDeveloperSidecar = R"(<?xml version="1.0" encoding="UTF-8"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="XMP Core 4.4.0-Exiv2">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:darktable="http://darktable.sf.net/"
    xmlns:exif="http://ns.adobe.com/exif/1.0/"
   xmp:Rating="3"
   darktable:history_end="2"
   exif:GPSLatitude="10,0.0N"
   exif:GPSAltitude="500/1">
   <dc:subject><rdf:Bag><rdf:li>Berg</rdf:li><rdf:li>Urlaub</rdf:li></rdf:Bag></dc:subject>
   <darktable:history>
    <rdf:Seq>
     <rdf:li darktable:num="0" darktable:operation="exposure" darktable:params="0000000000"/>
     <rdf:li darktable:num="1" darktable:operation="colorin" darktable:params="gz02eJxjZ"/>
    </rdf:Seq>
   </darktable:history>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)";

class Sidecars : public ::testing::Test {
protected:
    void SetUp() override {
        _skip_orphan_sweep();
        raw_ = dir_ / "IMG_0001.dng";
        // This time carries no zone offset. It is the one a shift starts from when the sidecar has
        // no capture time of its own.
        lt::testing::make_dng(raw_, {"-DateTimeOriginal=2024:05:01 12:05:00"});
        // Read after make_dng has put its tags in, so any later difference comes from the code
        // under test.
        original_ = lt::read_file(raw_);
    }
    // gtest calls this before the members are destroyed, so the daemon ends while dir_ still
    // exists.
    void TearDown() override { ExifToolDaemon::shutdown(); }

    // The suffix is appended to the full name, not put in place of .dng, so photos that differ
    // only in their extension get separate sidecars.
    fs::path sidecar() const { return dir_ / "IMG_0001.dng.xmp"; }
    std::string xmp(const std::string& tag) const { return exiftool_value(sidecar(), tag); }

    TempDir dir_;
    fs::path raw_;
    std::string original_;
};

}  // namespace

TEST(SidecarValues, PathAndArguments) {
    EXPECT_EQ(sidecar_path("/p/IMG_0001.CR2"), fs::path("/p/IMG_0001.CR2.xmp"));
    // Latitude and longitude keep their sign in the number, while the altitude is split: -12.345
    // becomes 12.345 with reference 1. The wildcard with an empty value comes first and deletes
    // old GPS tags, so one that is not written again cannot linger.
    EXPECT_EQ(_build_sidecar_gps_args(-33.5, -70.25, -12.345, at(2024, 5, 1, 23, 59, 59)),
              (std::vector<std::string>{"-XMP-exif:GPS*=", "-XMP-exif:GPSLatitude#=-33.5", "-XMP-exif:GPSLongitude#=-70.25",
                                        "-XMP-exif:GPSAltitude#=12.345", "-XMP-exif:GPSAltitudeRef#=1",
                                        "-XMP-exif:GPSDateTime=2024:05:01 23:59:59Z"}));
    // An altitude of 0 counts as above sea level, reference 0. That it is the last argument also
    // shows that no GPSDateTime is added without a time.
    EXPECT_EQ(_build_sidecar_gps_args(0, 0, 0.0, std::nullopt).back(), "-XMP-exif:GPSAltitudeRef#=0");

    struct Case {
        const char* what;
        std::string text;
        bool xmp;
    };
    const Case cases[] = {
        {"a developer's sidecar", kDeveloperSidecar, true},
        {"with the packet header", "\xEF\xBB\xBF<?xpacket begin='' id='W5M0'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>", true},
        {"a bare RDF", "<!-- old --><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>", true},
        {"another XML format", "<gpx version='1.1'><trk/></gpx>", false},
        {"broken XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF>", false},
        {"text", "garbage\n", false},
        {"a JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_looks_like_xmp(c.text), c.xmp) << c.what;
}

// A new sidecar read back by exiftool; the RAW file keeps every byte.
TEST_F(Sidecars, NewSidecarRoundTrip) {
    write_gps_sidecar(raw_, -33.5, -70.25, -12.345, at(2024, 5, 1, 10, 20, 30));
    ASSERT_TRUE(fs::exists(sidecar()));
    EXPECT_EQ(xmp("XMP-exif:GPSLatitude"), "-33.5");
    EXPECT_EQ(xmp("XMP-exif:GPSLongitude"), "-70.25");
    EXPECT_EQ(xmp("XMP-exif:GPSAltitude"), "12.345");
    EXPECT_EQ(xmp("XMP-exif:GPSAltitudeRef"), "1");
    EXPECT_EQ(xmp("XMP-exif:GPSDateTime"), "2024:05:01 10:20:30Z");
    EXPECT_EQ(lt::read_file(raw_), original_);
    // An empty value means the tag is missing: the position went into the sidecar alone.
    EXPECT_EQ(exiftool_value(raw_, "GPSLatitude"), "");

    // The capture time set in the sidecar, then shifted there.
    set_sidecar_datetime(raw_, at(2024, 5, 1, 10, 0, 0));
    // The result depends on the zone of the machine running the test, so the expected text is
    // computed here instead of written out.
    const auto [date, offset] = _local_exif_time(at(2024, 5, 1, 10, 0, 0));
    EXPECT_EQ(xmp("XMP-exif:DateTimeOriginal"), date + offset);
    // 3725 s are 1 h 2 min 5 s, so 10:00:00 UTC goes back to 08:57:55.
    shift_sidecar_datetime(raw_, -3725);
    const auto [shifted, offset2] = _local_exif_time(at(2024, 5, 1, 8, 57, 55));
    EXPECT_EQ(xmp("XMP-exif:DateTimeOriginal"), shifted + offset2);
    EXPECT_EQ(xmp("XMP-exif:GPSLatitude"), "-33.5");
    EXPECT_EQ(lt::read_file(raw_), original_);
}

// Merged into an existing sidecar: its other tags stay, its old position
// goes entirely.
TEST_F(Sidecars, ExistingSidecarKeepsItsOtherTags) {
    write_text(sidecar(), kDeveloperSidecar);
    // No altitude is given, so the 500 m of the old position must vanish and not end up beside the
    // new coordinates.
    write_gps_sidecar(raw_, 47.5, 11.25);
    EXPECT_EQ(xmp("XMP-exif:GPSLatitude"), "47.5");
    EXPECT_EQ(xmp("XMP-exif:GPSLongitude"), "11.25");
    EXPECT_EQ(xmp("XMP-exif:GPSAltitude"), "");
    EXPECT_EQ(xmp("XMP-xmp:Rating"), "3");
    EXPECT_EQ(xmp("XMP-dc:Subject"), "Berg, Urlaub");
    // Without -struct exiftool flattens structures into separate lists, and the link between the
    // fields of one history step would be lost.
    const auto r = lt::platform::run_capture({"exiftool", "-j", "-struct", "-XMP-darktable:History", sidecar().string()},
                                             std::chrono::seconds(60));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lt::Json::parse(r.out)[0]["History"],
              lt::Json::parse(R"([{"Num": 0, "Operation": "exposure", "Params": "0000000000"},
                                  {"Num": 1, "Operation": "colorin", "Params": "gz02eJxjZ"}])"));
    // Without a capture time of its own the sidecar takes the file's, shifted.
    shift_sidecar_datetime(raw_, 90);
    // 12:05:00 from the DNG plus 90 s. No offset follows, as the DNG has none to take over.
    EXPECT_EQ(xmp("XMP-exif:DateTimeOriginal"), "2024:05:01 12:06:30");
    shift_sidecar_datetime(raw_, 0.4);  // rounds to nothing
    EXPECT_EQ(xmp("XMP-exif:DateTimeOriginal"), "2024:05:01 12:06:30");
    EXPECT_EQ(lt::read_file(raw_), original_);
}

// A sidecar that is no XMP file, or no file at all, is refused and stays.
TEST_F(Sidecars, RefusesWhatIsNoSidecar) {
    const std::string contents[] = {"garbage\n", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "<gpx/>", ""};
    for (const auto& c : contents) {
        write_text(sidecar(), c);
        try {
            write_gps_sidecar(raw_, 47.5, 11.25);
            // A non-fatal failure, so the loop still checks the remaining contents.
            ADD_FAILURE() << "written over " << c;
        } catch (const ExifWriteError& e) {
            EXPECT_STREQ(e.what(), "Sidecar IMG_0001.dng.xmp ist keine XMP-Datei – sie bleibt unverändert");
        }
        EXPECT_EQ(lt::read_file(sidecar()), c);
    }
    // The file from the last pass has to go first, because a directory cannot be created in its
    // place.
    fs::remove(sidecar());
    fs::create_directory(sidecar());
    EXPECT_THROW(write_gps_sidecar(raw_, 47.5, 11.25), ExifWriteError);
    EXPECT_THROW(shift_sidecar_datetime(raw_, 60), ExifWriteError);
    EXPECT_EQ(lt::read_file(raw_), original_);
}

// A folder that takes no new file: refused with a message before exiftool
// is asked, nothing appears. Checked as an ordinary user, since root may
// write anywhere.
TEST_F(Sidecars, ReadOnlyFolder) {
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    lt::testing::make_dng(locked / "a.dng");
    // The child may run under another user id, which needs this right to pass through the
    // temporary folder. Without it the path lookup would fail before the write protection is
    // reached.
    fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
    // Root rights once given up cannot be regained, so a child process drops them. It leaves
    // through _exit, which keeps it from running the cleanup of the parent's test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go before the user id, since after setuid the process may no longer change them.
        // Exit codes: 0 expected message, 1 write succeeded, 2 other message, 3 rights not
        // dropped, 4 other exception.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
        try {
            write_gps_sidecar(locked / "a.dng", 47.5, 11.25);
            _exit(1);
        } catch (const ExifWriteError& e) {
            _exit(std::string(e.what()) == "Ordner schreibgeschützt – Sidecar a.dng.xmp kann nicht geschrieben werden" ? 0 : 2);
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Restored before the checks below, as a failing ASSERT returns at once and the folder could
    // then not be emptied.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(locked / "a.dng.xmp"));
}
