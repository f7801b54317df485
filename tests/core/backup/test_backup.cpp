/*
 * Checks that a photo backup ends either as a whole, readable zip archive or with nothing under a
 * final name. The archive tests create their photos in a fresh TempDir, pass them to
 * make_photo_backup with a target folder, a name prefix and two callbacks (one asked whether to
 * stop, one told about progress), and then look at the result. entries_of reads an archive back
 * through libzip and names_in lists what is left in the folder. The rules for entry names, for
 * whole archives and for choosing a method are also tested directly through their helpers. The
 * full-disk test changes limits of the whole process and puts them back before it checks anything.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/backup/backup.h"
#include "core/backup/zip_writer.h"
#include "platform/process/process.h"
#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::backup;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// One archive member as libzip reports it; method holds libzip's code, such as ZIP_CM_STORE or
// ZIP_CM_DEFLATE, not the backup's own EntryMethod.
struct ZipEntry {
    std::string name;
    std::string data;
    int method;
};

// Reads the members in the order of the archive's directory, so tests can compare by index with
// the order of the photos they passed in. An archive that cannot be opened throws, which fails the
// calling test.
std::vector<ZipEntry> entries_of(const fs::path& archive) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip compare the directory with the local headers and refuse an
    // archive where they disagree, so a successful open already says something about the
    // structure.
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) throw std::runtime_error("cannot open " + archive.string() + " (" + std::to_string(err) + ")");
    std::vector<ZipEntry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer has the uncompressed size, because zip_fread delivers inflated data for
        // deflated members.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        out.push_back({st.name, data, st.comp_method});
    }
    zip_close(za);
    return out;
}

// The iterator yields names in no defined order, hence the sort. It throws when the folder does
// not exist, so a comparison with an empty list also demands that the backup folder is there.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The smallest whole archive: an end record and nothing else.
const std::string kEmptyZip("PK\x05\x06" + std::string(18, '\0'));

// A file of `size` bytes with varying content.
void write_bytes(const fs::path& p, size_t size) {
    // Byte i is the low eight bits of i * 131 / 8, rounded down: 0, 16, 32, 49 for the first four.
    // The data is the same on each run, and a chunk written twice or left out would show in a
    // comparison.
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) >> 3);
    write_text(p, s);
}

}  // namespace

TEST(PhotoBackup, StoresEveryExistingFileUnderADistinctName) {
    TempDir dir;
    write_text(dir / "a/IMG_1.jpg", "first photo");
    write_text(dir / "b/IMG_1.jpg", "second photo, same name");
    write_text(dir / "b/clip.mov", "video");
    write_text(dir / "c/IMG_1 (2).jpg", "named like a renamed copy");
    std::vector<std::tuple<size_t, size_t, std::string>> progress;
    // Neither backups nor backups/new is created here, so the backup has to make both levels.
    // gone.jpg is never written and must be skipped without an error.
    fs::path archive = make_photo_backup(
        {dir / "a/IMG_1.jpg", dir / "gone.jpg", dir / "b/IMG_1.jpg", dir / "b/clip.mov", dir / "c/IMG_1 (2).jpg"},
        dir / "backups/new", "geotag", {}, [&](size_t i, size_t n, const std::string& name) {
            progress.emplace_back(i, n, name);
        });
    EXPECT_TRUE(std::regex_match(archive.filename().string(),
                                 std::regex(R"(geotag_\d{4}-\d\d-\d\d_\d{6}\.zip)")))
        << archive;
    EXPECT_EQ(archive.parent_path(), dir / "backups/new");
    auto entries = entries_of(archive);
    ASSERT_EQ(entries.size(), 4u);
    // Pairs of entry name and content in input order; checking both shows that a renamed entry
    // still carries the data of its own source.
    const std::pair<const char*, const char*> want[] = {{"IMG_1.jpg", "first photo"},
                                                         {"IMG_1 (2).jpg", "second photo, same name"},
                                                         {"clip.mov", "video"},
                                                         {"IMG_1 (2) (2).jpg", "named like a renamed copy"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].name, want[i].first);
        EXPECT_EQ(entries[i].data, want[i].second);
        EXPECT_EQ(entries[i].method, ZIP_CM_STORE);
    }
    // The missing file gets no call but still counts.
    using P = std::tuple<size_t, size_t, std::string>;
    // The index is the position in the list passed in, so it jumps from 0 to 2 over gone.jpg while
    // the total stays 5. The name is that of the source file, not the renamed entry: item 2 is
    // reported as IMG_1.jpg.
    EXPECT_EQ(progress, (std::vector<P>{P{0, 5, "IMG_1.jpg"}, P{2, 5, "IMG_1.jpg"}, P{3, 5, "clip.mov"},
                                        P{4, 5, "IMG_1 (2).jpg"}}));
}

// The set is never filled here, so the function itself must record each name it hands out. The
// number goes before the extension, or at the end if there is none, and names that differ only in
// case count as different.
TEST(PhotoBackup, EntryNames) {
    std::set<std::string> used;
    EXPECT_EQ(_unique_entry_name("a.jpg", used), "a.jpg");
    EXPECT_EQ(_unique_entry_name("a.jpg", used), "a (2).jpg");
    EXPECT_EQ(_unique_entry_name("a.jpg", used), "a (3).jpg");
    EXPECT_EQ(_unique_entry_name("README", used), "README");
    EXPECT_EQ(_unique_entry_name("README", used), "README (2)");
    EXPECT_EQ(_unique_entry_name("A.jpg", used), "A.jpg");
}

// Archive names resolve to one second, so a collision can only be tested when the backups fall
// into the same second. Each attempt uses a new folder and is dropped if the clock moved on in
// between.
TEST(PhotoBackup, SecondBackupInTheSameSecondKeepsTheFirst) {
    TempDir dir;
    write_text(dir / "p.jpg", "photo");
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::path out = dir / ("b" + std::to_string(attempt));
        fs::path first = make_photo_backup({dir / "p.jpg"}, out);
        fs::path second = make_photo_backup({dir / "p.jpg"}, out);
        fs::path third = make_photo_backup({dir / "p.jpg"}, out);
        std::string stem = first.stem().string();
        // Within one second the third name is the first stem plus "-3.zip" and so begins with that
        // stem. If the third still shares the second, the one made before it does too, so this
        // single check is enough.
        if (third.filename().string().rfind(stem, 0) != 0) continue;  // crossed a second boundary
        EXPECT_EQ(second.filename(), stem + "-2.zip");
        EXPECT_EQ(third.filename(), stem + "-3.zip");
        // Opening all three shows that the later backups neither replaced nor damaged an earlier
        // archive.
        for (const auto& p : {first, second, third}) EXPECT_EQ(entries_of(p).size(), 1u) << p;
        return;
    }
    // Reached only when all five attempts crossed a second boundary, so a slow machine gives a
    // clear message and not a pass without any check.
    FAIL() << "three backups never fell into one second";
}

// Having nothing to store is no error, whether the list is empty or names only missing files; both
// give an archive that libzip opens with zero entries.
TEST(PhotoBackup, EmptyListGivesAValidEmptyArchive) {
    TempDir dir;
    fs::path archive = make_photo_backup({}, dir.path());
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(entries_of(archive).empty());
    fs::path only_missing = make_photo_backup({dir / "nothing.jpg"}, dir.path());
    EXPECT_TRUE(entries_of(only_missing).empty());
}

// Pruning goes by age and by whether an archive is whole, not by who made it. With the new backup
// there are 21 whole archives, so exactly one, the oldest, has to go.
TEST(PhotoBackup, KeepsTheTwentyNewestArchives) {
    TempDir dir;
    write_text(dir / "p.jpg", "photo");
    fs::path backups = dir / "backups";
    fs::create_directories(backups);
    auto now = fs::file_time_type::clock::now();
    // 20 older archives, the oldest one the user's own, plus files that are no archive.
    for (int i = 0; i < 20; ++i) {
        // Number 0 gets a name without the backup's prefix and, at 100 hours, the greatest age;
        // the others follow down to 81 hours for number 19.
        fs::path p = backups / (i == 0 ? "mine.zip" : "geotag_old_" + std::to_string(i) + ".zip");
        write_text(p, kEmptyZip);
        fs::last_write_time(p, now - std::chrono::hours(100 - i));
    }
    // Broken archives (an empty file, one cut short) restore nothing: they
    // neither count towards the twenty nor push a whole one out, and they
    // are not removed either (they may be the user's).
    write_text(backups / "geotag_broken.zip", "");
    // At one hour old, both broken files are newer than the 20 prepared archives. If they counted,
    // two more whole archives would be pushed out, beginning with geotag_old_1.zip.
    fs::last_write_time(backups / "geotag_broken.zip", now - std::chrono::hours(1));
    // Ten of the 22 bytes of an empty archive: the signature is there, but the end record is
    // incomplete.
    write_text(backups / "cut.zip", std::string(kEmptyZip).substr(0, 10));
    fs::last_write_time(backups / "cut.zip", now - std::chrono::hours(1));
    write_text(backups / "notes.txt", "keep me");
    fs::path ancient_txt = backups / "old.zip.txt";
    write_text(ancient_txt, "keep me too");
    // Far older than anything else here, so it would be the first to go if pruning matched ".zip"
    // anywhere in the name and not just at its end.
    fs::last_write_time(ancient_txt, now - std::chrono::hours(1000));
    fs::path fresh = make_photo_backup({dir / "p.jpg"}, backups);
    auto names = names_in(backups);
    // 20 whole archives (19 old ones and the fresh one) plus the two broken files make 22;
    // old.zip.txt does not end in .zip and is not counted.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".zip"); }), 22);
    EXPECT_FALSE(fs::exists(backups / "mine.zip"));
    EXPECT_TRUE(fs::exists(backups / "geotag_broken.zip"));
    EXPECT_TRUE(fs::exists(backups / "cut.zip"));
    // The second oldest whole archive, and so the next to be lost if pruning removed one too many.
    EXPECT_TRUE(fs::exists(backups / "geotag_old_1.zip"));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::exists(ancient_txt));
}

// The stop answer has to take effect between the chunks of one file, not only between files, or
// cancelling during a long video would have to wait for its end.
TEST(PhotoBackup, CancelInsideALargeFileLeavesNoArchive) {
    TempDir dir;
    write_bytes(dir / "small.jpg", 1000);
    // Three full chunks and a rest of five bytes, so several stop questions fall inside this one
    // file.
    write_bytes(dir / "video.mp4", 3 * BACKUP_CHUNK_BYTES + 5);
    int asked = 0;
    // Stays -1 until the answer turns to stop, then holds the number of that question. From there
    // on the callback keeps answering true.
    int asked_when_cancelled = -1;
    std::vector<std::string> names;
    EXPECT_THROW(make_photo_backup(
                     {dir / "small.jpg", dir / "video.mp4"}, dir / "backups", "geotag",
                     [&] {
                         ++asked;
                         // Let the first chunk of the video through, then stop.
                         bool stop = names.size() == 2 && asked_when_cancelled < 0 && asked >= 8;
                         // Two reported names mean the video has begun, and the eighth question
                         // lies some way into it. If that question never came, nothing would be
                         // thrown and the test would fail.
                         if (stop) asked_when_cancelled = asked;
                         return asked_when_cancelled >= 0;
                     },
                     [&](size_t, size_t, const std::string& n) { names.push_back(n); }),
                 BackupCancelled);
    EXPECT_EQ(names, (std::vector<std::string>{"small.jpg", "video.mp4"}));
    // Stopped within one chunk: no further questions after the answer.
    EXPECT_EQ(asked, asked_when_cancelled);
    // The partial file must be gone under whatever name it was written, not just under a .zip
    // name.
    EXPECT_EQ(names_in(dir / "backups"), std::vector<std::string>{});
}

// The stop question comes before the first progress report, so a backup cancelled from the start
// reports no file at all.
TEST(PhotoBackup, CancelBeforeTheFirstFile) {
    TempDir dir;
    write_text(dir / "p.jpg", "photo");
    int progress = 0;
    EXPECT_THROW(make_photo_backup({dir / "p.jpg"}, dir / "backups", "geotag", [] { return true; },
                                   [&](size_t, size_t, const std::string&) { ++progress; }),
                 BackupCancelled);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(names_in(dir / "backups"), std::vector<std::string>{});
}

// Unlike a file that is missing from the start, which is skipped, one that vanishes during the run
// is an error, and the message must name it.
TEST(PhotoBackup, FailureMidwayRemovesThePartialArchive) {
    TempDir dir;
    write_text(dir / "a.jpg", "first");
    write_text(dir / "b.jpg", "second");
    // The second photo disappears while the first is being copied.
    try {
        make_photo_backup({dir / "a.jpg", dir / "b.jpg"}, dir / "backups", "geotag", {},
                          [&](size_t i, size_t, const std::string&) {
                              // The progress call for a.jpg comes after the backup has settled
                              // which files exist, so removing b.jpg here makes reading it fail
                              // later.
                              if (i == 0) fs::remove(dir / "b.jpg");
                          });
        FAIL() << "no error";
    } catch (const BackupError& e) {
        EXPECT_NE(std::string(e.what()).find("b.jpg"), std::string::npos) << e.what();
    }
    EXPECT_EQ(names_in(dir / "backups"), std::vector<std::string>{});
}

// Simulates a full disk with a file size limit of 1 MiB for this process, against a photo of 2
// MiB. The photo has to be written before the limit is set, or creating it would fail already.
TEST(PhotoBackup, FullDiskRemovesThePartialArchive) {
    TempDir dir;
    write_bytes(dir / "big.mov", 2 * 1024 * 1024);
    // Going past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with an error the backup can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked only after the limit and the signal handler are
    // restored, so these do not leak into later tests.
    bool failed = false;
    try {
        make_photo_backup({dir / "big.mov"}, dir / "backups");
    } catch (const BackupError&) {
        failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(names_in(dir / "backups"), std::vector<std::string>{});
}

// Progress is only for display, so an exception from its callback must not cost the user the
// backup.
TEST(PhotoBackup, ProgressFailuresAreIgnored) {
    TempDir dir;
    write_text(dir / "p.jpg", "photo");
    fs::path archive = make_photo_backup({dir / "p.jpg"}, dir.path(), "geotag", {},
                                         [](size_t, size_t, const std::string&) { throw std::runtime_error("ui gone"); });
    EXPECT_EQ(entries_of(archive).size(), 1u);
}

// The commented variant replaces the last two bytes, the end record's comment length, with 5 in
// little-endian order and appends the five letters of "hello". With "junk" the length stays 0
// while four more bytes follow, so that file is not whole.
TEST(PhotoBackup, WholeArchivesAreTold) {
    TempDir dir;
    write_bytes(dir / "a.jpg", 5000);
    write_bytes(dir / "b.jpg", 70000);
    const fs::path real = make_photo_backup({dir / "a.jpg", dir / "b.jpg"}, dir / "backups");
    const std::string bytes = lt::testing::read_text(real);
    // A comment after the end record is part of a whole archive.
    const std::string commented = bytes.substr(0, bytes.size() - 2) + std::string("\x05\0", 2) + "hello";
    struct Case {
        const char* what;
        std::string content;
        bool whole;
    } cases[] = {
        {"written by the backup", bytes, true},
        {"empty archive", kEmptyZip, true},
        {"with a comment", commented, true},
        {"empty file", "", false},
        {"cut in the middle", bytes.substr(0, bytes.size() / 2), false},
        {"end record cut", bytes.substr(0, bytes.size() - 5), false},
        {"data after the end", bytes + "junk", false},
        {"no archive", std::string(100, 'x'), false},
    };
    // The same path is overwritten for each case, so the answer must come from the present content
    // of the file.
    for (const auto& c : cases) {
        write_text(dir / "t.zip", c.content);
        EXPECT_EQ(_is_whole_archive(dir / "t.zip"), c.whole) << c.what;
    }
    // A missing file is simply not a whole archive; the check answers false and does not throw.
    EXPECT_FALSE(_is_whole_archive(dir / "none.zip"));
}

// The backup's process is killed (SIGKILL) at chosen moments: before any
// data, inside the large file, after the last chunk. No archive ever
// appears under a final name before it is whole, and the next backup
// removes what the killed one left.
TEST(PhotoBackup, KilledBackupLeavesNoArchiveThatLooksFinished) {
    TempDir dir;
    write_bytes(dir / "small.jpg", 1000);
    write_bytes(dir / "video.mp4", 3 * BACKUP_CHUNK_BYTES + 5);
    const std::vector<fs::path> photos = {dir / "small.jpg", dir / "video.mp4"};
    // How often an uninterrupted backup asks whether to stop.
    int asks = 0;
    // A trial run in its own folder. The same photos lead to the same number of questions, so its
    // count can be used to place the kills below.
    make_photo_backup(photos, dir / "count", "geotag", [&] {
        ++asks;
        return false;
    });
    // With too few questions the kill points would not fall into different stages of the backup.
    ASSERT_GT(asks, 6);
    for (int kill_at : {1, 3, asks / 2, asks}) {
        SCOPED_TRACE("killed at question " + std::to_string(kill_at) + " of " + std::to_string(asks));
        const fs::path backups = dir / ("backups" + std::to_string(kill_at));
        // The backup runs in a child because SIGKILL cannot be caught: no destructor or handler
        // gets to tidy up, as after a crash or a power cut.
        const pid_t child = ::fork();
        if (child == 0) {
            int asked = 0;
            make_photo_backup(photos, backups, "geotag", [&] {
                // Counting before comparing makes the first question number 1, in line with
                // kill_at.
                if (++asked == kill_at) ::kill(::getpid(), SIGKILL);
                return false;
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that finished its backup would leave through _exit(0), so this also proves that
        // the kill really happened.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // A kill at an early question may come before the folder exists, and names_in would throw
        // then.
        if (fs::exists(backups)) {
            for (const auto& name : names_in(backups)) EXPECT_FALSE(name.ends_with(".zip")) << name;
        }

        const fs::path next = make_photo_backup(photos, backups);
        // Exactly one name may remain, which covers both the new archive and the removal of the
        // unfinished file.
        EXPECT_EQ(names_in(backups), std::vector<std::string>{next.filename().string()});
        EXPECT_EQ(entries_of(next).size(), 2u);
    }
}


// The last extension decides, in any case of letters: raw.CR2 is stored, raw.CR2.xmp deflated.
// Names of other kinds are deflated up to and including DEFLATE_MAX_BYTES and stored from one byte
// more.
TEST(PhotoBackup, EntryMethodByKindAndSize) {
    struct Case {
        const char* name;
        uint64_t size;
        EntryMethod method;
    } cases[] = {
        {"IMG_1.jpg", 7'000'000, EntryMethod::store},
        {"IMG_1.JPG", 1000, EntryMethod::store},
        {"IMG_2.heic", 3'000'000, EntryMethod::store},
        {"clip.MOV", 200'000'000, EntryMethod::store},
        {"raw.CR2", 25'000'000, EntryMethod::store},
        {"raw.dng", 1000, EntryMethod::store},
        {"raw.CR2.xmp", 4000, EntryMethod::deflate},
        {"notes", 100, EntryMethod::deflate},
        {"huge.xmp", DEFLATE_MAX_BYTES + 1, EntryMethod::store},
        {"scan.tif", DEFLATE_MAX_BYTES, EntryMethod::deflate},
    };
    for (const auto& c : cases) EXPECT_EQ(_entry_method(c.name, c.size), c.method) << c.name;
}

// The archive as a user restores it by hand: standard unzip tests every
// CRC and extracts the originals byte for byte; photos are stored, a sidecar
// is deflated, and a file that deflate cannot shrink is stored after all.
TEST(PhotoBackup, UnzipTestsAndRestoresTheOriginals) {
    TempDir dir;
    // One and a half chunks, so the copy ends with a chunk that is only partly filled.
    write_bytes(dir / "in/IMG_1.jpg", 3 * BACKUP_CHUNK_BYTES / 2);
    std::string xmp;
    while (xmp.size() < 20000) xmp += "<rdf:Description exif:GPSLatitude=\"47,24.5N\"/>\n";
    write_text(dir / "in/IMG_1.CR2.xmp", xmp);
    std::string noise(50000, '\0');
    uint32_t x = 12345;
    // The top byte of a 32-bit multiply-and-add sequence, where unsigned overflow wraps by
    // definition. The bytes are the same on each run but have no pattern that deflate could use.
    for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    write_text(dir / "in/noise.bin", noise);
    // A file without any data must still get an entry and come back as an empty file.
    write_text(dir / "in/empty.txt", "");
    const fs::path archive =
        make_photo_backup({dir / "in/IMG_1.jpg", dir / "in/IMG_1.CR2.xmp", dir / "in/noise.bin", dir / "in/empty.txt"},
                          dir / "backups");

    const auto entries = entries_of(archive);
    // The order is that of the list above. The method of empty.txt, entry 3, is left open on
    // purpose.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[2].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[2].data, noise);

    // unzip -t unpacks each member in memory and compares its CRC, a check independent of the
    // libzip used in entries_of.
    const auto tested = lt::platform::run_capture({"unzip", "-t", archive.string()}, std::chrono::seconds(60));
    EXPECT_EQ(tested.code, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
    const auto restored = lt::platform::run_capture({"unzip", "-q", archive.string(), "-d", (dir / "out").string()},
                                                    std::chrono::seconds(60));
    ASSERT_EQ(restored.code, 0) << restored.err;
    for (const char* name : {"IMG_1.jpg", "IMG_1.CR2.xmp", "noise.bin", "empty.txt"})
        EXPECT_EQ(lt::testing::read_text(dir / "out" / name), lt::testing::read_text(dir / "in" / name)) << name;
}

// Past 4 GiB the sizes and offsets move into ZIP64 fields: a (sparse) video
// just over 4 GiB between two photos, the last photo starting beyond 4 GiB.
TEST(PhotoBackup, LargeVideoUsesZip64AndStaysReadable) {
    TempDir dir;
    // 4,294,971,392 bytes, more than the 4,294,967,295 a 32-bit size field can hold.
    constexpr uint64_t big = (uint64_t{1} << 32) + 4096;
    write_text(dir / "a.jpg", "before");
    {
        std::FILE* f = std::fopen((dir / "video.mp4").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("ftyp", f);
        // Extends the file with a hole that reads as zeros, so no 4 GiB have to be written here.
        // The four buffered letters reach the start of the file at fclose at the latest and do not
        // change its length.
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(big)), 0);
        std::fclose(f);
    }
    write_text(dir / "z.jpg", "after the video");
    const fs::path archive = make_photo_backup({dir / "a.jpg", dir / "video.mp4", dir / "z.jpg"}, dir / "backups");
    EXPECT_TRUE(_is_whole_archive(archive));
    int err = 0;
    // Opened by hand because entries_of would load the whole video into memory; here only its size
    // is read, and the data of the last photo.
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << err;
    ASSERT_EQ(zip_get_num_entries(za, 0), 3);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, 1, 0, &st), 0);
    EXPECT_EQ(st.size, big);
    // Exactly the 15 characters of "after the video". Reading them correctly proves the offset
    // beyond 4 GiB.
    std::string last(15, '\0');
    zip_file_t* f = zip_fopen_index(za, 2, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, last.data(), last.size()), 15);
    zip_fclose(f);
    zip_close(za);
    EXPECT_EQ(last, "after the video");
    // Standard unzip finds the entry beyond 4 GiB too.
    const auto unzipped =
        lt::platform::run_capture({"unzip", "-p", archive.string(), "z.jpg"}, std::chrono::seconds(60));
    EXPECT_EQ(unzipped.code, 0) << unzipped.err;
    EXPECT_EQ(unzipped.out, "after the video");
}
