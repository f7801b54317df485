/*
 * Checks the FIT decoder by encoding small files in memory with FitEncoder, decoding them, and
 * comparing the delivered messages and the report. Data flows from define and data calls through
 * finish into decode_all, which collects what the decoder's callback receives. A local type has to
 * be defined before data uses it, and the values must follow the order of the defined fields; some
 * tests break such rules on purpose with raw bytes. Bytes that don't start as FIT raise FitError,
 * while later damage is told in the report.
 */
#include "platform/fit/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/fit_encoder.h"

using namespace lt::platform::fit;
using lt::testing::FitEncoder;
using namespace lt::testing;

namespace {

struct Decoded {
    std::vector<Message> messages;
    DecodeReport report;
};

// Copies each message as the callback delivers it. If decode throws, the exception passes through
// and whatever was collected is lost, so only damage told in the report leaves messages to
// inspect.
Decoded decode_all(const std::string& bytes) {
    Decoded d;
    d.report = decode(bytes, [&](const Message& m) { d.messages.push_back(m); });
    return d;
}

// Gives nullopt for an absent field and for text or arrays, which have no single number.
// Timestamps and enumerations do come back as their plain value.
std::optional<double> number(const Message& m, const char* name) {
    const Field* f = m.find(name);
    if (!f || f->kind == ValueKind::text || f->kind == ValueKind::array) return std::nullopt;
    return f->value;
}

// Each entry is field number, size in bytes and base type. The order has to match the values that
// record_file passes for local type 1.
const std::vector<FitEncoder::FieldDef> kRecordDef = {
    {253, 4, FIT_UINT32},  // timestamp
    {0, 4, FIT_SINT32},    // position_lat
    {1, 4, FIT_SINT32},    // position_long
    {78, 4, FIT_UINT32},   // enhanced_altitude
    {3, 1, FIT_UINT8},     // heart_rate
    {13, 1, FIT_SINT8},    // temperature
    {200, 2, FIT_UINT16},  // not in the profile
};

// Produces two messages, a file_id and a record, under local types 0 and 1. Other tests rely on
// that count and on the record coming last when they cut or corrupt the bytes.
std::string record_file(bool big_endian, int header_size) {
    FitEncoder e(header_size);
    e.define(0, 0, {{0, 1, FIT_ENUM}, {4, 4, FIT_UINT32}}, big_endian);  // file_id
    e.data(0, {int64_t{4}, fit_time(1714557600)});
    e.define(1, MESG_RECORD, kRecordDef, big_endian);
    // 2024-05-01T10:00:00Z, 47.5 N, 11.25 E, 512.4 m (raw (512.4 + 500) * 5)
    e.data(1, {fit_time(1714557600), semicircles(47.5), semicircles(11.25), int64_t{5062}, int64_t{142},
               int64_t{-5}, int64_t{777}});
    return e.finish();
}

}  // namespace

TEST(FitDecode, RecordFieldsInBothByteOrdersAndHeaderSizes) {
    for (bool big : {false, true}) {
        for (int header : {12, 14}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + " endian, header " + std::to_string(header));
            Decoded d = decode_all(record_file(big, header));
            EXPECT_TRUE(d.report.crc_ok);
            EXPECT_TRUE(d.report.warnings.empty());
            ASSERT_EQ(d.messages.size(), 2u);
            EXPECT_EQ(d.messages[0].name, "file_id");
            const Message& r = d.messages[1];
            EXPECT_EQ(r.name, "record");
            EXPECT_EQ(r.global, MESG_RECORD);
            // Positions are delivered as raw semicircles; the decoder does not turn them into
            // degrees.
            EXPECT_DOUBLE_EQ(*number(r, "position_lat"), static_cast<double>(semicircles(47.5)));
            EXPECT_DOUBLE_EQ(*number(r, "position_long"), static_cast<double>(semicircles(11.25)));
            // Raw 5062 / 5 - 500 gives 512.4. The subtraction leaves a rounding error, hence the
            // tolerance.
            EXPECT_NEAR(*number(r, "enhanced_altitude"), 512.4, 1e-9);
            EXPECT_EQ(*number(r, "heart_rate"), 142.0);
            EXPECT_EQ(*number(r, "temperature"), -5.0);
            // A field number the profile doesn't know is kept, unscaled, under a name built from
            // the number.
            EXPECT_EQ(*number(r, "unknown_200"), 777.0);
            const Field* ts = r.find("timestamp");
            ASSERT_NE(ts, nullptr);
            EXPECT_EQ(ts->kind, ValueKind::date_time);
            // The decoded value counts seconds from the FIT epoch, so the epoch's Unix time is
            // added before comparing.
            EXPECT_EQ(static_cast<int64_t>(ts->value) + FIT_EPOCH_UNIX_S, 1714557600);
        }
    }
}

TEST(FitDecode, InvalidMarkersLeaveFieldsOut) {
    FitEncoder e;
    e.define(0, MESG_RECORD,
             {{0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {2, 2, FIT_UINT16}, {3, 1, FIT_UINT8}, {13, 1, FIT_SINT8},
              {7, 2, FIT_UINT16}, {62, 1, FIT_UINT8Z}, {114, 4, FIT_FLOAT32}});
    // Each value is the invalid marker of its base type: the largest value for the signed and
    // plain unsigned types, zero for UINT8Z, and all bits set, which is a NaN, for the float.
    e.data(0, {int64_t{0x7FFFFFFF}, int64_t{0x7FFFFFFF}, int64_t{0xFFFF}, int64_t{0xFF}, int64_t{0x7F},
               int64_t{0xFFFF}, int64_t{0}, int64_t{0xFFFFFFFF}});
    // Zero is an ordinary value for the plain types and must survive. The UINT8Z field gets 3
    // because zero would mark it invalid.
    e.data(0, {int64_t{1}, int64_t{2}, int64_t{2500}, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{3}, 1.5});
    Decoded d = decode_all(e.finish());
    ASSERT_EQ(d.messages.size(), 2u);
    // The message itself is still delivered when every field in it is invalid.
    EXPECT_TRUE(d.messages[0].fields.empty());
    const Message& ok = d.messages[1];
    EXPECT_EQ(*number(ok, "altitude"), 0.0);  // 2500 / 5 - 500
    EXPECT_EQ(*number(ok, "heart_rate"), 0.0);
    EXPECT_EQ(*number(ok, "device_index"), 3.0);
    EXPECT_EQ(*number(ok, "grit"), 1.5);
}

TEST(FitDecode, ScaleAndOffsetFromTheProfile) {
    FitEncoder e;
    e.define(0, MESG_RECORD,
             {{2, 2, FIT_UINT16}, {5, 4, FIT_UINT32}, {6, 2, FIT_UINT16}, {9, 2, FIT_SINT16}, {81, 1, FIT_UINT8},
              {139, 2, FIT_UINT16}, {108, 2, FIT_UINT16}, {99, 1, FIT_UINT8}});
    // The raw values map as 3000 / 5 - 500 = 100, 123456 / 100 = 1234.56, 5250 / 1000 = 5.25, -350
    // / 100 = -3.5, 171 / 2 = 85.5, 3712 / 100 = 37.12 and 2150 / 100 = 21.5; the last, 21, is
    // unscaled.
    e.data(0, {int64_t{3000}, int64_t{123456}, int64_t{5250}, int64_t{-350}, int64_t{171}, int64_t{3712},
               int64_t{2150}, int64_t{21}});
    Decoded d = decode_all(e.finish());
    ASSERT_EQ(d.messages.size(), 1u);
    const Message& m = d.messages[0];
    EXPECT_DOUBLE_EQ(*number(m, "altitude"), 100.0);
    EXPECT_DOUBLE_EQ(*number(m, "distance"), 1234.56);
    EXPECT_DOUBLE_EQ(*number(m, "speed"), 5.25);
    EXPECT_DOUBLE_EQ(*number(m, "grade"), -3.5);
    EXPECT_DOUBLE_EQ(*number(m, "battery_soc"), 85.5);
    EXPECT_DOUBLE_EQ(*number(m, "core_temperature"), 37.12);
    EXPECT_DOUBLE_EQ(*number(m, "enhanced_respiration_rate"), 21.5);
    EXPECT_DOUBLE_EQ(*number(m, "respiration_rate"), 21.0);
}

TEST(FitDecode, ValueKinds) {
    FitEncoder e;
    // A size larger than the base type makes an array: three bytes of UINT8 are three elements.
    // The string is the exception, as its six bytes form one text.
    e.define(0, MESG_RECORD, {{42, 1, FIT_ENUM}, {17, 3, FIT_UINT8}, {8, 3, FIT_BYTE}, {201, 6, FIT_STRING}});
    // Integers are written low byte first here, so 0xFF2010 becomes the elements 0x10, 0x20, 0xFF.
    e.data(0, {int64_t{1}, int64_t{0xFF2010}, int64_t{0x030201}, std::string("abc")});
    Decoded d = decode_all(e.finish());
    const Message& m = d.messages.at(0);
    EXPECT_EQ(m.find("activity_type")->kind, ValueKind::enumeration);
    const Field* s1 = m.find("speed_1s");
    ASSERT_EQ(s1->kind, ValueKind::array);
    // 0x10 and 0x20 scaled by 16; the invalid 0xFF element is left out.
    EXPECT_EQ(s1->values, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(m.find("compressed_speed_distance")->values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(m.find("unknown_201")->kind, ValueKind::text);
    // The text is shorter than its six-byte field, and the unused rest must not show up in it.
    EXPECT_EQ(m.find("unknown_201")->text, "abc");
}

TEST(FitDecode, CompressedTimestampsCountFromTheLastFullOne) {
    FitEncoder e;
    e.define(0, MESG_RECORD, {{253, 4, FIT_UINT32}, {3, 1, FIT_UINT8}});
    // This layout has no timestamp field, so the timestamps read back for local type 1 must come
    // from the compressed headers.
    e.define(1, MESG_RECORD, {{3, 1, FIT_UINT8}});
    // t0 is 32030. Offset 31 gives 32031; offset 2 is below 31, so the low five bits wrap and the
    // time moves on by 3 to 32034; offset 2 again adds nothing.
    const int64_t t0 = 1000 * 32 + 30;  // low five bits 30
    e.data(0, {t0, int64_t{100}});
    e.compressed(1, 31, {int64_t{101}});  // +1
    e.compressed(1, 2, {int64_t{102}});   // rolls over: +4
    e.compressed(1, 2, {int64_t{103}});   // same offset: no change
    Decoded d = decode_all(e.finish());
    ASSERT_EQ(d.messages.size(), 4u);
    std::vector<double> ts;
    for (const auto& m : d.messages) ts.push_back(*number(m, "timestamp"));
    EXPECT_EQ(ts, (std::vector<double>{double(t0), double(t0 + 1), double(t0 + 4), double(t0 + 4)}));
    EXPECT_EQ(*number(d.messages[3], "heart_rate"), 103.0);
}

TEST(FitDecode, DeveloperFieldsAreSkippedByTheirSize) {
    FitEncoder e;
    // The second list holds the developer fields, 5 and 2 bytes long, which is why each record
    // below carries 7 extra bytes.
    e.define(0, MESG_RECORD, {{3, 1, FIT_UINT8}, {4, 1, FIT_UINT8}}, false, {{0, 5, 0}, {1, 2, 0}});
    e.data(0, {int64_t{120}, int64_t{80}}, std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    e.data(0, {int64_t{121}, int64_t{81}}, std::string(7, '\x40'));  // 0x40 would read as a definition header
    Decoded d = decode_all(e.finish());
    ASSERT_EQ(d.messages.size(), 2u);
    // The second record only reads correctly if exactly 7 bytes were skipped after the first one.
    EXPECT_EQ(*number(d.messages[1], "heart_rate"), 121.0);
    EXPECT_EQ(*number(d.messages[1], "cadence"), 81.0);
}

TEST(FitDecode, RedefinedLocalTypesAndChainedFiles) {
    FitEncoder a;
    a.define(0, MESG_RECORD, {{3, 1, FIT_UINT8}});
    a.data(0, {int64_t{90}});
    // Redefining local type 0 replaces its layout: heart rate moves from the first data byte to
    // the second, so a stale definition would swap the values.
    a.define(0, MESG_RECORD, {{4, 1, FIT_UINT8}, {3, 1, FIT_UINT8}});
    a.data(0, {int64_t{70}, int64_t{91}});
    FitEncoder b(12);
    b.define(3, MESG_RECORD, {{3, 1, FIT_UINT8}});
    b.data(3, {int64_t{92}});
    // Two complete files back to back, each with its own header and checksum, and with different
    // header sizes.
    Decoded d = decode_all(a.finish() + b.finish());
    ASSERT_EQ(d.messages.size(), 3u);
    EXPECT_EQ(*number(d.messages[1], "cadence"), 70.0);
    EXPECT_EQ(*number(d.messages[2], "heart_rate"), 92.0);
    EXPECT_TRUE(d.report.crc_ok);
}

TEST(FitDecode, BadChecksumStillReadsIntactRecords) {
    std::string bytes = record_file(false, 14);
    // The last byte belongs to the checksum, so the flip leaves the records untouched. XOR with a
    // nonzero value is certain to change it.
    bytes.back() ^= 0x11;
    Decoded d = decode_all(bytes);
    EXPECT_EQ(d.messages.size(), 2u);
    EXPECT_FALSE(d.report.crc_ok);
    ASSERT_EQ(d.report.warnings.size(), 1u);
    EXPECT_NE(d.report.warnings[0].find("Prüfsumme"), std::string::npos);
}

// Bytes that do not start as FIT are refused; damage after a valid start
// ends the decoding there, with every message before it delivered and the
// reason (with its byte offset) in the report.
TEST(FitDecode, MalformedInputStopsAtTheDamageWithTheByteOffset) {
    const std::string good = record_file(false, 14);
    FitEncoder over;
    over.define(0, MESG_RECORD, {{3, 1, FIT_UINT8}});
    over.data(0, {int64_t{120}});
    // The explicit length is needed because the bytes contain zeros, at which a plain C string
    // would end. The damage starts at byte 25: 14 header bytes, 9 for the definition and 2 for the
    // first record.
    over.raw(std::string("\x40\x00\x00\x14\x00\x09\x03\x01\x02", 9));  // claims 9 fields, holds one
    FitEncoder undefined;
    undefined.define(0, MESG_RECORD, {{3, 1, FIT_UINT8}});
    undefined.data(0, {int64_t{120}});
    // A data header for local type 5, which was never defined. It also sits at byte 25, as the
    // bytes before it are laid out like those in the case above.
    undefined.raw(std::string("\x05\x01", 2));
    undefined.data(0, {int64_t{121}});  // after the damage: lost
    FitEncoder long_record;
    long_record.define(0, MESG_RECORD, {{0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}});
    // The definition asks for 8 data bytes, but only 2 follow the record header.
    long_record.raw(std::string("\x00\x01\x02", 3));
    FitEncoder chained(12);
    chained.define(0, MESG_RECORD, {{3, 1, FIT_UINT8}});
    chained.data(0, {int64_t{122}});
    const std::string second = chained.finish();
    struct Case {
        const char* what;
        std::string bytes;
        const char* message_part;
        size_t delivered;  // messages before the damage; npos: refused
    };
    // Stands for an exception instead of a count, using a value no real message count reaches.
    constexpr size_t refused = std::string::npos;
    // The cuts are measured from the end, where the checksum takes 2 bytes. Removing 10 also takes
    // 8 bytes of the 21-byte record, leaving only file_id; removing 2 leaves both messages. In the
    // chained case, removing 3 takes the last data byte of the second file, so only the first
    // file's two messages arrive.
    const std::vector<Case> cases = {
        {"empty", "", "zu kurz", refused},
        {"text file", "hello, this is not a FIT file at all", "Kennung", refused},
        {"bad header length", std::string("\x0b") + good.substr(1), "Kopflänge", refused},
        {"header cut off", good.substr(0, 13), "Kopf abgeschnitten", refused},
        {"cut inside the record", good.substr(0, good.size() - 10), "FIT-Datei ist abgeschnitten", 1},
        {"cut after the last record", good.substr(0, good.size() - 2), "Prüfsumme am Dateiende fehlt", 2},
        {"definition claims more fields", over.finish(), "Felder, als die Datei enthält (Byte 25)", 1},
        {"data without definition", undefined.finish(), "ohne vorherige Definition (lokaler Typ 5) (Byte 25)", 1},
        {"record longer than the data", long_record.finish(), "reicht über das Datenende", 0},
        {"chained file cut off", good + second.substr(0, second.size() - 3), "abgeschnitten", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Decoded d = decode_all(c.bytes);
            // Getting here means decode did not throw. This assertion ends the whole test on
            // failure, so the remaining cases don't run.
            ASSERT_NE(c.delivered, refused) << "not refused";
            EXPECT_EQ(d.messages.size(), c.delivered);
            EXPECT_EQ(d.report.messages, c.delivered);
            // Damage that stops the decoding is described in defect. A missing final checksum may
            // be told only as a warning, so the last warning is used when defect is empty.
            const std::string said = d.report.defect.empty() && !d.report.warnings.empty() ? d.report.warnings.back()
                                                                                          : d.report.defect;
            EXPECT_NE(said.find(c.message_part), std::string::npos) << said;
            // Damaged input must leave a trace in at least one of the two, so a caller checking
            // both can't take it for an intact file.
            EXPECT_FALSE(d.report.crc_ok && d.report.defect.empty());
        } catch (const FitError& e) {
            // An exception is right only for input refused at its start; damage further in must
            // not lose the messages before it.
            EXPECT_EQ(c.delivered, refused) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

TEST(FitDecode, GarbageAfterTheDataIsReported) {
    // Extra bytes that don't form another file cost neither the two messages nor the run; they
    // only add one warning.
    Decoded d = decode_all(record_file(false, 14) + "trailing");
    EXPECT_EQ(d.messages.size(), 2u);
    ASSERT_EQ(d.report.warnings.size(), 1u);
    EXPECT_NE(d.report.warnings[0].find("ignoriert"), std::string::npos);
}

TEST(FitDecode, Crc16MatchesTheFitReference) {
    // CRC-16/ARC check value.
    EXPECT_EQ(crc16("123456789"), 0xBB3D);
}
