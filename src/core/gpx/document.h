#pragma once
// What both ways of reading a GPX file share: text helpers, the collector
// that turns track point elements into TrackPoints, the track name and root
// check, and the XML error message. Internal to the track area.
#include <pugixml.hpp>
#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gpx/gpx.h"

namespace lt::gpx {

inline std::string_view local_name(std::string_view qname) {
    const size_t colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

inline bool is_name(std::string_view qname, std::string_view local) { return local_name(qname) == local; }

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// A finite number filling the whole (trimmed) text.
inline std::optional<double> to_number(std::string_view text) {
    text = trim_view(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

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
                                                                              std::string_view text);

    // A time that cannot be read counts as missing.
    static void set_time(std::string_view text, TrackPoint& p, int64_t& t);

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

    // Moves points read ahead to the end of `points`.
    void append(std::vector<PointChunk>& more, std::vector<int64_t>& more_times);

    // A <trkpt> element as pugixml parsed it.
    void point(const pugi::xml_node& n);

private:
    void extensions(const pugi::xml_node& parent, TrackPoint& p);
};

// Track names and the root check on a parsed document (whole or skeleton).
void read_document_info(const pugi::xml_document& doc, std::optional<std::string>& name);

// "GPX-Datei ist kein gültiges XML (Zeile N): reason" for the byte at `offset`.
[[noreturn]] void throw_xml_error(std::string_view buf, size_t offset, const std::string& reason);
}  // namespace lt::gpx
