// The PMTiles reader: tile ids against the format's own examples, directory
// decoding by hand, and whole archives written by the test's node script and
// read back by the pmtiles package first (vector tiles with leaf
// directories, raster tiles with run-length entries). Damaged files fail
// when opened, with a German message; a damaged leaf only loses its tiles.
#include <gtest/gtest.h>

#include <fstream>

#include "core/maps/pmtiles.h"
#include "base/hash.h"
#include "base/text.h"
#include "support/map_fixtures.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::maps;
using lt::Json;
using lt::testing::TempDir;

namespace {

// Takes ints so that values above 0x7f, such as 0xa7, can be written without a cast, and keeps
// zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// Gives the message in the chosen language, or "(opened)" if nothing was thrown, so a damaged file
// that opens fails the searches with a readable text.
std::string open_error(const fs::path& p, lt::Lang lang = lt::Lang::de) {
    try {
        open_tile_archive(p);
    } catch (const MapFileError& e) {
        return e.text(lang);
    }
    return "(opened)";
}

// Overwrites bytes in place. Opening for both reading and writing keeps the rest of the file,
// where writing alone would empty it first. The stream closes on return, so the bytes are in the
// file before a test opens it.
void patch(const fs::path& p, size_t at, const std::string& with) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(with.data(), static_cast<std::streamsize>(with.size()));
}

}  // namespace

// An id is the number of tiles in all lower zoom levels plus the position along the Hilbert curve.
// Zoom 3 starts at 1 + 4 + 16 = 21, and its last tile 3/7/0 has 21 + 63 = 84, so 4/0/0 follows
// with 85.
TEST(PmTilesIds, MatchTheFormatsExamples) {
    struct Case {
        int z;
        uint32_t x, y;
        uint64_t id;
    };
    const Case cases[] = {{0, 0, 0, 0},  {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3},
                          {1, 1, 0, 4},  {2, 0, 0, 5}, {3, 7, 7, 63}, {3, 0, 7, 42},
                          {12, 3423, 1763, 19078479}};
    for (const auto& c : cases) EXPECT_EQ(pmtiles_tile_id(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
    // Ids count on across zoom levels: the last of one level, then the next.
    EXPECT_EQ(pmtiles_tile_id(3, 7, 0) + 1, pmtiles_tile_id(4, 0, 0));
    // The first id of zoom z is (4^z - 1) / 3, for example 21 at zoom 3. At zoom 30 this is far
    // beyond 32 bits, so a narrower intermediate value would show here.
    EXPECT_EQ(pmtiles_tile_id(30, 0, 0), ((uint64_t{1} << 60) - 1) / 3);
}

// Values are stored column by column as varints, seven bits per byte with the low bits first: 0xa7
// 0x02 is 39 + 2 * 128 = 295, which added to id 5 gives 300. Offsets are stored one higher than
// they are, which frees 0 to mean "right after the previous entry", here 0 + 10 = 10.
TEST(PmTilesDirectory, DecodesColumnsDeltasAndOffsets) {
    // Three entries: a tile at id 0, a run of three at 5 that continues the
    // data right after it (offset written as 0), and a leaf from id 300.
    const std::string raw = bytes({0x03,               // entries
                                   0x00, 0x05, 0xa7, 0x02,  // tile id deltas 0, 5, 295
                                   0x01, 0x03, 0x00,   // run lengths
                                   0x0a, 0x14, 0x80, 0x01,  // lengths 10, 20, 128
                                   0x01, 0x00, 0x01});  // offsets 0, (10), 0
    const std::vector<PmEntry> dir = decode_pmtiles_directory(raw);
    ASSERT_EQ(dir.size(), 3u);
    EXPECT_EQ(dir[0].tile_id, 0u);
    EXPECT_EQ(dir[1].tile_id, 5u);
    EXPECT_EQ(dir[2].tile_id, 300u);
    EXPECT_EQ(dir[1].run_length, 3u);
    // A run length of 0 marks an entry that points to a leaf directory instead of a tile.
    EXPECT_EQ(dir[2].run_length, 0u);
    EXPECT_EQ(dir[2].length, 128u);
    EXPECT_EQ(dir[1].offset, 10u);
    EXPECT_EQ(dir[2].offset, 0u);

    struct Find {
        uint64_t id;
        std::optional<uint64_t> entry_id;
    };
    // The run of three from id 5 covers 5, 6 and 7, so 7 finds entry 5 and 8 finds nothing. A leaf
    // entry has no end of its own in this directory, so every id from 300 on leads to it, even
    // 100000.
    for (const Find& f : {Find{0, 0}, Find{1, std::nullopt}, Find{5, 5}, Find{7, 5}, Find{8, std::nullopt},
                          Find{300, 300}, Find{100000, 300}}) {
        auto e = find_pmtiles_entry(dir, f.id);
        EXPECT_EQ(e ? std::optional<uint64_t>(e->tile_id) : std::nullopt, f.entry_id) << "id " << f.id;
    }

    // Every shorter prefix is a directory cut short, never a crash.
    for (size_t n = 0; n < raw.size(); ++n)
        EXPECT_THROW(decode_pmtiles_directory(raw.substr(0, n)), lt::Error) << n << " bytes";
    EXPECT_THROW(decode_pmtiles_directory(bytes({0x00})), lt::Error);  // no entries
    // A length of 0 and an entry count larger than the bytes can hold.
    EXPECT_THROW(decode_pmtiles_directory(bytes({0x01, 0x00, 0x01, 0x00, 0x01})), lt::Error);
    // The first three bytes decode to 65535 entries, but only four bytes follow, and one entry
    // alone takes at least one byte in each of the four columns.
    EXPECT_THROW(decode_pmtiles_directory(bytes({0xff, 0xff, 0x03, 0x00, 0x01, 0x01, 0x01})), lt::Error);
}

// Packs the archives once for the whole suite, since running the script for each test would be
// slow. The tests share these files, so a test that damages one must work on a copy().
class PmTilesFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With a skip reason dir_ stays null. SetUp() then skips each test before file() or copy()
        // can dereference it.
        skip_ = lt::testing::node_fixture_skip_reason();
        if (!skip_.empty()) return;
        dir_ = new TempDir();
        const lt::testing::Bbox box{11.20, 47.37, 11.30, 47.43};
        lt::testing::run_map_fixture_script(
            {"vector", (*dir_ / "vec").string(), "protomaps", "11.20,47.37,11.30,47.43", "0", "13"});
        lt::testing::run_map_fixture_script(
            {"pack", (*dir_ / "vec").string(), (*dir_ / "vec.pmtiles").string(), "mvt", "4", "11.20,47.37,11.30,47.43"});
        // Equal raster tiles: long runs, and leaves of three entries.
        lt::testing::write_tile_dir(*dir_ / "ras", lt::testing::solid_png_tiles(box, 10, 15, {40, 90, 200}), "png");
        lt::testing::run_map_fixture_script(
            {"pack", (*dir_ / "ras").string(), (*dir_ / "ras.pmtiles").string(), "png", "3", "11.20,47.37,11.30,47.43"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, which a skip in SetUpTestSuite()
        // would not express per test.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static fs::path file(const std::string& name) { return *dir_ / name; }
    // Loads the JSON that lies beside the archive and holds the values expected from it: header
    // fields, leaf and run counts, tile hashes, missing addresses and ids.
    static Json expect(const std::string& name) { return Json::parse(lt::read_file(file(name + ".expect.json"))); }
    // Overwrites an earlier copy of the same name, so every damage case starts from intact bytes.
    static fs::path copy(const std::string& name, const std::string& to) {
        fs::copy_file(file(name), *dir_ / to, fs::copy_options::overwrite_existing);
        return *dir_ / to;
    }

    static inline std::string skip_;
    static inline TempDir* dir_ = nullptr;
};

TEST_F(PmTilesFiles, ReadEveryTileThePmtilesPackageReads) {
    for (const char* name : {"vec.pmtiles", "ras.pmtiles"}) {
        SCOPED_TRACE(name);
        const Json want = expect(name);
        auto archive = open_tile_archive(file(name));
        const TileSetInfo& info = archive->info();
        EXPECT_EQ(info.minzoom, want["header"]["minZoom"].get<int>());
        EXPECT_EQ(info.maxzoom, want["header"]["maxZoom"].get<int>());
        ASSERT_TRUE(info.bounds);
        // Bounds are west, south, east, north, so index 0 is compared with minLon and index 3 with
        // maxLat. The header stores degrees in steps of 1e-7, which the tolerance leaves room for.
        EXPECT_NEAR((*info.bounds)[0], want["header"]["minLon"].get<double>(), 1e-6);
        EXPECT_NEAR((*info.bounds)[3], want["header"]["maxLat"].get<double>(), 1e-6);
        // Checks the fixture, not the reader: without several leaves the tile loop below would
        // never go through a leaf directory.
        EXPECT_GT(want["leaves"].get<int>(), 1) << "the fixture should use leaf directories";
        for (const auto& t : want["tiles"]) {
            auto got = archive->tile(t["z"], t["x"], t["y"]);
            ASSERT_TRUE(got) << t.dump();
            EXPECT_EQ(lt::sha1_hex(*got), t["sha1"].get<std::string>()) << t.dump();
        }
        for (const auto& t : want["missing"]) EXPECT_FALSE(archive->tile(t["z"], t["x"], t["y"])) << t.dump();
        for (const auto& t : want["tileids"])
            EXPECT_EQ(std::to_string(pmtiles_tile_id(t["z"], t["x"], t["y"])), t["id"].get<std::string>()) << t.dump();
    }
    EXPECT_GT(expect("ras.pmtiles")["runs"].get<int>(), 0) << "the raster fixture should hold run-length entries";
    auto vec = open_tile_archive(file("vec.pmtiles"));
    EXPECT_EQ(vec->info().format, TileFormat::mvt);
    EXPECT_EQ(vec->info().vector_layers, (std::vector<std::string>{"earth", "water", "roads"}));
    EXPECT_EQ(open_tile_archive(file("ras.pmtiles"))->info().format, TileFormat::png);
    // Outside the zoom range and outside the tile grid: no tile, no failure.
    EXPECT_FALSE(vec->tile(14, 8700, 5800));
    // Zoom 3 has columns 0 to 7, so column 8 is the first one outside.
    EXPECT_FALSE(vec->tile(3, 8, 0));
}

TEST_F(PmTilesFiles, DamagedFilesFailWhenOpened) {
    const fs::path src = file("ras.pmtiles");
    const std::string whole = lt::read_file(src);
    // The header is parsed from the intact file, so the damage below lands on the real root
    // directory wherever the packer put it.
    const PmHeader h = parse_pmtiles_header(whole);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* message_part;
        const char* english_part;
    };
    // Fixed positions are header fields: byte 7 is the version, 16 the eight-byte length of the
    // root directory, 97 the compression of directories and 98 that of tiles. Cutting at 60 leaves
    // the signature but not the full header, so the file still counts as PMTiles, only damaged.
    const std::vector<Case> cases = {
        {"cut in the tile data", [&](const fs::path& p) { fs::resize_file(p, whole.size() - 5); }, "abgeschnitten",
         "tile data reaches past the end of the file (file cut short)"},
        {"cut in the root directory",
         [&](const fs::path& p) { fs::resize_file(p, h.root_offset + h.root_bytes / 2); }, "abgeschnitten", "cut short"},
        {"cut in the header", [&](const fs::path& p) { fs::resize_file(p, 60); }, "beschädigt", "is damaged"},
        {"root directory overwritten",
         [&](const fs::path& p) { patch(p, h.root_offset, std::string(h.root_bytes, '\xff')); }, "Wurzelverzeichnis",
         "root directory"},
        {"version 2", [&](const fs::path& p) { patch(p, 7, "\x02"); }, "PMTiles-Version 2; lesbar ist nur Version 3",
         "PMTiles version 2; only version 3 can be read"},
        {"brotli directories", [&](const fs::path& p) { patch(p, 97, "\x03"); }, "Brotli", "Brotli"},
        {"zstd tiles", [&](const fs::path& p) { patch(p, 98, "\x04"); }, "Zstandard", "Zstandard"},
        {"root directory claims 65 MB",
         [&](const fs::path& p) {
             // A sparse file large enough that the claim fits inside it.
             fs::resize_file(p, 70u << 20);
             std::string le(8, '\0');
             // Writes the length in little-endian order, lowest byte first. 65 MB is 0x04100000,
             // which gives 00 00 10 04 and four zero bytes. The file was grown to 70 MB before,
             // otherwise the claim would be refused as a cut file and not for its size.
             for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((uint64_t{65} << 20) >> (8 * i));
             patch(p, 16, le);
         },
         "zu groß", "too large"},
        {"not a tile file", [&](const fs::path& p) { lt::testing::write_text(p, "<html>no map</html>"); },
         "weder eine PMTiles- noch eine MBTiles-Datei", "neither a PMTiles nor an MBTiles file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = copy("ras.pmtiles", "damaged.pmtiles");
        c.damage(p);
        const std::string msg = open_error(p);
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
        EXPECT_NE(msg.find(p.string()), std::string::npos) << msg;
        // In English the whole text, the file's role and the reason too.
        const std::string en = open_error(p, lt::Lang::en);
        EXPECT_EQ(en.rfind("The map file “" + p.string() + "” ", 0), 0u) << en;
        EXPECT_NE(en.find(c.english_part), std::string::npos) << en;
        // Fragments of the German texts must not appear, which catches a reason passed on
        // untranslated inside an English sentence.
        for (const char* german : {"Die ", " ist ", "beschädigt", "Kachel", "verzeichnis", "„", "abgeschnitten"})
            EXPECT_EQ(en.find(german), std::string::npos) << german << ": " << en;
    }
    EXPECT_NE(open_error(*dir_ / "nowhere.pmtiles").find("gibt es nicht"), std::string::npos);
    EXPECT_EQ(open_error(*dir_ / "nowhere.pmtiles", lt::Lang::en),
              "The map file “" + (*dir_ / "nowhere.pmtiles").string() + "” does not exist.");
}

// Opening must succeed although a leaf is broken, and a tile behind that leaf must come back empty
// instead of throwing.
TEST_F(PmTilesFiles, ADamagedLeafOnlyLosesItsTiles) {
    const fs::path p = copy("vec.pmtiles", "leaf.pmtiles");
    const PmHeader h = parse_pmtiles_header(lt::read_file(p));
    // The last bytes of the leaf section belong to the last leaf.
    patch(p, h.leaf_offset + h.leaf_bytes - 6, std::string(6, '\x00'));
    auto archive = open_tile_archive(p);
    int readable = 0, lost = 0;
    const Json want = expect("vec.pmtiles");
    // The conditional picks one of the two counters itself, not its value, so the increment
    // changes readable or lost.
    for (const auto& t : want["tiles"]) (archive->tile(t["z"], t["x"], t["y"]) ? readable : lost)++;
    EXPECT_GT(readable, 0);
    // Both counts matter: some readable tiles show that the damage stays within its leaf, and some
    // lost ones show that the patch hit anything at all.
    EXPECT_GT(lost, 0);
}
