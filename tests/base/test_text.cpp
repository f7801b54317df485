/*
 * Checks the text helpers (plain decimal numbers, percent encoding, UTF-8 repair, SHA-1) with
 * tables of inputs and results, and the file helpers on real files in a temporary folder. The copy
 * test follows bytes from a source descriptor into a file and a pipe. The replace test hands in
 * fill functions that succeed, report an error or throw, then looks at the target and at what else
 * lies in its folder. Each test builds its own data, so none depends on another having run.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "base/hash.h"
#include "support/testing.h"

TEST(DecimalText, ShortestRoundTripWithoutExponent) {
    // Large and small values are written out in full, and -0.0 loses its sign here, unlike in
    // repr_double.
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {1e-05, "0.00001"}, {-1e-06, "-0.000001"}, {0.1, "0.1"},   {8.54, "8.54"},
        {47.37, "47.37"},   {-0.0, "0"},           {0.0, "0"},     {190.0, "190"},
        {1e21, "1000000000000000000000"},          {123.456789012345, "123.456789012345"},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::decimal_text(c.value), c.want) << c.value;

    // The fixed seed gives the same 2000 values on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-180.0, 180.0);
    for (int i = 0; i < 2000; ++i) {
        // The exponent runs from -8 (0 - 8) to 3 (11 - 8), which mixes tiny fractions with values
        // up to about 180000.
        double v = coord(rng) * std::pow(10.0, static_cast<int>(rng() % 12) - 8);
        std::string text = lt::decimal_text(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        // Exact equality is meant: the text must carry enough digits for strtod to return the very
        // same double.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    // NaN and the infinities have no decimal digits, so they must raise an error instead of
    // yielding text.
    EXPECT_THROW(lt::decimal_text(NAN), lt::Error);
    EXPECT_THROW(lt::decimal_text(-INFINITY), lt::Error);
}

TEST(PercentEncodeComponent, OnlyUnreservedBytesStay) {
    // Encoding works on bytes, not characters: "ß" is C3 9F in UTF-8 and becomes %C3%9F. Dots stay
    // but "/" does not, so "../x" ends up as a single path segment.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Hauptstraße 12/3", "Hauptstra%C3%9Fe%2012%2F3"},
        {"a-b_c.d~Z9", "a-b_c.d~Z9"},
        {"?#&=+%;,", "%3F%23%26%3D%2B%25%3B%2C"},
        {"../x", "..%2Fx"},
    };
    for (const auto& c : cases) EXPECT_EQ(lt::percent_encode_component(c.in), c.want) << c.in;
    // The path form keeps "/" as before.
    EXPECT_EQ(lt::percent_encode("a b/c"), "a%20b/c");
}

TEST(Utf8ReplaceInvalid, ReplacesOnlyBrokenBytes) {
    EXPECT_EQ(lt::utf8_replace_invalid("Zürich → Genf"), "Zürich → Genf");
    EXPECT_EQ(lt::utf8_replace_invalid("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lt::utf8_replace_invalid("x\xC3"), "x\xEF\xBF\xBD");  // cut sequence
    EXPECT_EQ(lt::utf8_replace_invalid("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    // ED A0 80 would encode the surrogate U+D800, and F5 could only start a code point above
    // U+10FFFF. Only the validity of the result is checked, not how many replacements it holds.
    EXPECT_TRUE(lt::is_valid_utf8(lt::utf8_replace_invalid("\xED\xA0\x80 ok \xF5")));
}

TEST(Sha1Hex, KnownDigests) {
    EXPECT_EQ(lt::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(lt::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

namespace fs = std::filesystem;
using lt::testing::read_text;
using lt::testing::write_text;

TEST(CopyFileBytes, CopiesTheRangeAtTheTargetsPositionOrReportsAShortSource) {
    lt::testing::TempDir s;
    std::string source;
    // The letters repeat every 26 bytes, so a copy from a wrong offset shows unless it is off by a
    // multiple of 26. The range at 1234 must start with "m" (1234 mod 26 = 12).
    for (int i = 0; i < 300'000; ++i) source += static_cast<char>('a' + i % 26);
    const fs::path from = s.path() / "from", to = s.path() / "to";
    write_text(from, source);
    struct Case {
        const char* what;
        long long offset, length;
        // The expected return value: 0 or an errno code. 299,990 + 10 ends exactly at the last
        // byte, and one byte more must give EIO.
        int err;
    } cases[] = {
        {"whole file", 0, 300'000, 0},
        {"a middle range", 1234, 5000, 0},
        {"nothing", 10, 0, 0},
        {"up to the end", 299'990, 10, 0},
        {"past the end", 299'990, 11, EIO},
        {"starting past the end", 400'000, 5, EIO},
    };
    for (const auto& c : cases) {
        write_text(to, "HEAD");
        // Opened without O_TRUNC, so "HEAD" stays. The seek below puts the position at 4, where
        // the copy has to start writing.
        int in = ::open(from.c_str(), O_RDONLY), out = ::open(to.c_str(), O_WRONLY);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        ::lseek(out, 0, SEEK_END);
        EXPECT_EQ(lt::copy_file_bytes(in, c.offset, out, c.length), c.err) << c.what;
        ::close(in);
        ::close(out);
        // After EIO the target's content is left unchecked; only the return value counts.
        if (c.err == 0) {
            EXPECT_EQ(read_text(to), "HEAD" + source.substr(c.offset, c.length)) << c.what;
        }
    }

    // A pipe takes no kernel copy: the plain copy carries the bytes.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int in = ::open(from.c_str(), O_RDONLY);
    // Nothing reads the pipe until this call returns, so the length must fit into the pipe's
    // buffer. A much larger one would block here forever.
    EXPECT_EQ(lt::copy_file_bytes(in, 100, fds[1], 4000), 0);
    ::close(fds[1]);
    std::string got(4000, '\0');
    size_t have = 0;
    // A read may return fewer bytes than asked for. With the write end closed above, a copy that
    // was too short ends in a read of 0 rather than a hang.
    while (have < got.size()) {
        ssize_t n = ::read(fds[0], got.data() + have, got.size() - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    ::close(in);
    EXPECT_EQ(got, source.substr(100, 4000));
}

TEST(ReplaceFileWith, ReplacesWholeOrLeavesTheTargetAsItWas) {
    lt::testing::TempDir s;
    const fs::path target = s.path() / "photo.jpg";
    write_text(target, "old bytes");
    ::chmod(target.c_str(), 0640);
    // Counts each folder entry except the target, so a temporary file is noticed whatever its
    // name.
    auto leftovers = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(s.path())) n += e.path() != target;
        return n;
    };

    for (auto flush : {lt::ReplaceFlush::before_rename, lt::ReplaceFlush::none}) {
        lt::replace_file_with(target, [](int fd) { return lt::write_all(fd, "new bytes"); }, flush);
        EXPECT_EQ(read_text(target), "new bytes");
        // The new file must keep the mode 0640 that the old one was given above.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(leftovers(), 0);
        // Puts the old content back, so that the next pass proves its own replacement and the
        // failing fills below have something to preserve.
        write_text(target, "old bytes");
    }

    // A fill that fails, half-way or by throwing: the old file stays, no
    // temporary file is left behind.
    EXPECT_THROW(lt::replace_file_with(target,
                                       [](int fd) {
                                           (void)lt::write_all(fd, "half");
                                           // A nonzero return is an error number, which the caller
                                           // must turn into lt::Error even though four bytes were
                                           // already written.
                                           return EIO;
                                       }),
                 lt::Error);
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    EXPECT_THROW(lt::replace_file_with(target, [](int) -> int { throw std::runtime_error("weg"); }),
                 std::runtime_error);
    EXPECT_EQ(read_text(target), "old bytes");
    EXPECT_EQ(leftovers(), 0);

    // The fill reports success, yet the call must fail: it replaces an existing file and does not
    // create one.
    EXPECT_THROW(lt::replace_file_with(s.path() / "missing.jpg", [](int) { return 0; }), lt::Error);
    EXPECT_FALSE(fs::exists(s.path() / "missing.jpg"));
}
