// Taking in a track file's bytes and checking all of them before any
// parsing: whatever is not UTF-8 text or holds a byte XML does not allow (a
// NUL would also end pugixml's view of the text early; pugixml lets other
// control bytes through) fails here with the line it is on.
#include "core/gpx/bytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/gpx/gpx.h"
#include "core/gpx/parallel.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace lt::gpx {

namespace fs = std::filesystem;

void FileBytes::reserve(size_t cap, bool populate) {
    if (cap <= cap_) return;
    const size_t unit = cap >= (size_t{2} << 20) ? size_t{2} << 20 : size_t{4096};
    const size_t len = (cap + unit - 1) / unit * unit;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (m == MAP_FAILED) throw GpxError(Msg("track.gpx_out_of_memory"));
    ::madvise(m, len, MADV_HUGEPAGE);
    if (size_) std::memcpy(m, data_, size_);
    const size_t keep = size_;
    release();
    data_ = static_cast<char*>(m);
    cap_ = len;
    size_ = keep;
}

void FileBytes::release() {
    if (data_) ::munmap(data_, cap_);
    data_ = nullptr;
    cap_ = size_ = 0;
}

void read_gpx_bytes(const fs::path& path, FileBytes& out) {
    FileProblem problem = FileProblem::none;
    const int fd = open_regular_file(path, problem);
    switch (problem) {
        case FileProblem::none: break;
        case FileProblem::folder: throw GpxError(Msg("track.gpx_is_folder", {{"path", path.string()}}));
        case FileProblem::unreadable: throw GpxError(Msg("track.gpx_unreadable", {{"path", path.string()}}));
        // A device or a pipe is no track file: as if there were none.
        case FileProblem::missing:
        case FileProblem::not_regular: throw GpxError(Msg("track.gpx_not_found", {{"path", path.string()}}));
    }
    struct stat st {};
    const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (expected >= kParallelBytes) {
        // Copying a long file in and taking in its pages is a good part of
        // reading it: each half on its own core.
        out.reserve(expected + 1, false);
        auto fill = [&](size_t from, size_t to, bool& complete) {
            complete = false;
            while (from < to) {
                const ssize_t got = ::pread(fd, out.data() + from, to - from, static_cast<off_t>(from));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                from += static_cast<size_t>(got);
            }
            complete = true;
        };
        const size_t half = expected / 2;
        bool first = false, second = false;
        run_both(true, [&] { fill(0, half, first); }, [&] { fill(half, expected, second); });
        // A file that shrank meanwhile is read again from the start below.
        if (first && second && ::lseek(fd, static_cast<off_t>(expected), SEEK_SET) >= 0) out.grow(expected);
        else ::lseek(fd, 0, SEEK_SET);
    } else {
        out.reserve(expected ? expected + 1 : 65536);
    }
    bool failed = false;
    while (true) {
        // The file may have grown since fstat: keep reading.
        if (out.room() == 0) out.reserve(out.size() * 2);
        const ssize_t got = ::read(fd, out.end(), out.room());
        if (got < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (got == 0) break;
        out.grow(static_cast<size_t>(got));
    }
    ::close(fd);
    if (failed) throw GpxError(Msg("track.gpx_unreadable", {{"path", path.string()}}));
}


namespace {

// The first byte that is not valid UTF-8 or is no character XML allows
// (a control byte other than tab, line feed and carriage return, or
// U+FFFE/U+FFFF), or npos; sets `fault` accordingly. This pass covers the
// whole file, so runs of plain text are checked thirty-two bytes at a time.
size_t first_bad_byte(std::string_view s, ByteFault& fault) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        if (i + 32 <= n) {
            // Signed compare: bytes from 0x80 count as below 0x20 too, so
            // one mask covers control bytes and the start of any UTF-8
            // sequence; white space is taken out again.
            const __m128i limit = _mm_set1_epi8(0x20);
            const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
            auto odd = [&](__m128i v) {
                const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                                _mm_cmpeq_epi8(v, cr));
                return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(ws, _mm_cmplt_epi8(v, limit))));
            };
            const unsigned flags = odd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) |
                                   odd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16))) << 16;
            if (!flags) {
                i += 32;
                continue;
            }
            i += static_cast<size_t>(__builtin_ctz(flags));
        }
#endif
        const unsigned char c = p[i];
        if (c < 0x20) {
            if (c == '\t' || c == '\n' || c == '\r') {
                ++i;
                continue;
            }
            fault = ByteFault::control;
            return i;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n || !is_valid_utf8(s.substr(i, len))) {
            fault = ByteFault::not_utf8;
            return i;
        }
        if (len == 3 && c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
            fault = ByteFault::not_a_character;
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

// An upper bound of the number of points, to size the point list once:
// every "trkpt" after a '<' or a ':'.
size_t count_point_tags(std::string_view buf) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const size_t n = buf.size();
    size_t count = 0;
    size_t i = 1;  // where a "trkpt" would start
#if defined(__SSE2__)
    auto at = [p](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
    auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    for (; i + 4 + 16 <= n; i += 16) {
        const __m128i before = at(i - 1);
        __m128i m = _mm_or_si128(is(before, '<'), is(before, ':'));
        if (!_mm_movemask_epi8(m)) continue;
        m = _mm_and_si128(m, is(at(i), 't'));
        m = _mm_and_si128(m, is(at(i + 1), 'r'));
        m = _mm_and_si128(m, is(at(i + 2), 'k'));
        m = _mm_and_si128(m, is(at(i + 3), 'p'));
        m = _mm_and_si128(m, is(at(i + 4), 't'));
        // Matches are sparse: clearing bits beats a library popcount.
        for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits; bits &= bits - 1) ++count;
    }
#endif
    for (; i + 5 <= n; ++i)
        if ((p[i - 1] == '<' || p[i - 1] == ':') && std::memcmp(p + i, "trkpt", 5) == 0) ++count;
    return count;
}

// The byte check and the point count over the whole file, each half of a
// long file on its own core. The halves meet at a '<', which is where no
// UTF-8 sequence and no "trkpt" can straddle.
// The first byte that is not valid UTF-8, or npos.
size_t first_non_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > s.size() || (len > 1 && !is_valid_utf8(s.substr(i, len)))) return i;
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace

Prescan prescan(std::string_view buf) {
    auto scan = [](std::string_view part, Prescan& r) {
        r.bad = first_bad_byte(part, r.fault);
        r.point_tags = count_point_tags(part);
    };
    Prescan first, second;
    const size_t split = buf.size() >= kParallelBytes ? buf.find('<', buf.size() / 2) : std::string_view::npos;
    if (split == std::string_view::npos) {
        scan(buf, first);
    } else {
        run_both(true, [&] { scan(buf.substr(0, split), first); }, [&] { scan(buf.substr(split), second); });
        if (first.bad == std::string_view::npos && second.bad != std::string_view::npos) {
            first.bad = split + second.bad;
            first.fault = second.fault;
        }
        first.point_tags += second.point_tags;
    }
    // A control byte in a file that is not text at all (an image, a
    // database) is better told as just that.
    if (first.bad != std::string_view::npos && first.fault != ByteFault::not_utf8) {
        const size_t other = first_non_utf8(buf);
        if (other != std::string_view::npos) {
            first.bad = other;
            first.fault = ByteFault::not_utf8;
        }
    }
    return first;
}

}  // namespace lt::gpx
