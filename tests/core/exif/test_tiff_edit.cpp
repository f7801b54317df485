#include <gtest/gtest.h>

#include "core/exif/exif_data.h"
#include "core/exif/fixtures.h"
#include "core/exif/jpeg_exif.h"
#include "core/exif/tiff_edit.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using lt::testing::TempDir;

namespace {

// The TIFF data of a JPEG's EXIF segment made by exiv2 with `tags`.
std::string block_with(const lt::testing::ExifTags& tags) {
    TempDir dir;
    fs::path p = dir / "a.jpg";
    lt::testing::make_jpeg(p, tags);
    return *read_jpeg_exif(p);
}

// A maker note whose bytes tell whether they moved: offsets inside it are
// absolute, as many cameras write them.
const lt::testing::ExifTags kCameraTags = {
    {"Exif.Image.Make", "Olympus"},
    {"Exif.Image.Model", "E-1"},
    {"Exif.Photo.DateTimeOriginal", "2024:08:15 11:42:00"},
    {"Exif.Photo.MakerNote", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20"},
};

std::string tag_of(const std::string& tiff, const char* key) {
    auto block = decode_exif_block(tiff);
    if (!block) return "<undecodable>";
    auto it = block->data.findKey(Exiv2::ExifKey(key));
    return it == block->data.end() ? "" : it->toString();
}

void put_gps(TiffEditor& t, double lat) {
    t.clear(TiffIfd::gps);
    t.set(TiffIfd::gps, 0, t.bytes({2, 3, 0, 0}));
    t.set(TiffIfd::gps, 1, t.ascii(lat >= 0 ? "N" : "S"));
    t.set(TiffIfd::gps, 2, t.rationals({{static_cast<uint32_t>(std::abs(lat)), 1}, {0, 1}, {0, 10000}}));
}

std::string gps_written(const std::string& tiff, double lat) {
    auto t = TiffEditor::open(tiff);
    EXPECT_TRUE(t);
    if (!t) return tiff;
    put_gps(*t, lat);
    return t->result();
}

// Offsets inside the old data where the new data differ.
std::vector<size_t> changed_bytes(const std::string& old, const std::string& now) {
    std::vector<size_t> out;
    for (size_t i = 0; i < old.size(); ++i)
        if (i >= now.size() || old[i] != now[i]) out.push_back(i);
    return out;
}

}  // namespace

TEST(TiffEditor, AddingTheGpsIfdMovesNoByteOfTheOldData) {
    const std::string old = block_with(kCameraTags);
    const std::string now = gps_written(old, -33);
    // Only the header's pointer to IFD0 changes: IFD0 gains the GPS pointer
    // and is written anew behind the old data.
    for (size_t i : changed_bytes(old, now)) EXPECT_TRUE(i >= 4 && i < 8) << i;
    EXPECT_GT(now.size(), old.size());
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSLatitudeRef"), "S");
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSLatitude"), "33/1 0/1 0/10000");
    EXPECT_EQ(tag_of(now, "Exif.Image.Model"), "E-1");
    EXPECT_EQ(tag_of(now, "Exif.Photo.DateTimeOriginal"), "2024:08:15 11:42:00");
    EXPECT_EQ(tag_of(now, "Exif.Photo.MakerNote"), tag_of(old, "Exif.Photo.MakerNote"));
}

TEST(TiffEditor, ReplacingTheGpsIfdChangesOnlyItsPointer) {
    lt::testing::ExifTags tags = kCameraTags;
    tags.push_back({"Exif.GPSInfo.GPSLatitude", "1/1 2/1 3/1"});
    tags.push_back({"Exif.GPSInfo.GPSImgDirection", "90/1"});
    const std::string old = block_with(tags);
    const std::string now = gps_written(old, 47);
    // The pointer's field changes; the old GPS IFD, which exiv2 put last,
    // may be written over by the new one.
    const size_t gps_at = std::stoul(tag_of(old, "Exif.Image.GPSTag"));
    std::vector<size_t> outside;
    for (size_t i : changed_bytes(old, now))
        if (i < gps_at) outside.push_back(i);
    EXPECT_LE(outside.size(), 4u);
    if (!outside.empty()) {
        EXPECT_LE(outside.back() - outside.front(), 3u);
    }
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSLatitude"), "47/1 0/1 0/10000");
    // The whole IFD is replaced.
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSImgDirection"), "");
}

TEST(TiffEditor, RepeatedWritesDoNotGrowTheData) {
    std::string data = block_with(kCameraTags);
    std::vector<size_t> sizes;
    for (double lat : {10.0, -20.0, 30.0, -40.0}) {
        data = gps_written(data, lat);
        sizes.push_back(data.size());
        EXPECT_EQ(tag_of(data, "Exif.GPSInfo.GPSLatitude"), std::to_string(static_cast<int>(std::abs(lat))) + "/1 0/1 0/10000");
    }
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_EQ(sizes[3], sizes[0]);
    EXPECT_EQ(tag_of(data, "Exif.Photo.MakerNote"), tag_of(block_with(kCameraTags), "Exif.Photo.MakerNote"));
}

TEST(TiffEditor, ValuesOfTheSameSizeAreWrittenOverTheOld) {
    const std::string old = block_with(kCameraTags);
    auto t = TiffEditor::open(old);
    ASSERT_TRUE(t);
    auto v = t->get(TiffIfd::exif, 0x9003);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bytes, std::string("2024:08:15 11:42:00\0", 20));
    t->set(TiffIfd::exif, 0x9003, t->ascii("2024:08:15 10:39:55"));
    const std::string now = t->result();
    EXPECT_EQ(now.size(), old.size());
    const auto changed = changed_bytes(old, now);
    ASSERT_FALSE(changed.empty());
    EXPECT_LE(changed.back() - changed.front(), 19u);
    EXPECT_EQ(tag_of(now, "Exif.Photo.DateTimeOriginal"), "2024:08:15 10:39:55");

    // A new tag in the Exif IFD moves that IFD, not the maker note.
    t = TiffEditor::open(now);
    t->set(TiffIfd::exif, 0x9011, t->ascii("+02:00"));
    const std::string more = t->result();
    EXPECT_EQ(tag_of(more, "Exif.Photo.OffsetTimeOriginal"), "+02:00");
    EXPECT_EQ(tag_of(more, "Exif.Photo.DateTimeOriginal"), "2024:08:15 10:39:55");
    for (size_t i : changed_bytes(now, more)) {
        // The Exif pointer's field in IFD0 is the only old byte that changes.
        EXPECT_GE(i, 8u);
        EXPECT_LT(i, 8 + 2 + 12 * 8u);
    }
}

TEST(TiffEditor, BigEndianData) {
    ExifBlock b;
    b.order = Exiv2::bigEndian;
    b.data["Exif.Image.Make"] = std::string("Nikon");
    b.data["Exif.Photo.DateTimeOriginal"] = std::string("2024:08:15 11:42:00");
    const std::string old = encode_exif_block(b);
    ASSERT_EQ(old.substr(0, 2), "MM");
    auto t = TiffEditor::open(old);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->big_endian());
    put_gps(*t, -5);
    t->set(TiffIfd::gps, 6, t->rationals({{123456, 100}}));
    const std::string now = t->result();
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSLatitude"), "5/1 0/1 0/10000");
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSAltitude"), "123456/100");
    EXPECT_EQ(tag_of(now, "Exif.Image.Make"), "Nikon");
}

TEST(TiffEditor, DataItCannotEdit) {
    EXPECT_FALSE(TiffEditor::open("II*\0"));
    EXPECT_FALSE(TiffEditor::open(std::string("XX*\0\x08\0\0\0\0\0\0\0\0\0", 14)));
    // IFD0 beyond the data, or its entries running past the end.
    EXPECT_FALSE(TiffEditor::open(std::string("II*\0\xF0\0\0\0\0\0\0\0\0\0", 14)));
    EXPECT_FALSE(TiffEditor::open(std::string("II*\0\x08\0\0\0\x05\0\0\0\0\0", 14)));

    // IFD0 with an Exif and a GPS pointer that both lead outside the data.
    std::string bad("II*\0\x08\0\0\0", 8);
    bad += std::string("\x02\0", 2);
    bad += std::string("\x69\x87\x04\0\x01\0\0\0\x00\x10\0\0", 12);
    bad += std::string("\x25\x88\x04\0\x01\0\0\0\x00\x20\0\0", 12);
    bad += std::string(4, '\0');
    auto t = TiffEditor::open(bad);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->get(TiffIfd::exif, 0x9003));
    EXPECT_THROW(t->set(TiffIfd::exif, 0x9003, t->ascii("2024:08:15 11:42:00")), TiffLayoutError);
    // A GPS IFD is replaced as a whole, so its old place does not matter.
    put_gps(*t, 12);
    const std::string now = t->result();
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSLatitude"), "12/1 0/1 0/10000");
}

TEST(TiffEditor, FreshStructure) {
    TiffEditor t = TiffEditor::empty();
    put_gps(t, 1);
    t.set(TiffIfd::exif, 0x9003, t.ascii("2024:08:15 11:42:00"));
    const std::string now = t.result();
    EXPECT_EQ(tag_of(now, "Exif.GPSInfo.GPSLatitude"), "1/1 0/1 0/10000");
    EXPECT_EQ(tag_of(now, "Exif.Photo.DateTimeOriginal"), "2024:08:15 11:42:00");
}
