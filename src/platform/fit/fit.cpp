// FIT decoding: file header, definition and data messages in both byte
// orders, compressed-timestamp headers, developer fields (skipped by their
// declared size) and the checksums. Field names, scale and offset come from
// the profile table (profile.cpp).
#include "platform/fit/fit.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/fit/profile.h"

namespace lt::platform::fit {
namespace {

// The shorter of the two header lengths. It reaches just past the ".FIT" signature at bytes 8 to
// 11, so this many bytes must be present before the signature may be compared.
constexpr size_t kMinHeader = 12;

// Entry i is the checksum of the single byte i, made by eight shift steps with the reflected
// polynomial 0xA001. For i = 1 the steps end at 0xC0C1. The table lets crc16() take a whole byte
// per step instead of a bit.
std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The file header and the checksums are little-endian whatever byte order the messages use. Each
// byte is widened before its shift, since p[3] << 24 on a plain int could run into the sign bit.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Base types by the low five bits of the base-type byte.
struct BaseType {
    uint8_t size;
    enum Class : uint8_t { unsigned_int, signed_int, floating, string, bytes } cls;
    bool zero_invalid;  // the "z" types: 0 marks an invalid value
};

constexpr BaseType kBaseTypes[] = {
    {1, BaseType::unsigned_int, false},  // 0 enum
    {1, BaseType::signed_int, false},    // 1 sint8
    {1, BaseType::unsigned_int, false},  // 2 uint8
    {2, BaseType::signed_int, false},    // 3 sint16
    {2, BaseType::unsigned_int, false},  // 4 uint16
    {4, BaseType::signed_int, false},    // 5 sint32
    {4, BaseType::unsigned_int, false},  // 6 uint32
    {1, BaseType::string, false},        // 7 string
    {4, BaseType::floating, false},      // 8 float32
    {8, BaseType::floating, false},      // 9 float64
    {1, BaseType::unsigned_int, true},   // 10 uint8z
    {2, BaseType::unsigned_int, true},   // 11 uint16z
    {4, BaseType::unsigned_int, true},   // 12 uint32z
    {1, BaseType::bytes, false},         // 13 byte
    {8, BaseType::signed_int, false},    // 14 sint64
    {8, BaseType::unsigned_int, false},  // 15 uint64
    {8, BaseType::unsigned_int, true},   // 16 uint64z
};
constexpr BaseType kUnknownBase{1, BaseType::bytes, false};

struct FieldPlan {
    uint8_t number = 0;
    uint8_t size = 0;
    BaseType base{};
    std::string_view name;
    ValueKind kind = ValueKind::number;
    double scale = 1.0, offset = 0.0;
};

struct Definition {
    bool defined = false;
    bool big_endian = false;
    uint16_t global = 0;
    std::string_view name;
    std::vector<FieldPlan> fields;
    size_t size = 0;  // bytes of a data message's content, developer fields included
    bool has_timestamp = false;
};

// The bytes 01 02 give 258 in big-endian order and 513 in little-endian order. n must not exceed
// 8, the width of the result; the callers pass a base type's size or 1.
uint64_t read_raw(const unsigned char* p, size_t n, bool big_endian) {
    uint64_t v = 0;
    if (big_endian) {
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    } else {
        for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    }
    return v;
}

// One element of a numeric field as a double, or false when it holds the
// base type's invalid marker.
bool element_value(const BaseType& b, uint64_t raw, double& out) {
    const unsigned bits = b.size * 8u;
    const uint64_t all = bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
    switch (b.cls) {
        case BaseType::unsigned_int:
        case BaseType::bytes:
            // For uint8, 255 is invalid and 0 counts; for uint8z it is the other way round.
            if (b.zero_invalid ? raw == 0 : raw == all) return false;
            out = static_cast<double>(raw);
            return true;
        case BaseType::signed_int: {
            // The largest positive value is the marker, 0x7F for sint8. A set sign bit is extended
            // upwards by OR-ing ~all: raw 0xFE becomes -2. For 64 bits ~all is 0 and the value is
            // taken as it is.
            const uint64_t max_pos = all >> 1;
            if (raw == max_pos) return false;
            int64_t s = (raw & (uint64_t{1} << (bits - 1))) ? static_cast<int64_t>(raw | ~all) : static_cast<int64_t>(raw);
            out = static_cast<double>(s);
            return true;
        }
        case BaseType::floating: {
            // All bits set is itself a NaN; the isfinite() test below also drops other NaNs and
            // infinities, so callers never receive them.
            if (raw == all) return false;
            if (b.size == 4) {
                const uint32_t r32 = static_cast<uint32_t>(raw);
                float f;
                std::memcpy(&f, &r32, 4);
                out = f;
            } else {
                std::memcpy(&out, &raw, 8);
            }
            return std::isfinite(out);
        }
        case BaseType::string:
            return false;
    }
    return false;
}

// Good for one run(), which moves the report out. The bytes and the callback are held by pointer
// and reference, so both must stay alive until run() returns. Data flows one way: read_file()
// frames a file, read_messages() picks the reader by record header, definitions fill local_, and
// data records are decoded through them into msg_ and handed to the callback.
class Decoder {
public:
    Decoder(std::string_view bytes, const std::function<void(const Message&)>& on_message)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()), on_message_(on_message) {}

    DecodeReport run() {
        // A file that does not even start like FIT is refused; damage
        // further on ends the decoding there, and what came before it stays.
        require_fit_header(0);
        try {
            size_t pos = read_file(0);
            while (pos < size_) {
                if (!starts_chained_file(pos)) {
                    report_.warnings.push_back("FIT-Datei: " + std::to_string(size_ - pos) +
                                               " Bytes nach dem Ende der Daten ignoriert (ab Byte " + std::to_string(pos) + ")");
                    break;
                }
                pos = read_file(pos);
            }
        } catch (const FitError& e) {
            report_.defect = e.what();
        }
        return std::move(report_);
    }

private:
    bool starts_chained_file(size_t pos) const {
        return size_ - pos >= kMinHeader && (data_[pos] == 12 || data_[pos] == 14) &&
               std::memcmp(data_ + pos + 8, ".FIT", 4) == 0;
    }

    [[noreturn]] void fail(const std::string& what, size_t at) const {
        throw FitError(Msg("track.fit_damaged", {{"what", what}, {"at", std::to_string(at)}}));
    }

    // A message that reaches past the end of the data: in a cut-off file
    // that is the cut, not damage.
    [[noreturn]] void overrun(const std::string& what, size_t at) {
        overran_ = true;
        fail(what, at);
    }

    // The header of the FIT file at `pos`: its length. Throws FitError when
    // the bytes there are no FIT header.
    size_t require_fit_header(size_t pos) const {
        if (size_ - pos < kMinHeader)
            throw FitError(Msg("track.fit_too_short", {{"size", std::to_string(size_ - pos)}}));
        const size_t header = data_[pos];
        if (std::memcmp(data_ + pos + 8, ".FIT", 4) != 0) throw FitError(Msg("track.fit_no_signature"));
        if (header != 12 && header != 14)
            throw FitError(Msg("track.fit_header_length", {{"header", std::to_string(header)}, {"pos", std::to_string(pos)}}));
        if (size_ - pos < header) fail("Kopf abgeschnitten", pos);
        return header;
    }

    // Reads the FIT file starting at `pos`; returns where the next one would start.
    size_t read_file(size_t pos) {
        const size_t header = require_fit_header(pos);
        if (header == 14) {
            const uint16_t stored = le16(data_ + pos + 12);
            // A stored 0 means the writer gave no header checksum, so it is not compared. The sum
            // covers the 12 bytes before it; a mismatch is noted and decoding goes on.
            if (stored != 0 && stored != crc16(std::string_view(reinterpret_cast<const char*>(data_ + pos), 12))) {
                report_.crc_ok = false;
                report_.warnings.push_back("FIT-Datei: Prüfsumme des Kopfs stimmt nicht (Byte " + std::to_string(pos) + ")");
            }
        }
        const size_t data_size = le32(data_ + pos + 4);
        const size_t begin = pos + header;
        // Local types and the timestamp base belong to one file: a chained file has to bring its
        // own definitions, and old ones would misread its records.
        for (auto& d : local_) d = Definition{};
        have_timestamp_ = false;
        if (data_size > size_ - begin) {
            // Cut off: the messages that are there are read (a damaged one
            // among them is where reading stops), then the cut is reported.
            report_.crc_ok = false;
            overran_ = false;
            try {
                read_messages(begin, size_);
            } catch (const FitError&) {
                // An overrun here only shows where the cut fell and gives way to the truncation
                // error below. Other damage is rethrown with its own position. Messages already
                // passed to the callback stay delivered either way.
                if (!overran_) throw;
            }
            throw FitError(Msg("track.fit_truncated", {{"size", std::to_string(data_size)}, {"begin", std::to_string(begin)}, {"have", std::to_string(size_ - begin)}}));
        }
        const size_t end = begin + data_size;
        read_messages(begin, end);
        if (size_ - end < 2) {
            report_.crc_ok = false;
            report_.warnings.push_back("FIT-Datei: Prüfsumme am Dateiende fehlt");
            return size_;
        }
        const uint16_t stored = le16(data_ + end);
        // Covers header and data together, from pos up to the checksum. By now the messages have
        // been handed out, so a mismatch can only mark the report.
        const uint16_t actual = crc16(std::string_view(reinterpret_cast<const char*>(data_ + pos), end - pos));
        if (stored != actual) {
            report_.crc_ok = false;
            report_.warnings.push_back("FIT-Datei: Prüfsumme stimmt nicht (gespeichert " + std::to_string(stored) +
                                       ", berechnet " + std::to_string(actual) + ")");
        }
        return end + 2;
    }

    void read_messages(size_t p, size_t end) {
        while (p < end) {
            const unsigned char h = data_[p];
            // This bit has to be tested first, because bit 6 is part of the local type in a
            // compressed header. 0xE5 gives local type 3 and offset 5; as a normal header it would
            // pass for a definition.
            if (h & 0x80) {
                // Compressed timestamp header: local type in bits 5-6, a
                // five-bit time offset against the last full timestamp.
                const unsigned local = (h >> 5) & 0x3;
                const uint32_t offset = h & 0x1F;
                std::optional<uint32_t> ts;
                if (have_timestamp_) {
                    // The offset replaces the low five bits and the time only moves forward. With
                    // low bits 30 and offset 2, (2 - 30) & 31 adds 4, which carries into the next
                    // 32-second span; an equal offset adds 0.
                    last_timestamp_ = last_timestamp_ + ((offset - last_timestamp_) & 0x1F);
                    ts = last_timestamp_;
                } else if (!warned_compressed_) {
                    warned_compressed_ = true;
                    report_.warnings.push_back("FIT-Datei: komprimierte Zeitangabe ohne vorherigen Zeitstempel (Byte " +
                                               std::to_string(p) + ")");
                }
                p = read_data(p, local, end, ts);
            } else if (h & 0x40) {
                p = read_definition(p, end, (h & 0x20) != 0);
            } else {
                p = read_data(p, h & 0x0F, end, std::nullopt);
            }
        }
    }

    size_t read_definition(size_t at, size_t end, bool developer) {
        size_t p = at + 1;
        if (end - p < 5) overrun("Definition reicht über das Datenende hinaus", at);
        Definition d;
        d.defined = true;
        d.big_endian = data_[p + 1] != 0;
        d.global = d.big_endian ? static_cast<uint16_t>((data_[p + 2] << 8) | data_[p + 3]) : le16(data_ + p + 2);
        d.name = message_name(d.global);
        const size_t count = data_[p + 4];
        p += 5;
        if (end - p < count * 3) overrun("Definition nennt mehr Felder, als die Datei enthält", at);
        d.fields.reserve(count);
        for (size_t i = 0; i < count; ++i, p += 3) {
            FieldPlan f;
            f.number = data_[p];
            f.size = data_[p + 1];
            const unsigned base = data_[p + 2] & 0x1F;
            f.base = base < std::size(kBaseTypes) ? kBaseTypes[base] : kUnknownBase;
            if (const ProfileField* pf = profile_field(d.global, f.number)) {
                f.name = pf->name;
                f.kind = pf->kind;
                f.scale = pf->scale;
                f.offset = pf->offset;
            } else {
                f.name = unknown_field_name(f.number);
            }
            if (f.number == 253) d.has_timestamp = true;
            d.size += f.size;
            d.fields.push_back(f);
        }
        if (developer) {
            if (end - p < 1) overrun("Definition reicht über das Datenende hinaus", at);
            const size_t dev = data_[p++];
            if (end - p < dev * 3) overrun("Definition nennt mehr Entwicklerfelder, als die Datei enthält", at);
            // Developer fields are described elsewhere in the file; only
            // their size matters here, to step over them.
            for (size_t i = 0; i < dev; ++i, p += 3) d.size += data_[p + 1];
        }
        // A repeated local type replaces its predecessor whole, so later data records follow the
        // newest definition.
        local_[data_[at] & 0x0F] = std::move(d);
        return p;
    }

    size_t read_data(size_t at, unsigned local, size_t end, std::optional<uint32_t> compressed_ts) {
        const Definition& d = local_[local];
        if (!d.defined) fail("Datensatz ohne vorherige Definition (lokaler Typ " + std::to_string(local) + ")", at);
        const size_t p = at + 1;
        // This one test covers all field reads below, since d.size includes the sum of the field
        // sizes; decode_field() does not check against the end of the data itself.
        if (end - p < d.size) overrun("Datensatz reicht über das Datenende hinaus", at);
        msg_.global = d.global;
        msg_.name = d.name;
        msg_.offset = at;
        used_ = 0;
        const unsigned char* q = data_ + p;
        for (const FieldPlan& f : d.fields) {
            const unsigned char* v = q;
            q += f.size;
            if (f.size == 0) continue;
            Field& out = next_field();
            if (!decode_field(f, v, d.big_endian, out)) {
                // Gives the slot back, so an invalid or empty field leaves no trace in the message
                // and the next one reuses it.
                --used_;
                continue;
            }
            if (f.number == 253 && out.kind == ValueKind::date_time) {
                last_timestamp_ = static_cast<uint32_t>(out.value);
                have_timestamp_ = true;
            }
        }
        // A timestamp field in the definition takes precedence, even when its value in this record
        // was invalid and dropped.
        if (compressed_ts && !d.has_timestamp) {
            Field& out = next_field();
            out.name = "timestamp";
            out.number = 253;
            out.kind = ValueKind::date_time;
            out.value = static_cast<double>(*compressed_ts);
        }
        msg_.fields.resize(used_);
        used_ = 0;
        ++report_.messages;
        // msg_ is reused for the next record, so the callback must copy whatever it wants to keep
        // beyond its return.
        on_message_(msg_);
        return p + d.size;
    }

    // Hands out the slots of msg_ again, buffers included. Growing the vector can move it, so a
    // returned reference holds only until the next call. value is not reset; kind tells which
    // member counts.
    Field& next_field() {
        if (used_ == msg_.fields.size()) msg_.fields.emplace_back();
        Field& f = msg_.fields[used_++];
        f.text.clear();
        f.values.clear();
        return f;
    }

    bool decode_field(const FieldPlan& f, const unsigned char* v, bool big_endian, Field& out) const {
        out.name = f.name;
        out.number = f.number;
        if (f.base.cls == BaseType::string) {
            size_t n = 0;
            while (n < f.size && v[n] != 0) ++n;
            if (n == 0) return false;
            out.kind = ValueKind::text;
            out.text.assign(reinterpret_cast<const char*>(v), n);
            return true;
        }
        const size_t width = f.base.size;
        if (f.size == width) {
            double x;
            if (!element_value(f.base, read_raw(v, width, big_endian), x)) return false;
            out.kind = f.kind;
            // With scale 5 and offset 500, raw 3000 becomes 3000 / 5 - 500 = 100. Date-times skip
            // this, so a timestamp keeps its exact integer value.
            out.value = f.kind == ValueKind::date_time ? x : x / f.scale - f.offset;
            return true;
        }
        // Several values (or a size that is no multiple of the type: raw bytes).
        const bool whole = f.size % width == 0;
        // Six bytes of uint16 are three values; five bytes fit no whole number of them and are
        // read as five single bytes, unscaled.
        const BaseType b = whole ? f.base : kUnknownBase;
        const size_t step = whole ? width : 1;
        for (size_t i = 0; i + step <= f.size; i += step) {
            double x;
            // Invalid elements are left out, so values may be shorter than the field and positions
            // in it may shift.
            if (element_value(b, read_raw(v + i, step, big_endian), x)) out.values.push_back(whole ? x / f.scale - f.offset : x);
        }
        if (out.values.empty()) return false;
        out.kind = ValueKind::array;
        return true;
    }

    const unsigned char* data_;
    size_t size_;
    const std::function<void(const Message&)>& on_message_;
    DecodeReport report_;
    std::array<Definition, 16> local_;
    Message msg_;
    size_t used_ = 0;
    uint32_t last_timestamp_ = 0;
    bool have_timestamp_ = false;
    bool warned_compressed_ = false;
    bool overran_ = false;
};

}  // namespace

// Returns the first match in record order, or null. The pointer leads into fields and lasts only
// as long as that vector is left unchanged.
const Field* Message::find(std::string_view field_name) const {
    for (const auto& f : fields)
        if (f.name == field_name) return &f;
    return nullptr;
}

// Passing an earlier result as crc continues it: crc16(b, crc16(a)) equals the sum over a followed
// by b, when both start from the same value. The table is built on the first call and shared from
// then on.
uint16_t crc16(std::string_view bytes, uint16_t crc) {
    static const std::array<uint16_t, 256> table = make_crc_table();
    for (unsigned char c : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ c) & 0xFF]);
    return crc;
}

// The callback runs inside this call, once per decoded data record. A bad first header throws
// FitError; later damage comes back in the report as defect.
DecodeReport decode(std::string_view bytes, const std::function<void(const Message&)>& on_message) {
    return Decoder(bytes, on_message).run();
}

}  // namespace lt::platform::fit
