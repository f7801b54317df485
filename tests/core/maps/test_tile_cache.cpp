// The disk cache of fetched tiles: tiles come back as kept, the least
// recently used go first when the limit is reached, an interrupted write
// leaves nothing behind, and a full disk costs the tile, not the render.
#include <gtest/gtest.h>

#include <thread>

#include "core/maps/tile_cache.h"
#include "support/small_disk.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::maps::TileCache;
using lt::testing::TempDir;

namespace {

std::string tile(char c) { return std::string(1000, c); }

// File times tell the uses apart.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }

}  // namespace

TEST(TileCache, KeepsTilesPerSourceAndAddress) {
    TempDir dir;
    TileCache cache(dir.path(), 1 << 20);
    EXPECT_TRUE(cache.put("a", 3, 4, 5, tile('a')));
    EXPECT_TRUE(cache.put("b", 3, 4, 5, tile('b')));
    EXPECT_EQ(cache.get("a", 3, 4, 5), tile('a'));
    EXPECT_EQ(cache.get("b", 3, 4, 5), tile('b'));
    EXPECT_FALSE(cache.get("a", 3, 5, 4));
    EXPECT_EQ(cache.size_bytes(), 2000u);
    // A second cache on the folder (the next run) finds them.
    TileCache again(dir.path(), 1 << 20);
    EXPECT_EQ(again.get("a", 3, 4, 5), tile('a'));
    EXPECT_EQ(again.size_bytes(), 2000u);
}

TEST(TileCache, LeastRecentlyUsedGoFirstAtTheLimit) {
    TempDir dir;
    TileCache cache(dir.path(), 5500);
    for (uint32_t x = 0; x < 5; ++x) {
        cache.put("s", 10, x, 0, tile(static_cast<char>('0' + x)));
        tick();
    }
    // Tile 0 is read again: now tile 1 is the oldest use.
    ASSERT_TRUE(cache.get("s", 10, 0, 0));
    tick();
    cache.put("s", 10, 9, 0, tile('9'));
    EXPECT_TRUE(cache.get("s", 10, 0, 0)) << "a tile just used was evicted";
    EXPECT_FALSE(cache.get("s", 10, 1, 0)) << "the least recently used tile stayed";
    EXPECT_TRUE(cache.get("s", 10, 9, 0));
    EXPECT_LE(cache.size_bytes(), 5500u);
    // The description of a source is never evicted.
    cache.put_note("s", "{}");
    for (uint32_t x = 20; x < 30; ++x) cache.put("s", 10, x, 0, tile('x'));
    EXPECT_EQ(cache.get_note("s"), "{}");
    // A tile larger than the whole cache is not kept.
    EXPECT_FALSE(cache.put("s", 10, 40, 0, std::string(6000, 'L')));
}

TEST(TileCache, LeftoversOfAnInterruptedWriteAreRemoved) {
    TempDir dir;
    fs::create_directories(dir / "s" / "3" / "4");
    lt::testing::write_text(dir / "s" / "3" / "4" / "5.part-abc", "half a tile");
    TileCache cache(dir.path(), 1 << 20);
    EXPECT_EQ(cache.size_bytes(), 0u);
    EXPECT_FALSE(fs::exists(dir / "s" / "3" / "4" / "5.part-abc"));
    EXPECT_FALSE(cache.get("s", 3, 4, 5));
}

TEST(TileCache, FullDiskKeepsNoHalfTile) {
    lt::testing::SmallDisk disk(64 * 1024);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    TileCache cache(disk.path(), 1 << 30);
    int kept = 0;
    for (uint32_t x = 0; x < 40; ++x) kept += cache.put("s", 12, x, 0, std::string(8000, 'd')) ? 1 : 0;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 40);
    for (const auto& e : fs::recursive_directory_iterator(disk.path())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
        EXPECT_EQ(e.file_size(), 8000u) << e.path();
    }
}
