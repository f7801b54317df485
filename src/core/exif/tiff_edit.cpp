/*
 * Edits the tags of IFD0, the Exif IFD and the GPS IFD in a block of TIFF data held in memory.
 * Parsing gives each directory two lists: original, which mirrors the data, and entries, which
 * set() and clear() change. An entry without a value still refers to the old bytes through its
 * field; one with a value carries new bytes. The data itself stays untouched until result() builds
 * a changed copy, overwriting a directory in place where its layout allows and otherwise writing
 * it anew at the end and redirecting the pointer to it.
 */
#include "core/exif/tiff_edit.h"

#include <algorithm>

namespace lt::exif {

namespace {

constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;
constexpr uint16_t kTypeLong = 4;
// A directory pointer may have this type instead of LONG; both hold one four-byte offset.
constexpr uint16_t kTypeIfd = 13;
constexpr size_t kEntrySize = 12;

uint16_t pointer_tag(TiffIfd ifd) { return ifd == TiffIfd::exif ? kExifPointer : kGpsPointer; }

// TIFF wants directories and values at even offsets: 7 becomes 8, and 8 stays 8.
size_t align2(size_t v) { return (v + 1) & ~size_t{1}; }

// Entry count, entries and next pointer: a directory of two entries takes 2 + 24 + 4 = 30 bytes.
size_t ifd_bytes(size_t entries) { return 2 + kEntrySize * entries + 4; }

}  // namespace

// Bytes per element, 0 for an unknown type. With 0 the computed size of a value is 0 too, so its
// field is treated as inline and is copied unchanged when the directory moves, while get() refuses
// the tag.
uint32_t tiff_type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// ------------------------------------------------------------------ bytes

uint16_t TiffEditor::u16(size_t at) const {
    // There is no bounds check here; callers test the range first. The step through uint8_t keeps
    // bytes above 0x7F from being sign-extended.
    auto b = [&](size_t i) { return static_cast<uint16_t>(static_cast<uint8_t>(data_[at + i])); };
    return big_ ? static_cast<uint16_t>(b(0) << 8 | b(1)) : static_cast<uint16_t>(b(1) << 8 | b(0));
}

uint32_t TiffEditor::u32(size_t at) const {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data_[at + i])); };
    return big_ ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3) : b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

std::string TiffEditor::put16(uint16_t v) const {
    std::string s(2, '\0');
    s[big_ ? 0 : 1] = static_cast<char>(v >> 8);
    s[big_ ? 1 : 0] = static_cast<char>(v & 0xFF);
    return s;
}

std::string TiffEditor::put32(uint32_t v) const {
    std::string s(4, '\0');
    // i counts from the lowest byte, which goes last in big-endian data: 0x1A is written as 00 00
    // 00 1A there and as 1A 00 00 00 in little-endian data.
    for (int i = 0; i < 4; ++i) s[big_ ? 3 - i : i] = static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// Four bytes replace four, so no offset behind them changes.
void TiffEditor::patch32(std::string& data, size_t at, uint32_t v) const { data.replace(at, 4, put32(v)); }

// The count includes the closing NUL, as TIFF requires: "N" gives a count of 2 and still fits
// inline.
TiffValue TiffEditor::ascii(std::string_view text) const {
    std::string b(text);
    b.push_back('\0');
    return {2, static_cast<uint32_t>(b.size()), b};
}

TiffValue TiffEditor::bytes(const std::vector<uint8_t>& b) const {
    return {1, static_cast<uint32_t>(b.size()), std::string(b.begin(), b.end())};
}

// Each pair takes 8 bytes, so three of them make 24 and never fit inline. The bytes are in this
// editor's byte order and must not be handed to an editor of the other order.
TiffValue TiffEditor::rationals(const std::vector<URational>& r) const {
    std::string b;
    for (const auto& [n, d] : r) b += put32(n) + put32(d);
    return {5, static_cast<uint32_t>(r.size()), b};
}

TiffValue TiffEditor::long_value(uint32_t v) const { return {kTypeLong, 1, put32(v)}; }

// ------------------------------------------------------------------ reading

bool TiffEditor::parse_ifd(uint32_t offset, Ifd& out) const {
    if (offset < 8 || static_cast<size_t>(offset) + 2 > data_.size()) return false;
    const size_t n = u16(offset);
    // The whole entry table must fit before out is touched, so a failed parse leaves it as it was.
    if (offset + 2 + kEntrySize * n > data_.size()) return false;
    out.present = true;
    out.offset = offset;
    out.original.clear();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = offset + 2 + kEntrySize * i;
        Entry e;
        e.tag = u16(at);
        e.type = u16(at + 2);
        e.count = u32(at + 4);
        // Holds either an offset or up to four value bytes, depending on type and count. It is
        // read as a number in both cases; put32 gives back the same four bytes.
        e.field = u32(at + 8);
        out.original.push_back(e);
    }
    const size_t next_at = offset + 2 + kEntrySize * n;
    // Some writers leave out the last IFD's next pointer.
    out.next = next_at + 4 <= data_.size() ? u32(next_at) : 0;
    out.entries = out.original;
    return true;
}

std::optional<TiffEditor> TiffEditor::open(std::string_view tiff) {
    // TIFF offsets have 32 bits, so larger data could not be addressed. The lower limit is the
    // header, which the read at offset 4 relies on.
    if (tiff.size() < 8 || tiff.size() > UINT32_MAX) return std::nullopt;
    TiffEditor t;
    t.data_.assign(tiff);
    if (tiff.substr(0, 4) == std::string_view("II*\0", 4)) t.big_ = false;
    else if (tiff.substr(0, 4) == std::string_view("MM\0*", 4)) t.big_ = true;
    else return std::nullopt;
    if (!t.parse_ifd(t.u32(4), t.ifd0_)) return std::nullopt;
    for (TiffIfd which : {TiffIfd::exif, TiffIfd::gps}) {
        Ifd& child = t.at(which);
        for (const Entry& e : t.ifd0_.original) {
            if (e.tag != pointer_tag(which)) continue;
            // A broken child directory does not stop the opening: it is marked unreadable, and
            // set() refuses it until clear() has been called. The first pointer with the tag
            // decides.
            child.readable = (e.type == kTypeLong || e.type == kTypeIfd) && e.count == 1 && t.parse_ifd(e.field, child);
            if (!child.readable) child.present = false;
            break;
        }
    }
    return t;
}

TiffEditor TiffEditor::empty() {
    TiffEditor t;
    // A little-endian header pointing to offset 8, then an IFD with no entries and no successor: 2
    // + 4 zero bytes, 14 bytes in all.
    t.data_ = std::string("II*\0\x08\0\0\0", 8) + std::string(6, '\0');
    t.parse_ifd(8, t.ifd0_);
    return t;
}

TiffEditor::Ifd& TiffEditor::at(TiffIfd ifd) { return ifd == TiffIfd::ifd0 ? ifd0_ : ifd == TiffIfd::exif ? exif_ : gps_; }

const TiffEditor::Ifd& TiffEditor::at(TiffIfd ifd) const {
    return ifd == TiffIfd::ifd0 ? ifd0_ : ifd == TiffIfd::exif ? exif_ : gps_;
}

std::string TiffEditor::value_bytes(const Entry& e) const {
    if (e.value) return *e.value;
    const uint64_t size = static_cast<uint64_t>(e.count) * tiff_type_size(e.type);
    // Inline values sit at the start of the field in either byte order. A big-endian SHORT 1 is
    // stored as 00 01 00 00, and its first two bytes are the value.
    if (size <= 4) return put32(e.field).substr(0, static_cast<size_t>(size));
    // A value reaching past the end gives no bytes; get() notices the wrong length and returns
    // nothing.
    if (e.field + size > data_.size()) return {};
    return data_.substr(e.field, static_cast<size_t>(size));
}

// Sees pending edits as well as stored values. The bytes come back in the byte order of the data,
// not of the machine.
std::optional<TiffValue> TiffEditor::get(TiffIfd which, uint16_t tag) const {
    const Ifd& ifd = at(which);
    for (const Entry& e : ifd.entries) {
        if (e.tag != tag) continue;
        if (tiff_type_size(e.type) == 0) return std::nullopt;
        std::string b = value_bytes(e);
        if (b.size() != static_cast<uint64_t>(e.count) * tiff_type_size(e.type)) return std::nullopt;
        return TiffValue{e.type, e.count, std::move(b)};
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ editing

void TiffEditor::set(TiffIfd which, uint16_t tag, TiffValue v) {
    Ifd& ifd = at(which);
    if (!ifd.readable) throw TiffLayoutError(Msg("geotag.exif_dir_outside"));
    for (Entry& e : ifd.entries) {
        if (e.tag != tag) continue;
        // Type and count are replaced along with the bytes and are not compared with them. The
        // caller must pass bytes that match, since result() picks inline or offset storage by
        // their length.
        e.type = v.type;
        e.count = v.count;
        e.value = std::move(v.bytes);
        return;
    }
    Entry e;
    e.tag = tag;
    e.type = v.type;
    e.count = v.count;
    e.value = std::move(v.bytes);
    // Entries stay in the order they had; a new one goes before the first
    // with a higher number, where TIFF wants it.
    auto pos = std::find_if(ifd.entries.begin(), ifd.entries.end(), [&](const Entry& x) { return x.tag > tag; });
    // With tags 1, 3 and 4 present, a new tag 2 goes before 3.
    ifd.entries.insert(pos, std::move(e));
}

void TiffEditor::clear(TiffIfd which) {
    Ifd& ifd = at(which);
    // The original list stays, so that result() can tell the directory has changed and knows which
    // bytes it used to occupy.
    ifd.entries.clear();
    // Nothing of an unreadable IFD is needed any more: the new one replaces it.
    ifd.readable = true;
}

// Tells whether another entry of the three directories keeps its value at the same offset;
// overwriting it there would change that tag too. Inline entries are skipped because their field
// is no offset.
bool TiffEditor::shared_offset(uint32_t offset, const Entry* self) const {
    for (const Ifd* ifd : {&ifd0_, &exif_, &gps_}) {
        for (const Entry& e : ifd->original) {
            if (&e == self || static_cast<uint64_t>(e.count) * tiff_type_size(e.type) <= 4) continue;
            if (e.field == offset) return true;
        }
    }
    return false;
}

// Whether the IFD keeps its place: the same tags with the same types and
// counts, and every changed value writable over the old one.
bool TiffEditor::fits_in_place(const Ifd& ifd) const {
    if (!ifd.present || ifd.entries.size() != ifd.original.size()) return false;
    for (size_t i = 0; i < ifd.entries.size(); ++i) {
        const Entry& e = ifd.entries[i];
        // Entries are compared position by position, since an in-place write relies on entry k
        // still having its old slot. The original entry, not its edited copy, is what
        // shared_offset must skip, because it compares addresses within the original lists.
        const Entry& o = ifd.original[i];
        if (e.tag != o.tag || e.type != o.type || e.count != o.count) return false;
        if (!e.value) continue;
        if (e.value->size() <= 4) continue;
        if (static_cast<uint64_t>(o.field) + e.value->size() > data_.size() || shared_offset(o.field, &o)) return false;
    }
    return true;
}

// ------------------------------------------------------------------ writing

std::string TiffEditor::result() const {
    // Works on a copy and leaves the editor as it is, so further edits and another call start
    // again from the data that was opened.
    std::string out = data_;
    const Ifd* all[] = {&ifd0_, &exif_, &gps_};
    const TiffIfd kinds[] = {TiffIfd::ifd0, TiffIfd::exif, TiffIfd::gps};
    bool moves[3] = {};
    for (int i = 0; i < 3; ++i) {
        const Ifd& ifd = *all[i];
        // A directory counts as changed when entries were added or removed or when one carries new
        // bytes; an unchanged one is never moved for its own sake.
        const bool changed = ifd.entries.size() != ifd.original.size() ||
                             std::any_of(ifd.entries.begin(), ifd.entries.end(), [](const Entry& e) { return e.value.has_value(); });
        moves[i] = changed && !fits_in_place(ifd);
    }
    // A moved child needs a pointer in IFD0; a missing one makes IFD0 move too.
    std::vector<Entry> ifd0_entries = ifd0_.entries;
    for (int i = 1; i < 3; ++i) {
        if (!moves[i]) continue;
        const uint16_t tag = pointer_tag(kinds[i]);
        auto it = std::find_if(ifd0_entries.begin(), ifd0_entries.end(), [&](const Entry& e) { return e.tag == tag; });
        if (it == ifd0_entries.end()) {
            Entry e;
            e.tag = tag;
            e.type = kTypeLong;
            e.count = 1;
            // A placeholder: the real offset is known once the child has been appended, and is
            // patched in at the end.
            e.value = put32(0);
            auto pos = std::find_if(ifd0_entries.begin(), ifd0_entries.end(), [&](const Entry& x) { return x.tag > tag; });
            ifd0_entries.insert(pos, e);
            moves[0] = true;
        } else if (it->type != kTypeLong && it->type != kTypeIfd) {
            it->type = kTypeLong;
            it->count = 1;
            moves[0] = true;
        }
    }

    // Values written over the old ones, for the IFDs that stay.
    for (int i = 0; i < 3; ++i) {
        const Ifd& ifd = *all[i];
        if (moves[i] || !ifd.present) continue;
        for (size_t k = 0; k < ifd.entries.size(); ++k) {
            const Entry& e = ifd.entries[k];
            if (!e.value) continue;
            // Skips the entry count, the k entries before this one and the 8 bytes of tag, type
            // and count.
            const size_t field_at = ifd.offset + 2 + kEntrySize * k + 8;
            if (e.value->size() <= 4) {
                std::string f = *e.value;
                // Padding to four bytes clears what an older value left in the field.
                f.resize(4, '\0');
                out.replace(field_at, 4, f);
            } else {
                out.replace(ifd.original[k].field, e.value->size(), *e.value);
            }
        }
    }

    // An IFD that is written anew and ends the data, packed as this editor
    // writes it (its values right behind it, in order), is cut off first,
    // so that repeated writes do not make the data grow; but only when
    // none of its old values is kept: nothing else can then point into it.
    std::vector<const Ifd*> tail;
    for (int i = 0; i < 3; ++i)
        if (moves[i] && all[i]->present) tail.push_back(all[i]);
    // From the highest offset down, since cutting the last directory can leave the one before it
    // at the new end. The first that cannot be cut ends the walk.
    std::sort(tail.begin(), tail.end(), [](const Ifd* a, const Ifd* b) { return a->offset > b->offset; });
    for (const Ifd* ifd : tail) {
        // pos follows the layout append() produces: the directory, then each value over 4 bytes at
        // the next even offset. One value found elsewhere means the block is not packed that way
        // and stays.
        size_t pos = ifd->offset + ifd_bytes(ifd->original.size());
        bool cut = pos <= out.size();
        for (const Entry& o : ifd->original) {
            const uint64_t size = static_cast<uint64_t>(o.count) * tiff_type_size(o.type);
            if (size <= 4) continue;
            pos = align2(pos);
            const bool kept = std::any_of(ifd->entries.begin(), ifd->entries.end(),
                                          [&](const Entry& e) { return e.tag == o.tag && !e.value; });
            if (tiff_type_size(o.type) == 0 || o.field != pos || kept) {
                cut = false;
                break;
            }
            pos += static_cast<size_t>(size);
        }
        // The end may fall on pos itself or one byte later, when a padding byte follows a value of
        // odd length.
        if (!cut || (align2(pos) != out.size() && pos != out.size())) break;
        out.resize(ifd->offset);
    }

    // Writes one IFD behind the data; returns its offset and, through
    // `pointer_fields`, where the fields of its child pointers lie.
    auto append = [&](const Ifd& ifd, const std::vector<Entry>& entries,
                      std::vector<std::pair<uint16_t, size_t>>* pointer_fields) {
        if (out.size() % 2) out.push_back('\0');
        const size_t start = out.size();
        std::string values;
        // The directory's size is known beforehand, so value offsets can be filled in as the
        // entries are written: with two entries starting at 100, the values begin at 130.
        size_t values_at = start + ifd_bytes(entries.size());
        std::string dir = put16(static_cast<uint16_t>(entries.size()));
        for (const Entry& e : entries) {
            std::string field;
            const std::optional<std::string>& value = e.value;
            if (value && value->size() > 4) {
                if ((values_at + values.size()) % 2) values.push_back('\0');
                field = put32(static_cast<uint32_t>(values_at + values.size()));
                values += *value;
            } else if (value) {
                field = *value;
                field.resize(4, '\0');
            } else {
                // An untouched entry keeps its raw field. An offset in it stays valid because the
                // old value has not moved, which is why the cut above spares directories with kept
                // values.
                field = put32(e.field);
            }
            if (pointer_fields && (e.tag == kExifPointer || e.tag == kGpsPointer))
                pointer_fields->push_back({e.tag, start + dir.size() + 8});
            dir += put16(e.tag) + put16(e.type) + put32(e.count) + field;
        }
        // The link to the following directory is carried over, so a thumbnail IFD behind IFD0
        // stays reachable.
        dir += put32(ifd.next);
        out += dir;
        out += values;
        return static_cast<uint32_t>(start);
    };

    // IFD0 has to be placed before its children, whose offsets are patched into it. Take empty()
    // with one inline GPS tag: IFD0 is rewritten at 8 with one entry, its pointer field at 8 + 2 +
    // 8 = 18. It ends at 26, so the GPS IFD goes there and 26 is patched in at 18.
    std::vector<std::pair<uint16_t, size_t>> pointer_fields;
    if (moves[0]) {
        const uint32_t at0 = append(ifd0_, ifd0_entries, &pointer_fields);
        // The header's offset field at byte 4 now leads to the new IFD0.
        patch32(out, 4, at0);
    } else {
        // IFD0 stays where it was, so its pointer fields are found at their old places.
        for (size_t k = 0; k < ifd0_.entries.size(); ++k) {
            const uint16_t tag = ifd0_.entries[k].tag;
            if (tag == kExifPointer || tag == kGpsPointer)
                pointer_fields.push_back({tag, ifd0_.offset + 2 + kEntrySize * k + 8});
        }
    }
    for (int i = 1; i < 3; ++i) {
        if (!moves[i]) continue;
        const uint32_t at = append(*all[i], all[i]->entries, nullptr);
        for (const auto& [tag, field_at] : pointer_fields)
            if (tag == pointer_tag(kinds[i])) patch32(out, field_at, at);
    }
    return out;
}

}  // namespace lt::exif
