#pragma once
// A small FIT encoder for test fixtures and benchmarks: definition and data
// messages in either byte order, compressed-timestamp headers, developer
// fields, and the header and file checksums (which can be spoiled on
// purpose).
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/fit/fit.h"

namespace lt::testing {

// FIT base-type bytes.
enum FitBase : uint8_t {
    FIT_ENUM = 0x00,
    FIT_SINT8 = 0x01,
    FIT_UINT8 = 0x02,
    FIT_SINT16 = 0x83,
    FIT_UINT16 = 0x84,
    FIT_SINT32 = 0x85,
    FIT_UINT32 = 0x86,
    FIT_STRING = 0x07,
    FIT_FLOAT32 = 0x88,
    FIT_FLOAT64 = 0x89,
    FIT_UINT8Z = 0x0A,
    FIT_UINT16Z = 0x8B,
    FIT_UINT32Z = 0x8C,
    FIT_BYTE = 0x0D,
};

class FitEncoder {
public:
    struct FieldDef {
        uint8_t number;
        uint8_t size;
        uint8_t base;
    };
    // An integer (written in the field's size), a real (float32 or
    // float64 by size) or text / raw bytes (padded with zeros).
    using Value = std::variant<int64_t, double, std::string>;

    explicit FitEncoder(int header_size = 14) : header_size_(header_size) {}

    void define(uint8_t local, uint16_t global, std::vector<FieldDef> fields, bool big_endian = false,
                std::vector<FieldDef> developer = {}) {
        const bool dev = !developer.empty();
        data_.push_back(static_cast<char>(0x40 | (dev ? 0x20 : 0) | (local & 0x0F)));
        data_.push_back(0);
        data_.push_back(big_endian ? 1 : 0);
        put_int(global, 2, big_endian);
        data_.push_back(static_cast<char>(fields.size()));
        for (const auto& f : fields) {
            data_.push_back(static_cast<char>(f.number));
            data_.push_back(static_cast<char>(f.size));
            data_.push_back(static_cast<char>(f.base));
        }
        if (dev) {
            data_.push_back(static_cast<char>(developer.size()));
            for (const auto& f : developer) {
                data_.push_back(static_cast<char>(f.number));
                data_.push_back(static_cast<char>(f.size));
                data_.push_back(static_cast<char>(f.base));  // developer data index here
            }
        }
        defs_[local & 0x0F] = {std::move(fields), std::move(developer), big_endian};
    }

    // A data message; `dev` holds the developer fields' bytes.
    void data(uint8_t local, const std::vector<Value>& values, const std::string& dev = {}) {
        data_.push_back(static_cast<char>(local & 0x0F));
        body(local, values, dev);
    }

    // A data message with a compressed-timestamp header.
    void compressed(uint8_t local, uint8_t time_offset, const std::vector<Value>& values) {
        data_.push_back(static_cast<char>(0x80 | ((local & 0x3) << 5) | (time_offset & 0x1F)));
        body(local, values, {});
    }

    void raw(const std::string& bytes) { data_ += bytes; }

    // The complete file. `spoil_crc` writes a wrong file checksum;
    // `declared_size` overrides the data size in the header.
    std::string finish(bool spoil_crc = false, long declared_size = -1) const {
        std::string out;
        out.push_back(static_cast<char>(header_size_));
        out.push_back(0x20);
        out.push_back(static_cast<char>(0x08));  // profile version 2312
        out.push_back(static_cast<char>(0x09));
        const uint32_t size = declared_size >= 0 ? static_cast<uint32_t>(declared_size) : static_cast<uint32_t>(data_.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
        out += ".FIT";
        if (header_size_ == 14) {
            const uint16_t hc = lt::platform::fit::crc16(out);
            out.push_back(static_cast<char>(hc & 0xFF));
            out.push_back(static_cast<char>(hc >> 8));
        }
        out += data_;
        uint16_t crc = lt::platform::fit::crc16(out);
        if (spoil_crc) crc ^= 0x5A5A;
        out.push_back(static_cast<char>(crc & 0xFF));
        out.push_back(static_cast<char>(crc >> 8));
        return out;
    }

    size_t data_size() const { return data_.size(); }

private:
    struct Def {
        std::vector<FieldDef> fields;
        std::vector<FieldDef> developer;
        bool big_endian = false;
    };

    void put_int(uint64_t v, size_t n, bool big_endian) {
        for (size_t i = 0; i < n; ++i) {
            const size_t shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
            data_.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
    }

    void body(uint8_t local, const std::vector<Value>& values, const std::string& dev) {
        const Def& d = defs_[local & 0x0F];
        for (size_t i = 0; i < d.fields.size(); ++i) {
            const FieldDef& f = d.fields[i];
            const Value& v = i < values.size() ? values[i] : Value(int64_t{0});
            if (auto* n = std::get_if<int64_t>(&v)) {
                put_int(static_cast<uint64_t>(*n), f.size, d.big_endian);
            } else if (auto* r = std::get_if<double>(&v)) {
                if (f.size == 4) {
                    float x = static_cast<float>(*r);
                    uint32_t bits;
                    std::memcpy(&bits, &x, 4);
                    put_int(bits, 4, d.big_endian);
                } else {
                    uint64_t bits;
                    std::memcpy(&bits, r, 8);
                    put_int(bits, 8, d.big_endian);
                }
            } else {
                std::string s = std::get<std::string>(v);
                s.resize(f.size, '\0');
                data_ += s;
            }
        }
        size_t dev_size = 0;
        for (const auto& f : d.developer) dev_size += f.size;
        std::string pad = dev;
        pad.resize(dev_size, '\0');
        data_ += pad;
    }

    int header_size_;
    std::string data_;
    Def defs_[16];
};

// FIT seconds (since 1989-12-31T00:00:00Z) of a Unix time.
inline int64_t fit_time(int64_t unix_seconds) { return unix_seconds - lt::platform::fit::FIT_EPOCH_UNIX_S; }
// Semicircles of a latitude or longitude in degrees.
inline int64_t semicircles(double degrees) {
    return static_cast<int64_t>(degrees * 2147483648.0 / 180.0 + (degrees >= 0 ? 0.5 : -0.5));
}

}  // namespace lt::testing
