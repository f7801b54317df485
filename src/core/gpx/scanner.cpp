// The sliced path of reading a GPX file.
//
// A DOM of a whole long recording costs several times the file's size, so
// the track points are never held as one: a light scan walks the document's
// structure and reads each <trkpt> of a track segment on its own, directly
// from the text when it has the plain form device exports use, else through
// pugixml as a small fragment. Everything outside the points (the
// "skeleton", which is small) is parsed by pugixml as one document. Anything
// the scan does not expect (a comment holding "</trkpt>", a truncated file,
// a mismatched tag, ...) makes it give up, and the caller parses the whole
// file as one document.
#include "core/gpx/scanner.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/gpx/stats.h"
#include "base/logger.h"
#include "base/xml_check.h"

namespace lt::gpx {
namespace {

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

        // The points were proven well-formed as they were read; the rest is
        // proven here (pugixml alone would let faults through).
        if (find_xml_fault(skeleton_)) return false;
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
        // An empty comment where the points were keeps the text on either
        // side apart, so the check of the skeleton cannot take the two
        // halves of a broken reference ("&am", "p;") for a whole one.
        skeleton_.append("<!---->");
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

    // ASCII names only: which other characters a name may hold is left to
    // the full check on the pugixml path.
    static bool name_start(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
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
    // name; past the tag's end, or npos for anything unusual (including a
    // name given twice, which is not well-formed).
    template <class OnAttr>
    size_t plain_attributes(size_t j, bool& empty, OnAttr&& on_attr) const {
        const size_t n = b_.size();
        std::string_view seen[8];
        size_t n_seen = 0;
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
            if (ne == npos || n_seen == std::size(seen)) return npos;
            const std::string_view attr = b_.substr(k, ne - k);
            for (size_t a = 0; a < n_seen; ++a)
                if (seen[a] == attr) return npos;
            seen[n_seen++] = attr;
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
            on_attr(attr, value);
            j = close + 1;
        }
    }

    // Reads one <trkpt> element straight from the text when it has the plain
    // form device exports use (elements, text and attributes only), checking
    // that its tags nest properly. Returns the offset past it, or npos
    // without having recorded anything when the element is not plain.
    size_t fast_point(size_t lt, std::string_view qname, Collector& out) const {
        const size_t n = b_.size();
        if (read_name(lt + 1) != lt + 1 + qname.size()) return npos;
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
                    if (std::memchr(text.data(), '>', text.size()) && text.find("]]>") != npos) return npos;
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
        if (find_xml_fault(b_.substr(from, to - from), XmlPart::content)) return false;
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
        try {
            for (pugi::xml_node pt = doc.first_child(); pt; pt = pt.next_sibling()) col_.point(pt);
        } catch (const GpxError&) {
            // A point without coordinates is reported only once the whole
            // file is known to be well-formed: an XML fault anywhere, even
            // after it, is the message to give.
            col_.base = 0;
            return false;
        }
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

}  // namespace

bool scan_gpx(std::string_view buf, Collector& col, std::optional<std::string>& name) {
    SliceScanner scan(buf, col);
    return scan.run(name);
}

}  // namespace lt::gpx
