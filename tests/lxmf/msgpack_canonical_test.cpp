// The canonical MessagePack writer against the reference encoder's choices,
// and the decoder's refusal of hostile or trailing input.
#include <gtest/gtest.h>

#include <cmath>

#include "lxmf/msgpack_canonical.h"
#include "lxmf_fixture.h"

namespace meshlark::lxmf {
namespace {

using testing::hex;

// Checks the canonical writer and the two decoders against hand-written hex. All but the last test
// walk a table of cases in one loop and print the case's name on failure. Writer cases go from a
// value to hex. Decoder cases go from hex to a decoded value, which is either refused with an
// error text or passed through canonical() and compared as hex again, so the later tests lean on
// the writer forms pinned first. The last test covers how long decoded values live and what
// as_bytes() and as_number() accept.
TEST(MsgpackWriter, ScalarsTakeTheReferenceEncodersForms) {
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, which lets one table hold
    // calls to different writer methods. A case that captured something would not compile here.
    void (*write)(MsgpackWriter&);
    const char* expected;
  } cases[] = {
      {"0", [](MsgpackWriter& w) { w.integer(0); }, "00"},
      {"127 fixint", [](MsgpackWriter& w) { w.integer(127); }, "7f"},
      {"128 uint8", [](MsgpackWriter& w) { w.integer(128); }, "cc80"},
      {"256 uint16", [](MsgpackWriter& w) { w.integer(256); }, "cd0100"},
      {"65536 uint32", [](MsgpackWriter& w) { w.integer(65536); }, "ce00010000"},
      {"2^32 uint64", [](MsgpackWriter& w) { w.integer(1LL << 32); }, "cf0000000100000000"},
      {"max uint64", [](MsgpackWriter& w) { w.unsigned_integer(UINT64_MAX); }, "cfffffffffffffffff"},
      {"-1", [](MsgpackWriter& w) { w.integer(-1); }, "ff"},
      {"-32", [](MsgpackWriter& w) { w.integer(-32); }, "e0"},
      {"-33 int8", [](MsgpackWriter& w) { w.integer(-33); }, "d0df"},
      {"-129 int16", [](MsgpackWriter& w) { w.integer(-129); }, "d1ff7f"},
      {"-32769 int32", [](MsgpackWriter& w) { w.integer(-32769); }, "d2ffff7fff"},
      {"min int64", [](MsgpackWriter& w) { w.integer(INT64_MIN); }, "d38000000000000000"},
      {"1.0 stays a float64", [](MsgpackWriter& w) { w.float64(1.0); }, "cb3ff0000000000000"},
      {"-0.0", [](MsgpackWriter& w) { w.float64(-0.0); }, "cb8000000000000000"},
      {"nil", [](MsgpackWriter& w) { w.nil(); }, "c0"},
      {"true", [](MsgpackWriter& w) { w.boolean(true); }, "c3"},
      {"false", [](MsgpackWriter& w) { w.boolean(false); }, "c2"},
      {"empty bin is still bin", [](MsgpackWriter& w) { w.bin({}); }, "c400"},
      {"empty str", [](MsgpackWriter& w) { w.str(""); }, "a0"},
      {"ext of 4 is fixext", [](MsgpackWriter& w) { w.ext(5, hex("01020304")); }, "d60501020304"},
      {"ext of 3 is ext8", [](MsgpackWriter& w) { w.ext(-2, hex("010203")); }, "c703fe010203"},
  };
  for (const Case& c : cases) {
    // Writes append to the same buffer, so each case needs a fresh writer to keep earlier bytes
    // out of its comparison.
    MsgpackWriter writer;
    c.write(writer);
    EXPECT_EQ(rns::to_hex(writer.bytes()), c.expected) << c.name;
  }
}

// Pairs lengths on either side of a header change: a 31-byte string still fits its length into the
// single byte bf, while 32 bytes need d9 followed by the length 20. Wider lengths are big-endian,
// so 256 appears as 0100.
TEST(MsgpackWriter, LengthHeadersSwitchAtTheReferencesBoundaries) {
  struct Case {
    const char* name;
    std::size_t length;
    void (*write)(MsgpackWriter&, std::size_t);
    const char* header;
  } cases[] = {
      {"str 31", 31, [](MsgpackWriter& w, std::size_t n) { w.str(std::string(n, 'a')); }, "bf"},
      {"str 32", 32, [](MsgpackWriter& w, std::size_t n) { w.str(std::string(n, 'a')); }, "d920"},
      {"str 256", 256, [](MsgpackWriter& w, std::size_t n) { w.str(std::string(n, 'a')); }, "da0100"},
      {"bin 255", 255, [](MsgpackWriter& w, std::size_t n) { w.bin(Bytes(n)); }, "c4ff"},
      {"bin 256", 256, [](MsgpackWriter& w, std::size_t n) { w.bin(Bytes(n)); }, "c50100"},
      {"bin 65536", 65536, [](MsgpackWriter& w, std::size_t n) { w.bin(Bytes(n)); }, "c600010000"},
      {"array 15", 15, [](MsgpackWriter& w, std::size_t n) { w.array_header(n); }, "9f"},
      {"array 16", 16, [](MsgpackWriter& w, std::size_t n) { w.array_header(n); }, "dc0010"},
      {"map 15", 15, [](MsgpackWriter& w, std::size_t n) { w.map_header(n); }, "8f"},
      {"map 65536", 65536, [](MsgpackWriter& w, std::size_t n) { w.map_header(n); }, "df00010000"},
  };
  for (const Case& c : cases) {
    MsgpackWriter writer;
    c.write(writer, c.length);
    const std::string encoded = rns::to_hex(writer.bytes());
    // Only the leading hex digits are compared, two per header byte. The str and bin cases carry
    // their payload after the header, and the array and map cases write a header with no elements
    // behind it.
    EXPECT_EQ(encoded.substr(0, std::string(c.header).size()), c.header) << c.name;
  }
}

// Decodes valid but wider encodings and expects the shortest integer, length and ext forms back,
// with floats widened to 64 bits. The repeated-key input reads {1: nil, 2: 3, 1: true}; the result
// is {1: true, 2: 3}, so key 1 stays in front but takes the later value, and the map count drops
// from 3 to 2.
TEST(MsgpackCanonical, ReencodesWhatOtherEncodersWriteLooser) {
  struct Case {
    const char* name;
    const char* input;
    const char* canonical;
  } cases[] = {
      {"float32 becomes float64", "ca3fc00000", "cb3ff8000000000000"},
      {"oversized int header shrinks", "cd0005", "05"},
      {"int8 holding a positive value", "d005", "05"},
      {"str8 for a short string", "d90161", "a161"},
      {"array16 with two elements", "dc0002c0c3", "92c0c3"},
      {"nested map and bin kept in order", "82a162c40101a161c0", "82a162c40101a161c0"},
      {"repeated key keeps first place, last value", "8301c0020301c3", "8201c30203"},
      {"ext32 with 4 bytes becomes fixext", "c90000000407aabbccdd", "d607aabbccdd"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_one(hex(c.input));
    // A fatal assertion, because the next line dereferences the result; a failed decode ends the
    // test and the remaining cases do not run.
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(rns::to_hex(canonical(decoded->get())), c.canonical) << c.name;
  }
}

TEST(MsgpackDecode, RefusesTrailingTruncatedAndOversizedInput) {
  // The input 9100c0 is a complete array [0] followed by a spare nil, so it is refused for the
  // leftover byte alone. The last two cases announce 4294967295 elements or bytes with next to
  // nothing behind them, so the decoder has to fail on the announced size or the missing data.
  struct Case {
    const char* name;
    const char* input;
  } cases[] = {
      {"empty", ""},
      {"trailing byte", "9100c0"},
      {"truncated array", "9301"},
      {"reserved byte", "c1"},
      {"array32 announcing 4G elements", "ddffffffff"},
      {"bin32 announcing 4 GB", "c6ffffffff00"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a message left by an earlier case cannot satisfy the check
    // for this one.
    std::string error;
    EXPECT_FALSE(decode_one(hex(c.input), &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// Announce app data is read as the reference reads it: its first value, with
// whatever follows ignored; what is wrong inside that value is still refused.
TEST(MsgpackDecode, TheFirstValueIgnoresWhatFollowsIt) {
  // The reserved byte c1 appears on both sides of the rule: after the complete value 91a178 it is
  // never reached and does no harm, but as the first byte it belongs to the value being read and
  // is refused.
  struct Case {
    const char* name;
    const char* input;
    const char* value;  // canonical hex of the value read; nullptr: refused
  } cases[] = {
      {"a whole value", "9100", "9100"},
      {"a trailing byte", "9100c0", "9100"},
      {"a network-stamp trailer", "93c405416c696365c09100c10000000000000000000000018bb185800c",
       "93c405416c696365c09100"},
      {"a trailing reserved byte", "91a178c1", "91a178"},
      {"empty", "", nullptr},
      {"a truncated array", "9301", nullptr},
      {"a reserved byte first", "c1", nullptr},
      {"array32 announcing 4G elements", "ddffffffff", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    auto decoded = decode_first(hex(c.input), &error);
    // A refused case has no value to dereference, so it checks the error text and moves on before
    // the comparison below.
    if (!c.value) {
      EXPECT_FALSE(decoded) << c.name;
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << error;
    EXPECT_EQ(rns::to_hex(canonical(decoded->get())), c.value) << c.name;
  }
}

TEST(MsgpackDecode, ValuesOutliveTheInputBuffer) {
  // The input buffer is destroyed when the lambda returns, before the first assertion. A decoder
  // that kept pointers into it instead of its own copy would read freed memory below.
  auto decoded = [] {
    Bytes input = hex("92c403010203a3616263");
    return decode_one(input);
  }();
  ASSERT_TRUE(decoded);
  // This reference points into storage held by the decode result, so that result must stay in
  // scope as long as the array is used.
  const msgpack::object& array = decoded->get();
  // The first element is a bin and the second a str; as_bytes() takes both and gives their raw
  // payload.
  EXPECT_EQ(as_bytes(array.via.array.ptr[0]), hex("010203"));
  EXPECT_EQ(as_bytes(array.via.array.ptr[1]), hex("616263"));
  EXPECT_FALSE(as_bytes(msgpack::object(5)));
  EXPECT_EQ(as_number(msgpack::object(-3)), -3.0);
  // A default-constructed msgpack object is nil, which must come back as no number rather than as
  // zero.
  EXPECT_FALSE(as_number(msgpack::object()));
}

}  // namespace
}  // namespace meshlark::lxmf
