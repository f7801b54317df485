// Reading a GPX file into track points and statistics.
//
// A DOM of a whole long recording costs several times the file's size, so
// the track points are never held as one: a light scan walks the document's
// structure and reads each <trkpt> of a track segment on its own, directly
// from the text when it has the plain form device exports use, else through
// pugixml as a small fragment. Everything outside the points (the
// "skeleton", which is small) is parsed by pugixml as one document. Anything
// the scan does not expect (a comment holding "</trkpt>", a truncated file,
// a mismatched tag, ...) drops back to parsing the whole file as one
// document, which is also where every XML error message comes from, so
// errors read the same whichever way a file went.
#include <fcntl.h>
#include <pugixml.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "core/gpx/gpx.h"
#include "core/logger/logger.h"
#include "core/util/text.h"

namespace lt::gpx {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNoTime = INT64_MIN;

// Runs `here` on this thread and `there` on the other core at the same
// time when `parallel`, else one after the other; rethrows what either threw.
template <class Here, class There>
void run_both(bool parallel, Here&& here, There&& there) {
    if (!parallel) {
        here();
        there();
        return;
    }
    std::exception_ptr error;
    std::thread other = logger::start_thread("gpx-work", [&] {
        try {
            there();
        } catch (...) {
            error = std::current_exception();
        }
    });
    try {
        here();
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (error) std::rethrow_exception(error);
}

// Below this a second thread costs more than it saves.
constexpr size_t kParallelBytes = size_t{4} << 20;
constexpr size_t kParallelPoints = 50'000;

// ---------------------------------------------------------------- file

// The file's bytes in one anonymous mapping: exactly sized, never copied,
// populated in one go (and backed by huge pages where the system allows),
// which saves most of the page-fault work of taking in a long recording.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { release(); }

    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }

    // `populate` false leaves the pages to be taken in by whoever writes
    // them first, for filling the mapping from two threads.
    void reserve(size_t cap, bool populate = true) {
        if (cap <= cap_) return;
        const size_t unit = cap >= (size_t{2} << 20) ? size_t{2} << 20 : size_t{4096};
        const size_t len = (cap + unit - 1) / unit * unit;
        void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
        if (m == MAP_FAILED) throw GpxError("Zu wenig Speicher zum Lesen der GPX-Datei");
        ::madvise(m, len, MADV_HUGEPAGE);
        if (size_) std::memcpy(m, data_, size_);
        const size_t keep = size_;
        release();
        data_ = static_cast<char*>(m);
        cap_ = len;
        size_ = keep;
    }
    char* end() { return data_ + size_; }
    char* data() { return data_; }
    size_t room() const { return cap_ - size_; }
    void grow(size_t n) { size_ += n; }

private:
    void release() {
        if (data_) ::munmap(data_, cap_);
        data_ = nullptr;
        cap_ = size_ = 0;
    }
    char* data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

void read_gpx_bytes(const fs::path& path, FileBytes& out) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw GpxError("GPX-Datei nicht gefunden: " + path.string());
    if (fs::is_directory(path, ec)) throw GpxError("GPX-Datei ist ein Ordner: " + path.string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw GpxError("GPX-Datei kann nicht gelesen werden: " + path.string());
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
    if (failed) throw GpxError("GPX-Datei kann nicht gelesen werden: " + path.string());
}

size_t line_of(std::string_view buf, size_t offset) {
    offset = std::min(offset, buf.size());
    return 1 + static_cast<size_t>(std::count(buf.begin(), buf.begin() + static_cast<long>(offset), '\n'));
}

[[noreturn]] void throw_xml_error(std::string_view buf, size_t offset, const std::string& reason) {
    throw GpxError("GPX-Datei ist kein gültiges XML (Zeile " + std::to_string(line_of(buf, offset)) +
                   "): " + reason);
}

// The first byte that is not valid UTF-8 (sets `nul` false) or is a NUL
// (sets `nul` true), or npos. This pass covers the whole file, so runs of
// plain ASCII are checked sixteen bytes at a time.
size_t first_bad_byte(std::string_view s, bool& nul) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        if (i + 32 <= n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            const __m128i zero = _mm_setzero_si128();
            const unsigned flags =
                static_cast<unsigned>(_mm_movemask_epi8(a) | _mm_movemask_epi8(_mm_cmpeq_epi8(a, zero))) |
                static_cast<unsigned>(_mm_movemask_epi8(b) | _mm_movemask_epi8(_mm_cmpeq_epi8(b, zero))) << 16;
            if (!flags) {
                i += 32;
                continue;
            }
            i += static_cast<size_t>(__builtin_ctz(flags));
        }
#endif
        const unsigned char c = p[i];
        if (c == 0) {
            nul = true;
            return i;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n || !is_valid_utf8(s.substr(i, len))) {
            nul = false;
            return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

std::string german_reason(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_unrecognized_tag: return "unbekanntes Tag";
        case pugi::status_bad_pi: return "fehlerhafte Verarbeitungsanweisung";
        case pugi::status_bad_comment: return "fehlerhafter Kommentar";
        case pugi::status_bad_cdata: return "fehlerhafter CDATA-Abschnitt";
        case pugi::status_bad_doctype: return "fehlerhafte Dokumenttyp-Deklaration";
        case pugi::status_bad_pcdata: return "fehlerhafter Text";
        case pugi::status_bad_start_element: return "fehlerhaftes Start-Tag";
        case pugi::status_bad_attribute: return "fehlerhaftes Attribut";
        case pugi::status_bad_end_element: return "fehlerhaftes End-Tag";
        case pugi::status_end_element_mismatch:
            return "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig";
        case pugi::status_no_document_element: return "kein Wurzelelement";
        case pugi::status_append_invalid_root: return "ungültiges Wurzelelement";
        case pugi::status_out_of_memory: return "zu wenig Speicher";
        default: return "nicht lesbar";
    }
}

// ---------------------------------------------------------------- elements

std::string_view local_name(std::string_view qname) {
    const size_t colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// A finite number filling the whole (trimmed) text.
std::optional<double> to_number(std::string_view text) {
    text = trim_view(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string_view text_of(const pugi::xml_node& n) { return n.child_value(); }

// Storage straight from the kernel and back to it on release: memory a
// thread's malloc arena held on to would stay resident after the hand-over.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}
    T* allocate(size_t n) {
        void* m = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(m);
    }
    void deallocate(T* p, size_t n) { ::munmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }
};
using PointChunk = std::vector<TrackPoint, PageAllocator<TrackPoint>>;

struct Collector {
    std::vector<TrackPoint>& points;
    std::vector<int64_t>& times;
    std::string_view whole;  // for line numbers
    size_t base = 0;         // offset of the parsed text within `whole`

    // The channel value an extension element carries, if any.
    static std::optional<std::pair<std::string_view, double>> extension_value(std::string_view qname,
                                                                              std::string_view text) {
        text = trim_view(text);
        if (text.empty()) return std::nullopt;
        std::string_view local = local_name(qname);
        char lower[32];
        if (local.size() > sizeof lower) return std::nullopt;
        for (size_t i = 0; i < local.size(); ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(local[i])));
        auto key = channel_for_gpx_extension(std::string_view(lower, local.size()));
        if (!key) return std::nullopt;
        auto v = to_number(text);
        if (!v) return std::nullopt;
        return std::make_pair(*key, *v);
    }

    // A time that cannot be read counts as missing.
    static void set_time(std::string_view text, TrackPoint& p, int64_t& t) {
        if (auto us = parse_iso_time_us(text)) {
            t = *us;
            // The usual "YYYY-MM-DDTHH:MM:SSZ" is already the UTC form but
            // for its zone designator: no need to write the digits anew.
            if (text.size() == 20 && text[0] >= '0' && text[0] <= '9' && text[10] == 'T' && text[19] == 'Z') {
                std::string& out = p.time.emplace(25, '\0');
                std::memcpy(out.data(), text.data(), 19);
                std::memcpy(out.data() + 19, "+00:00", 6);
            } else {
                p.time = format_iso_time_utc(*us);
            }
        }
    }

    // Set for points read ahead on another thread: they are kept in chunks
    // so that handing them over never holds two copies of all of them.
    std::vector<PointChunk>* chunks = nullptr;
    static constexpr size_t kChunk = 8192;

    void add(TrackPoint&& p, int64_t t) {
        if (chunks) {
            if (chunks->empty() || chunks->back().size() == kChunk) {
                chunks->emplace_back();
                chunks->back().reserve(kChunk);
            }
            chunks->back().push_back(std::move(p));
        } else {
            points.push_back(std::move(p));
        }
        times.push_back(t);
    }

    void append(std::vector<PointChunk>& more, std::vector<int64_t>& more_times) {
        for (auto& c : more) {
            points.insert(points.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
            PointChunk().swap(c);  // `c = {}` would keep the storage
        }
        std::vector<PointChunk>().swap(more);
        times.insert(times.end(), more_times.begin(), more_times.end());
        std::vector<int64_t>().swap(more_times);
    }

    void extensions(const pugi::xml_node& parent, TrackPoint& p) {
        for (pugi::xml_node e = parent.first_child(); e; e = e.next_sibling()) {
            if (e.type() != pugi::node_element) continue;
            if (auto kv = extension_value(e.name(), text_of(e))) p.extra[std::string(kv->first)] = kv->second;
            extensions(e, p);
        }
    }

    void point(const pugi::xml_node& n) {
        TrackPoint p;
        auto lat = to_number(n.attribute("lat").value());
        auto lon = to_number(n.attribute("lon").value());
        if (!lat || !lon)
            throw GpxError("GPX-Trackpunkt ohne gültige Koordinaten (Zeile " +
                           std::to_string(line_of(whole, base + static_cast<size_t>(n.offset_debug()))) +
                           ")");
        p.lat = *lat;
        p.lon = *lon;
        int64_t t = kNoTime;
        bool seen_ele = false, seen_time = false;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            std::string_view name = local_name(c.name());
            if (name == "ele" && !seen_ele) {
                seen_ele = true;
                if (auto v = to_number(text_of(c))) p.ele = *v;
            } else if (name == "time" && !seen_time) {
                seen_time = true;
                set_time(text_of(c), p, t);
            } else if (name == "extensions") {
                extensions(c, p);
            }
        }
        add(std::move(p), t);
    }
};

bool is_name(std::string_view qname, std::string_view local) { return local_name(qname) == local; }

// Track names and the root check on a parsed document (whole or skeleton).
void read_document_info(const pugi::xml_document& doc, std::optional<std::string>& name) {
    pugi::xml_node root = doc.document_element();
    if (!is_name(root.name(), "gpx"))
        throw GpxError(std::string("Keine GPX-Datei: Wurzelelement <") + root.name() + "> statt <gpx>");
    for (pugi::xml_node trk = root.first_child(); trk; trk = trk.next_sibling()) {
        if (trk.type() != pugi::node_element || !is_name(trk.name(), "trk")) continue;
        for (pugi::xml_node c = trk.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || !is_name(c.name(), "name")) continue;
            std::string_view t = trim_view(text_of(c));
            if (!t.empty() && !name) name = std::string(t);
            break;
        }
        if (name) return;
    }
}

// The reliable path: the whole file as one DOM. Raises the XML errors.
void parse_whole(std::string_view buf, Collector& col, std::optional<std::string>& name) {
    pugi::xml_document doc;
    pugi::xml_parse_result r =
        doc.load_buffer(buf.data(), buf.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) throw_xml_error(buf, static_cast<size_t>(r.offset), german_reason(r.status));
    read_document_info(doc, name);
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node trk = root.first_child(); trk; trk = trk.next_sibling()) {
        if (trk.type() != pugi::node_element || !is_name(trk.name(), "trk")) continue;
        for (pugi::xml_node seg = trk.first_child(); seg; seg = seg.next_sibling()) {
            if (seg.type() != pugi::node_element || !is_name(seg.name(), "trkseg")) continue;
            for (pugi::xml_node pt = seg.first_child(); pt; pt = pt.next_sibling())
                if (pt.type() == pugi::node_element && is_name(pt.name(), "trkpt")) col.point(pt);
        }
    }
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

// The sliced path. Returns false whenever the file is anything but plain
// well-formed structure; the caller then starts over with parse_whole.
class SliceScanner {
public:
    SliceScanner(std::string_view buf, Collector& col) : b_(buf), col_(col) {}

    bool run(std::optional<std::string>& name) {
        const size_t n = b_.size();
        size_t i = 0;
        while (true) {
            const void* lt = std::memchr(b_.data() + i, '<', n - i);
            if (!lt) break;
            i = static_cast<size_t>(static_cast<const char*>(lt) - b_.data());
            std::string_view rest = b_.substr(i);
            size_t next;
            if (rest.starts_with("<?")) {
                next = skip_past(i + 2, "?>");
            } else if (rest.starts_with("<!--")) {
                next = skip_past(i + 4, "-->");
            } else if (rest.starts_with("<![CDATA[")) {
                next = skip_past(i + 9, "]]>");
            } else if (rest.starts_with("<!")) {
                next = skip_declaration(i + 2);
            } else if (rest.starts_with("</")) {
                next = end_tag(i);
            } else {
                next = start_tag(i);
            }
            if (next == npos) {
                ahead_.reset();
                return false;
            }
            i = next;
        }
        ahead_.reset();
        if (!stack_.empty()) return false;
        skeleton_.append(b_.substr(copied_));

        pugi::xml_document doc;
        if (!doc.load_buffer(skeleton_.data(), skeleton_.size(), pugi::parse_default, pugi::encoding_utf8))
            return false;
        read_document_info(doc, name);
        return true;
    }

private:
    static constexpr size_t npos = std::string_view::npos;

    size_t skip_past(size_t from, std::string_view end) const {
        size_t p = b_.find(end, from);
        return p == npos ? npos : p + end.size();
    }

    // <!DOCTYPE ...> with an optional internal subset in brackets.
    size_t skip_declaration(size_t j) const {
        int depth = 0;
        for (; j < b_.size(); ++j) {
            const char c = b_[j];
            if (c == '"' || c == '\'') {
                j = b_.find(c, j + 1);
                if (j == npos) return npos;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                return j + 1;
            }
        }
        return npos;
    }

    size_t name_end(size_t j) const {
        while (j < b_.size() && !is_ws(b_[j]) && b_[j] != '>' && b_[j] != '/') ++j;
        return j;
    }

    // Past the end of a start tag beginning at `lt`; sets `empty` for "/>".
    size_t tag_end(size_t j, bool& empty) const {
        const size_t n = b_.size();
        while (true) {
            while (j < n && is_ws(b_[j])) ++j;
            if (j >= n) return npos;
            if (b_[j] == '>') {
                empty = false;
                return j + 1;
            }
            if (b_[j] == '/') {
                if (j + 1 < n && b_[j + 1] == '>') {
                    empty = true;
                    return j + 2;
                }
                return npos;
            }
            while (j < n && !is_ws(b_[j]) && b_[j] != '=' && b_[j] != '>' && b_[j] != '/' &&
                   b_[j] != '<')
                ++j;
            while (j < n && is_ws(b_[j])) ++j;
            if (j >= n || b_[j] != '=') return npos;
            ++j;
            while (j < n && is_ws(b_[j])) ++j;
            if (j >= n || (b_[j] != '"' && b_[j] != '\'')) return npos;
            const size_t close = b_.find(b_[j], j + 1);
            if (close == npos) return npos;
            j = close + 1;
        }
    }

    size_t end_tag(size_t lt) {
        const size_t ne = name_end(lt + 2);
        std::string_view qname = b_.substr(lt + 2, ne - lt - 2);
        size_t j = ne;
        while (j < b_.size() && is_ws(b_[j])) ++j;
        if (j >= b_.size() || b_[j] != '>') return npos;
        if (stack_.empty() || stack_.back() != qname) return npos;
        stack_.pop_back();
        return j + 1;
    }

    bool in_segment() const {
        return stack_.size() == 3 && is_name(stack_[0], "gpx") && is_name(stack_[1], "trk") &&
               is_name(stack_[2], "trkseg");
    }

    size_t start_tag(size_t lt) {
        const size_t ne = name_end(lt + 1);
        std::string_view qname = b_.substr(lt + 1, ne - lt - 1);
        if (qname.empty()) return npos;
        bool empty = false;
        const size_t end = tag_end(ne, empty);
        if (end == npos) return npos;
        if (in_segment() && is_name(qname, "trkpt")) return point_run(lt, qname);
        if (!empty) stack_.push_back(qname);
        return end;
    }

    // Past the end of the <trkpt> element starting at `lt`.
    size_t point_end(size_t lt, std::string_view qname) const {
        bool empty = false;
        const size_t end = tag_end(lt + 1 + qname.size(), empty);
        if (end == npos || empty) return end;
        close_.assign("</").append(qname);
        size_t p = end;
        while (true) {
            p = b_.find(close_, p);
            if (p == npos) return npos;
            size_t j = p + close_.size();
            if (j < b_.size() && (is_ws(b_[j]) || b_[j] == '>')) {
                while (j < b_.size() && is_ws(b_[j])) ++j;
                return j < b_.size() && b_[j] == '>' ? j + 1 : npos;
            }
            p = j;  // a longer name that starts the same
        }
    }

    bool starts_point(size_t j, std::string_view qname) const {
        if (j + 1 + qname.size() >= b_.size() || b_[j] != '<') return false;
        if (b_.compare(j + 1, qname.size(), qname) != 0) return false;
        const char c = b_[j + 1 + qname.size()];
        return is_ws(c) || c == '>' || c == '/';
    }

    // Parses consecutive <trkpt> elements from `lt`; returns the offset
    // after the last one of the run.
    size_t point_run(size_t lt, std::string_view qname) {
        skeleton_.append(b_.substr(copied_, lt - copied_));
        if (ahead_ && ahead_->start < lt) ahead_.reset();  // passed by: never reached
        if (!ahead_) start_ahead(lt, qname);
        size_t pos = lt;
        while (true) {
            if (ahead_ && pos == ahead_->start && ahead_->qname == qname) {
                // Reached exactly where the second core began: its points
                // are the ones this loop would have read from here.
                ahead_->join();
                col_.append(ahead_->chunks, ahead_->times);
                const bool whole = ahead_->whole_run;
                pos = ahead_->resume;
                ahead_.reset();
                if (whole) break;
                // It stopped at a point it could not read directly; carry
                // on here, where pugixml reads it.
            }
            size_t end = fast_point(pos, qname, col_);
            if (end == npos) {
                // Something the direct reader does not handle (entities,
                // comments, CDATA, deep nesting...): let pugixml read it.
                end = point_end(pos, qname);
                if (end == npos || !parse_slice(pos, end, qname, 1)) return npos;
            }
            pos = end;
            size_t j = pos;
            while (j < b_.size() && is_ws(b_[j])) ++j;
            if (!starts_point(j, qname)) break;
            pos = j;
        }
        copied_ = pos;
        return pos;
    }

    static bool name_start(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    }
    static bool name_char(unsigned char c) {
        return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    size_t read_name(size_t j) const {
        const size_t n = b_.size();
        if (j >= n || !name_start(static_cast<unsigned char>(b_[j]))) return npos;
        size_t k = j + 1;
        while (k < n && name_char(static_cast<unsigned char>(b_[k]))) ++k;
        return k;
    }

    // Attributes of a start tag in their plain form, from just after the
    // name; past the tag's end, or npos for anything unusual.
    template <class OnAttr>
    size_t plain_attributes(size_t j, bool& empty, OnAttr&& on_attr) const {
        const size_t n = b_.size();
        while (true) {
            size_t k = j;
            while (k < n && is_ws(b_[k])) ++k;
            if (k >= n) return npos;
            if (b_[k] == '>') {
                empty = false;
                return k + 1;
            }
            if (b_[k] == '/') {
                if (k + 1 < n && b_[k + 1] == '>') {
                    empty = true;
                    return k + 2;
                }
                return npos;
            }
            if (k == j) return npos;  // attributes are separated by whitespace
            const size_t ne = read_name(k);
            if (ne == npos) return npos;
            size_t e = ne;
            while (e < n && is_ws(b_[e])) ++e;
            if (e >= n || b_[e] != '=') return npos;
            ++e;
            while (e < n && is_ws(b_[e])) ++e;
            if (e >= n || (b_[e] != '"' && b_[e] != '\'')) return npos;
            const size_t close = b_.find(b_[e], e + 1);
            if (close == npos) return npos;
            std::string_view value = b_.substr(e + 1, close - e - 1);
            if (value.find_first_of("<&") != npos) return npos;
            on_attr(b_.substr(k, ne - k), value);
            j = close + 1;
        }
    }

    // Reads one <trkpt> element straight from the text when it has the plain
    // form device exports use (elements, text and attributes only), checking
    // that its tags nest properly. Returns the offset past it, or npos
    // without having recorded anything when the element is not plain.
    size_t fast_point(size_t lt, std::string_view qname, Collector& out) const {
        const size_t n = b_.size();
        TrackPoint p;
        int64_t t = kNoTime;
        std::optional<double> lat, lon;
        bool seen_lat = false, seen_lon = false, empty = false;
        size_t j = plain_attributes(lt + 1 + qname.size(), empty, [&](std::string_view name, std::string_view v) {
            if (name == "lat" && !seen_lat) {
                seen_lat = true;
                lat = to_number(v);
            } else if (name == "lon" && !seen_lon) {
                seen_lon = true;
                lon = to_number(v);
            }
        });
        if (j == npos || !lat || !lon) return npos;
        p.lat = *lat;
        p.lon = *lon;
        if (!empty) {
            enum Kind { kOther, kEle, kTime, kExtensions, kInExtensions };
            struct Level {
                std::string_view name, text;
                Kind kind;
                unsigned order;
            };
            struct Ext {
                unsigned order;
                std::string_view key;
                double value;
            };
            constexpr int kMaxDepth = 16;
            Level stack[kMaxDepth];
            Ext ext[kMaxDepth * 2];
            int depth = 0, n_ext = 0;
            unsigned order = 0;
            bool seen_ele = false, seen_time = false;
            auto close_level = [&](const Level& l) {
                if (l.kind == kEle && !seen_ele) {
                    seen_ele = true;
                    p.ele = to_number(l.text);
                } else if (l.kind == kTime && !seen_time) {
                    seen_time = true;
                    Collector::set_time(l.text, p, t);
                } else if (l.kind == kInExtensions) {
                    if (auto kv = Collector::extension_value(l.name, l.text)) {
                        if (n_ext == kMaxDepth * 2) return false;
                        ext[n_ext++] = {l.order, kv->first, kv->second};
                    }
                }
                return true;
            };
            while (true) {
                const void* next = std::memchr(b_.data() + j, '<', n - j);
                if (!next) return npos;
                const size_t k = static_cast<size_t>(static_cast<const char*>(next) - b_.data());
                if (k > j) {
                    std::string_view text = b_.substr(j, k - j);
                    if (std::memchr(text.data(), '&', text.size())) return npos;
                    if (depth > 0 && stack[depth - 1].text.empty() && !trim_view(text).empty())
                        stack[depth - 1].text = text;
                }
                if (k + 1 >= n) return npos;
                const char c = b_[k + 1];
                if (c == '/') {
                    const size_t ne = read_name(k + 2);
                    if (ne == npos) return npos;
                    std::string_view name = b_.substr(k + 2, ne - k - 2);
                    size_t e = ne;
                    while (e < n && is_ws(b_[e])) ++e;
                    if (e >= n || b_[e] != '>') return npos;
                    j = e + 1;
                    if (depth == 0) {
                        if (name != qname) return npos;
                        break;
                    }
                    if (name != stack[depth - 1].name) return npos;
                    if (!close_level(stack[depth - 1])) return npos;
                    --depth;
                } else if (c == '!' || c == '?') {
                    return npos;
                } else {
                    const size_t ne = read_name(k + 1);
                    if (ne == npos || depth == kMaxDepth) return npos;
                    std::string_view name = b_.substr(k + 1, ne - k - 1);
                    bool child_empty = false;
                    const size_t e = plain_attributes(ne, child_empty, [](std::string_view, std::string_view) {});
                    if (e == npos) return npos;
                    Kind kind = kOther;
                    if (depth == 0) {
                        std::string_view local = local_name(name);
                        kind = local == "ele" ? kEle : local == "time" ? kTime : local == "extensions" ? kExtensions : kOther;
                    } else if (stack[depth - 1].kind == kExtensions || stack[depth - 1].kind == kInExtensions) {
                        kind = kInExtensions;
                    }
                    stack[depth++] = {name, {}, kind, order++};
                    j = e;
                    if (child_empty) {
                        if (!close_level(stack[depth - 1])) return npos;
                        --depth;
                    }
                }
            }
            // Channels in document order: a later element of a channel wins.
            std::sort(ext, ext + n_ext, [](const Ext& a, const Ext& b) { return a.order < b.order; });
            for (int i = 0; i < n_ext; ++i) p.extra[std::string(ext[i].key)] = ext[i].value;
        }
        out.add(std::move(p), t);
        return j;
    }

    bool parse_slice(size_t from, size_t to, std::string_view qname, size_t expected) {
        // A reused scratch copy parsed in place: a fresh buffer per slice
        // would be fresh pages (and page faults) every time.
        scratch_.assign(b_.data() + from, b_.data() + to);
        pugi::xml_document& doc = slice_doc_;
        if (!doc.load_buffer_inplace(scratch_.data(), scratch_.size(),
                                     pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8))
            return false;
        size_t seen = 0;
        for (pugi::xml_node pt = doc.first_child(); pt; pt = pt.next_sibling()) {
            if (pt.type() != pugi::node_element || qname != pt.name()) return false;
            ++seen;
        }
        if (seen != expected) return false;
        col_.base = from;
        for (pugi::xml_node pt = doc.first_child(); pt; pt = pt.next_sibling()) col_.point(pt);
        col_.base = 0;
        return true;
    }

    // The second half of a long run of points, read on the other core from
    // a <trkpt> found near the middle of what is left of the file. Used only
    // when this thread arrives at exactly that point; anything else (the
    // run ends earlier, the guess fell inside a comment...) drops it.
    struct Ahead {
        size_t start = 0;
        std::string_view qname;
        std::vector<PointChunk> chunks;
        std::vector<int64_t> times;
        size_t resume = 0;       // where this thread carries on
        bool whole_run = false;  // read to the end of the run
        std::exception_ptr error;
        std::thread thread;
        void join() {
            if (thread.joinable()) thread.join();
            if (error) std::rethrow_exception(std::exchange(error, nullptr));
        }
        ~Ahead() {
            if (thread.joinable()) thread.join();
        }
    };

    void start_ahead(size_t lt, std::string_view qname) {
        const size_t n = b_.size();
        if (n - lt < kMinAheadBytes) return;
        std::string open = "<";
        open.append(qname);
        size_t m = lt + (n - lt) / 2;
        while (true) {
            m = b_.find(open, m);
            if (m == npos) return;
            if (starts_point(m, qname)) break;
            m += open.size();
        }
        auto a = std::make_unique<Ahead>();
        a->start = m;
        a->qname = qname;
        Ahead* raw = a.get();
        raw->thread = logger::start_thread("gpx-read", [this, raw] {
            try {
                read_ahead(*raw);
            } catch (...) {
                raw->error = std::current_exception();
            }
        });
        ahead_ = std::move(a);
    }

    void read_ahead(Ahead& a) const {
        std::vector<TrackPoint> unused;
        Collector out{unused, a.times, b_};
        out.chunks = &a.chunks;
        size_t pos = a.start;
        while (true) {
            const size_t end = fast_point(pos, a.qname, out);
            if (end == npos) break;  // resume at this point
            pos = end;
            size_t j = pos;
            while (j < b_.size() && is_ws(b_[j])) ++j;
            if (!starts_point(j, a.qname)) {
                a.whole_run = true;
                break;
            }
            pos = j;
        }
        a.resume = pos;
    }

    static constexpr size_t kMinAheadBytes = size_t{4} << 20;

    std::string_view b_;
    Collector& col_;
    std::unique_ptr<Ahead> ahead_;
    std::vector<std::string_view> stack_;
    std::string skeleton_;
    std::vector<char> scratch_;
    pugi::xml_document slice_doc_;
    size_t copied_ = 0;
    mutable std::string close_;
};

struct Prescan {
    size_t bad = std::string_view::npos;  // first_bad_byte
    bool nul = false;
    size_t point_tags = 0;
};

// The byte check and the point count over the whole file, each half of a
// long file on its own core. The halves meet at a '<', which is where no
// UTF-8 sequence and no "trkpt" can straddle.
Prescan prescan(std::string_view buf) {
    auto scan = [](std::string_view part, Prescan& r) {
        r.bad = first_bad_byte(part, r.nul);
        r.point_tags = count_point_tags(part);
    };
    Prescan first, second;
    const size_t split = buf.size() >= kParallelBytes ? buf.find('<', buf.size() / 2) : std::string_view::npos;
    if (split == std::string_view::npos) {
        scan(buf, first);
        return first;
    }
    run_both(true, [&] { scan(buf.substr(0, split), first); }, [&] { scan(buf.substr(split), second); });
    if (first.bad == std::string_view::npos && second.bad != std::string_view::npos) {
        first.bad = split + second.bad;
        first.nul = second.nul;
    }
    first.point_tags += second.point_tags;
    return first;
}

void merge_sidecar(const fs::path& gpx_path, std::vector<TrackPoint>& points) {
    const fs::path side = sensor_sidecar_path(gpx_path);
    std::error_code ec;
    if (!fs::is_regular_file(side, ec)) return;
    Json doc;
    try {
        doc = Json::parse(read_file(side));
    } catch (const std::exception&) {
        return;  // an unreadable sidecar only loses extra channels
    }
    if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_object()) return;
    for (const auto& [key, list] : doc["values"].items()) {
        if (!list.is_array()) continue;
        const size_t m = std::min(points.size(), list.size());
        for (size_t i = 0; i < m; ++i) {
            const Json& v = list[i];
            if (v.is_number()) {
                const double d = v.get<double>();
                if (std::isfinite(d)) points[i].extra[key] = d;
            }
        }
    }
}

}  // namespace

ParsedTrack parse_gpx(const std::filesystem::path& path) {
    ParsedTrack out;
    auto& points = out.points;
    TrackStats& st = out.stats;
    std::vector<int64_t> times;
    {
        FileBytes data;
        read_gpx_bytes(path, data);
        if (data.size() == 0) throw GpxError("GPX-Datei ist leer: " + path.string());
        std::string_view buf = data.view();
        if (buf.starts_with("\xEF\xBB\xBF")) buf.remove_prefix(3);
        // A NUL would end pugixml's view of the text early; it marks a binary
        // file in any case.
        const Prescan pre = prescan(buf);
        if (pre.bad != std::string_view::npos && pre.nul)
            throw_xml_error(buf, pre.bad, "unzulässiges Steuerzeichen");
        if (pre.bad != std::string_view::npos)
            throw GpxError("GPX-Datei ist keine gültige UTF-8-Textdatei (Zeile " +
                           std::to_string(line_of(buf, pre.bad)) + ")");

        const size_t expected = pre.point_tags;
        points.reserve(expected);
        times.reserve(expected);
        Collector col{points, times, buf};
        SliceScanner scan(buf, col);
        std::optional<std::string> name;
        if (!scan.run(name)) {
            points.clear();
            times.clear();
            name.reset();
            parse_whole(buf, col, name);
        }
        st.name = std::move(name);
    }
    if (points.empty()) throw GpxError("GPX enthält keine Trackpunkte");

    merge_sidecar(path, points);

    const size_t n = points.size();
    const bool parallel = n >= kParallelPoints;

    // Segment lengths and the extremes of each half on its own core; the
    // running sums below stay in file order, so they add up exactly as a
    // single pass would.
    struct Extremes {
        std::optional<double> ele_min, ele_max;
        BBox bb;
    };
    auto measure = [&points](size_t from, size_t to, Extremes& x) {
        x.bb.min_lat = x.bb.max_lat = points[from].lat;
        x.bb.min_lon = x.bb.max_lon = points[from].lon;
        for (size_t i = from; i < to; ++i) {
            TrackPoint& p = points[i];
            if (i > 0) {
                const TrackPoint& q = points[i - 1];
                p.dist_m = _haversine_m(q.lat, q.lon, p.lat, p.lon);
            }
            if (p.ele) {
                if (!x.ele_min || *p.ele < *x.ele_min) x.ele_min = p.ele;
                if (!x.ele_max || *p.ele > *x.ele_max) x.ele_max = p.ele;
            }
            x.bb.min_lat = std::min(x.bb.min_lat, p.lat);
            x.bb.max_lat = std::max(x.bb.max_lat, p.lat);
            x.bb.min_lon = std::min(x.bb.min_lon, p.lon);
            x.bb.max_lon = std::max(x.bb.max_lon, p.lon);
        }
    };
    Extremes lo, hi;
    const size_t half = parallel ? n / 2 : n;
    run_both(parallel, [&] { measure(0, half, lo); }, [&] { if (half < n) measure(half, n, hi); });
    if (half < n) {
        if (hi.ele_min && (!lo.ele_min || *hi.ele_min < *lo.ele_min)) lo.ele_min = hi.ele_min;
        if (hi.ele_max && (!lo.ele_max || *hi.ele_max > *lo.ele_max)) lo.ele_max = hi.ele_max;
        lo.bb.min_lat = std::min(lo.bb.min_lat, hi.bb.min_lat);
        lo.bb.max_lat = std::max(lo.bb.max_lat, hi.bb.max_lat);
        lo.bb.min_lon = std::min(lo.bb.min_lon, hi.bb.min_lon);
        lo.bb.max_lon = std::max(lo.bb.max_lon, hi.bb.max_lon);
    }
    st.ele_min = lo.ele_min;
    st.ele_max = lo.ele_max;
    st.bbox = lo.bb;

    const int64_t t0 = times.front();
    for (size_t i = 1; i < n; ++i) {
        TrackPoint& p = points[i];
        const TrackPoint& q = points[i - 1];
        p.dist_m += q.dist_m;
        // Times are neither sorted nor checked: a time before the first one
        // gives a negative elapsed time.
        p.elapsed_s = (times[i] != kNoTime && t0 != kNoTime) ? static_cast<double>(times[i] - t0) / 1e6
                                                             : q.elapsed_s;
    }
    std::vector<int64_t>().swap(times);

    st.n_points = static_cast<int>(n);
    st.distance_m = points.back().dist_m;
    st.duration_s = points.back().elapsed_s;
    run_both(
        parallel, [&] { std::tie(st.moving_time_s, st.max_speed_kmh) = compute_moving_and_max(points); },
        [&] {
            std::set<std::string> keys;
            for (const auto& p : points)
                for (const auto& [k, v] : p.extra) keys.insert(k);
            st.sensor_fields = describe_fields(std::vector<std::string>(keys.begin(), keys.end()));
            std::vector<std::optional<double>> eles(n);
            for (size_t i = 0; i < n; ++i) eles[i] = points[i].ele;
            std::tie(st.ascent_m, st.descent_m) = _compute_ascent_descent(eles);
        });
    return out;
}

}  // namespace lt::gpx
