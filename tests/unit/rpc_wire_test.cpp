// The encodings a peer of the controller relies on, byte for byte, and how
// the generated classes read what such a peer sends.
#include <gtest/gtest.h>

#include "common.pb.h"
#include "control.pb.h"
#include "daq.pb.h"
#include "peripheral.pb.h"
#include "pixelchip.pb.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace rpc = varek::rpc;

// Gives two lower-case digits per byte with single blanks between, and an empty string for no
// bytes. The loop variable is unsigned because a plain char of 0x80 or more may be negative and
// would index before the start of digits.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Takes a list because a string literal would stop at its first zero byte: {0x28, 0x00} gives two
// bytes here.
std::string bytesOf(std::initializer_list<uint8_t> values)
{
    return std::string(values.begin(), values.end());
}

// Each case builds and serializes its message only when the loop calls encode. In expectedHex a
// field starts with a key, field number times 8 plus wire type: 0 for a varint, 1 for 8 bytes, 2
// for a length and content, 5 for 4 bytes. So 32 is field 6 with a length.
struct EncodeCase {
    const char* what;
    std::function<std::string()> encode;
    const char* expectedHex;
};

TEST(RpcWire, EncodesAsPeersExpect)
{
    const std::vector<EncodeCase> cases = {
        {"Version writes commit_info (6) before build_date (7)",
         [] {
             // Set in the reverse of the expected order, to show that the writer goes by field
             // number and not by the order of the calls.
             rpc::Version v;
             v.set_build_date("d");
             v.set_commit_info("c");
             return v.SerializeAsString();
         },
         "32 01 63 3a 01 64"},
        {"RegMapValueList carries its items as field 2",
         [] {
             // 12 is field 2 with a length, 04 the size of the item, and 08 01 10 02 the item's
             // addr and value.
             rpc::RegMapValueList l;
             auto* item = l.add_items();
             item->set_addr(1);
             item->set_value(2);
             return l.SerializeAsString();
         },
         "12 04 08 01 10 02"},
        {"a oneof set twice sends only the last member; path stays apart",
         [] {
             // 08 08 is path. Calling mutable_optical clears xgbe, so 1a (field 3) follows and no
             // 12 (field 2) appears.
             rpc::LinkConfig c;
             c.set_path(rpc::DSPATH_OPTICAL);
             c.mutable_xgbe()->set_idx(1);
             c.mutable_optical()->set_idx(2);
             return c.SerializeAsString();
         },
         "08 08 1a 02 08 02"},
        {"a UserDataFrame status of 0 is transmitted",
         [] {
             // Setting status drops json, as both belong to one oneof. A oneof member has
             // presence, so its zero is written, where a plain field would be left out.
             rpc::UserDataFrame f;
             f.set_json("x");
             f.set_status(0);
             return f.SerializeAsString();
         },
         "28 00"},
        {"a Value int_value of 0 is transmitted, an INVALID type is not",
         [] {
             rpc::Value v;
             v.set_int_value(0);
             return v.SerializeAsString();
         },
         "18 00"},
        {"Tpx4Packets packs its 64-bit words",
         [] {
             // The length 06 is 1 byte for the value 1 and 5 for 2^32. A varint carries 7 bits per
             // byte, lowest first: four bytes of zeros cover 28 bits, and 2^32 / 2^28 leaves 16,
             // or 10 in hex.
             rpc::Tpx4Packets p;
             p.add_packets(1);
             p.add_packets(uint64_t{1} << 32);
             return p.SerializeAsString();
         },
         "12 06 01 80 80 80 80 10"},
        {"an empty Tpx4Packets list is not transmitted",
         [] {
             rpc::Tpx4Packets p;
             p.set_half(rpc::TPX4_TOP);
             return p.SerializeAsString();
         },
         "18 02"},
        {"the largest Tpx4DacOut value is a positive varint",
         [] {
             // Five bytes, with 6 * 2^28 = 0x60000000 as value. A negative enum value would be
             // sign-extended to 64 bits and take ten.
             rpc::Tpx4AdcRequest r;
             r.set_dac_out(rpc::TPX4_OUT_BOT_ANALOG_IN);
             return r.SerializeAsString();
         },
         "10 80 80 80 80 06"},
        {"XGbeConfig.ignoreLockState is field 10",
         [] {
             rpc::XGbeConfig c;
             c.set_ignorelockstate(true);
             return c.SerializeAsString();
         },
         "50 01"},
        {"Tpx4TestPulseConfig writes link_shutter (5) before period_on_us (10)",
         [] {
             // 55 is field 10 with 4 bytes, and 1.0F is 0x3f800000 sent lowest byte first.
             rpc::Tpx4TestPulseConfig c;
             c.set_period_on_us(1.0F);
             c.set_link_shutter(true);
             return c.SerializeAsString();
         },
         "28 01 55 00 00 80 3f"},
        {"DaqStatus.ts is a 64-bit float",
         [] {
             // 11 is field 2 with 8 bytes; 1.5 as a double is 0x3ff8000000000000, lowest byte
             // first.
             rpc::DaqStatus s;
             s.set_ts(1.5);
             return s.SerializeAsString();
         },
         "11 00 00 00 00 00 00 f8 3f"},
        {"a Receiver with pci_channel 0 sends it, and buffer_size beside it",
         [] {
             // pci_channel replaces the xgbe_address set just before and is sent although it is 0.
             // buffer_size lies outside that choice and is kept.
             rpc::Receiver r;
             r.mutable_xgbe_address()->set_port(1);
             r.set_pci_channel(0);
             r.set_buffer_size(3);
             return r.SerializeAsString();
         },
         "10 00 18 03"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.encode()), c.expectedHex) << c.what;
    }
}

TEST(RpcWire, VersionAcceptsFieldsInAnyOrder)
{
    rpc::Version v;
    // Fields 7, 6 and 2 in that order; 10 07 is majr.
    ASSERT_TRUE(v.ParseFromString(bytesOf({0x3a, 0x01, 'd', 0x32, 0x01, 'c', 0x10, 0x07})));
    EXPECT_EQ(v.build_date(), "d");
    EXPECT_EQ(v.commit_info(), "c");
    EXPECT_EQ(v.majr(), 7);
}

TEST(RpcWire, RegMapValueListIgnoresItemsSentAsField1)
{
    const std::string item = bytesOf({0x08, 0x01, 0x10, 0x02});
    rpc::RegMapValueList asField1;
    // Parsing succeeds because an unknown field is skipped, so a peer using the wrong number gets
    // no error, just an empty list.
    ASSERT_TRUE(asField1.ParseFromString(bytesOf({0x0a, 0x04}) + item));
    EXPECT_EQ(asField1.items_size(), 0);

    rpc::RegMapValueList asField2;
    ASSERT_TRUE(asField2.ParseFromString(bytesOf({0x12, 0x04}) + item));
    // An ASSERT, since items(0) needs an item to exist.
    ASSERT_EQ(asField2.items_size(), 1);
    EXPECT_EQ(asField2.items(0).addr(), 1U);
    EXPECT_EQ(asField2.items(0).value(), 2U);
}

TEST(RpcWire, DecodedOneofKeepsTheLastMemberSeen)
{
    rpc::LinkConfig c;
    // xgbe{idx 1}, then optical{idx 2}, as a peer concatenating two updates would send.
    ASSERT_TRUE(c.ParseFromString(bytesOf({0x12, 0x02, 0x08, 0x01, 0x1a, 0x02, 0x08, 0x02})));
    EXPECT_EQ(c.link_case(), rpc::LinkConfig::kOptical);
    EXPECT_FALSE(c.has_xgbe());
    EXPECT_EQ(c.optical().idx(), 2U);

    rpc::UserDataFrame f;
    // The zero on the wire selects kStatus, so a status of 0 can be told from no data at all.
    ASSERT_TRUE(f.ParseFromString(bytesOf({0x28, 0x00})));
    EXPECT_EQ(f.data_case(), rpc::UserDataFrame::kStatus);
    EXPECT_EQ(f.status(), 0U);
}

TEST(RpcWire, EnumValuesRoundTrip)
{
    struct EnumCase {
        int value;
        bool named;
    };
    // Enums are open: a value the schema does not name survives a round trip too.
    const std::vector<EnumCase> cases = {
        {rpc::TPX4_OUT_BOT_ANALOG_IN, true},
        {rpc::TPX4_OUT_PS_MONITOR_ANALOG_AEOC_32_BOT, true},
        {0x70000000, false},
    };
    for (const auto& c : cases) {
        rpc::Tpx4AdcRequest sent;
        // All three values lie below 2^31 and so fit the enum's int; the last stands for a value
        // from a peer with a newer schema.
        sent.set_dac_out(static_cast<rpc::Tpx4DacOut>(c.value));
        rpc::Tpx4AdcRequest received;
        ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString())) << c.value;
        EXPECT_EQ(static_cast<int>(received.dac_out()), c.value);
        EXPECT_EQ(rpc::Tpx4DacOut_IsValid(c.value), c.named) << c.value;
    }
}

}  // namespace
