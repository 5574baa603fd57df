/*
 * Checks how a readable name for a node or peer is won from the bytes it announces, and where such
 * a name is looked up. The first half feeds raw app data to the decoder and compares the text,
 * where an empty string means no usable name. The second half looks up an address: the sighting
 * table comes first, then the app data the scripted stack recalls, then the empty name. A test
 * that announces something has to wait for its delivery before it looks the name up, or the stack
 * may not know it yet.
 */
#include "browse/node_names.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "base/hex.h"
#include "support/scripted_reticulum.h"

namespace meshlark::browse {
namespace {

namespace testing = mesh::testing;
using base::hex_decode;
using base::hexrep;
using mesh::Bytes;
using mesh::IdentityPtr;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// MessagePack encodings built with the library, so the cases read as values.
template <class Fill>
Bytes packed(Fill fill) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  fill(packer);
  // Copied out because the buffer frees its memory when this function returns.
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// The length is counted in bytes and the body is written unchecked, so text that is not valid
// UTF-8 can be encoded for the cases that need it.
Bytes packed_str(std::string_view text) {
  return packed([&](auto& p) {
    p.pack_str(static_cast<std::uint32_t>(text.size()));
    p.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
  });
}

// The app data is optional because none at all and zero bytes are separate inputs, although both
// give the empty name.
struct NameCase {
  const char* name;
  std::optional<Bytes> app_data;
  std::string expected;
};

TEST(DecodeNodeName, AppDataOfEveryShape) {
  // Text and MessagePack overlap: "A" is byte 0x41, which is also the complete MessagePack number
  // 65, yet the name is "A". A MessagePack string counts only if it fills the data, and an array
  // gives its first element; otherwise the bytes are tried as UTF-8 text. Blanks are trimmed at
  // the end of either way.
  const NameCase cases[] = {
      {"no app data", std::nullopt, ""},
      {"empty app data", Bytes{}, ""},
      {"plain UTF-8 text (leftover bytes after the first MessagePack value)", bytes("Node Alpha"), "Node Alpha"},
      {"text with blanks and a line break around it", bytes(" \n  Alpha Base \r\n"), "Alpha Base"},
      {"non-ASCII text", bytes("Caf\xC3\xA9 \xE2\x98\x95"), "Caf\xC3\xA9 \xE2\x98\x95"},
      {"single ASCII character (a MessagePack number)", bytes("A"), "A"},
      {"single digit", bytes("7"), "7"},
      {"invalid UTF-8", bytes("\xFF\xFEname"), ""},
      {"lone MessagePack nil byte", Bytes{0xc0}, ""},
      {"MessagePack string, trimmed", packed_str("  Relay \xE3\x80\x80"), "Relay"},
      {"MessagePack string of blanks", packed_str("   "), ""},
      {"MessagePack string with invalid UTF-8", packed_str("\xFF\xFE"), ""},
      {"MessagePack string followed by leftover bytes",
       [] {
         Bytes data = packed_str("x");
         // With a byte left over the data is no longer one whole string. Read as text it fails
         // too, since the string's header byte 0xa1 cannot start a UTF-8 character.
         data.push_back(0x01);
         return std::optional<Bytes>(data);
       }(),
       ""},
      {"array with a string first", packed([](auto& p) {
         p.pack_array(2);
         p.pack(std::string(" Bob "));
         p.pack(8);
       }),
       "Bob"},
      {"LXMF announce: array with the name as a binary value", packed([](auto& p) {
         p.pack_array(2);
         p.pack_bin(5);
         p.pack_bin_body("Alice", 5);
         p.pack_nil();
       }),
       "Alice"},
      {"array with a binary first element that is not UTF-8", packed([](auto& p) {
         p.pack_array(1);
         p.pack_bin(2);
         p.pack_bin_body("\xFF\xFE", 2);
       }),
       ""},
      {"array with nil first", packed([](auto& p) {
         p.pack_array(1);
         p.pack_nil();
       }),
       ""},
      {"array with a number first", packed([](auto& p) {
         p.pack_array(1);
         // A number in first place is written out in decimal, unlike a bare number, which is taken
         // as text.
         p.pack(42);
       }),
       "42"},
      {"array with blanks first stays empty", packed([](auto& p) {
         p.pack_array(1);
         p.pack(std::string("  "));
       }),
       ""},
      {"empty array falls back to UTF-8, which it is not", packed([](auto& p) { p.pack_array(0); }), ""},
      {"map falls back to UTF-8", packed([](auto& p) {
         p.pack_map(1);
         p.pack(std::string("a"));
         p.pack(1);
       }),
       ""},
      {"array holding a map with a number key is refused whole", packed([](auto& p) {
         p.pack_array(2);
         // The first element would be a fine name on its own. The array is still refused because
         // of what comes after it, so the whole array has to be checked before its first element
         // is used.
         p.pack(std::string("x"));
         p.pack_map(1);
         p.pack(1);
         p.pack(2);
       }),
       ""},
      {"array holding an invalid string further on is refused whole", packed([](auto& p) {
         p.pack_array(2);
         p.pack(std::string("x"));
         // 0xC3 opens a two-byte UTF-8 character whose second byte is missing.
         p.pack(std::string("\xC3"));
       }),
       ""},
      {"LXMF announce followed by a network-stamp trailer",
       [] {
         Bytes data = packed([](auto& p) {
           p.pack_array(3);
           p.pack_bin(5);
           p.pack_bin_body("Alice", 5);
           p.pack_nil();
           p.pack_array(1);
           p.pack(0);
         });
         const Bytes trailer = *hex_decode("c10000000000000000000000018bb185800c");
         data.insert(data.end(), trailer.begin(), trailer.end());
         return std::optional<Bytes>(data);
       }(),
       "Alice"},
      {"array followed by bytes that are no MessagePack value",
       [] {
         Bytes data = packed([](auto& p) {
           p.pack_array(1);
           p.pack(std::string("Relay Two"));
         });
         // MessagePack never assigns 0xc1, so nothing can be read from here on. The array before
         // it still counts, where a string with leftovers would not.
         data.insert(data.end(), {0xc1, 0xff, 0xa5});
         return std::optional<Bytes>(data);
       }(),
       "Relay Two"},
      {"text starting with a str8 header byte (a long Arabic name) stays text",
       [] {
         std::string name;
         // At two bytes a letter this makes 140 bytes. Read as a str8, the header, the length byte
         // and 134 bytes of content take up 136, so four are left over and the string reading is
         // turned down.
         for (int i = 0; i < 70; ++i) name += "Ù";  // U+0646, 0xD9 0x86: str8 of 134 bytes
         return std::optional<Bytes>(bytes(name));
       }(),
       [] {
         std::string name;
         for (int i = 0; i < 70; ++i) name += "Ù";
         return name;
       }()},
      {"array announcing four billion entries", Bytes{0xdd, 0xff, 0xff, 0xff, 0xff}, ""},
      {"truncated MessagePack string", Bytes{0xa5, 'a', 'b'}, ""},
      {"MessagePack boolean true (a byte that is not UTF-8)", Bytes{0xc3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_decode_node_name(c.app_data), c.expected);
  }
}

class ResolvePeerName : public ::testing::Test {
 protected:
  // Has letters among its digits, so the upper-case spelling used below is a different text for
  // the same bytes.
  static constexpr const char* kAddress = "00112233445566778899aabbccddeeff";
  SightingTable peers;
  testing::ScriptedReticulum stack;
};

TEST_F(ResolvePeerName, TableNameComesFirst) {
  // Both sources know the address, under different names, so the result shows which one was asked
  // first.
  peers.record(kAddress, "Table Name", std::chrono::system_clock::now());
  stack.announce("lxmf.delivery", *hex_decode(kAddress), bytes("Stack Name"));
  ASSERT_TRUE(stack.wait_announces_delivered());
  EXPECT_EQ(_resolve_peer_name(peers, &stack, kAddress), "Table Name");
}

TEST_F(ResolvePeerName, EmptyTableNameFallsBackToRecalledAppData) {
  // The peer is in the table, but without a name. Being listed must not stop the search.
  peers.record(kAddress, "", std::chrono::system_clock::now());
  stack.announce("lxmf.delivery", *hex_decode(kAddress), packed([](auto& p) {
                   p.pack_array(2);
                   p.pack_bin(5);
                   p.pack_bin_body("Carol", 5);
                   p.pack(0);
                 }));
  ASSERT_TRUE(stack.wait_announces_delivered());
  EXPECT_EQ(_resolve_peer_name(peers, &stack, kAddress), "Carol");
}

TEST_F(ResolvePeerName, UpperCaseMissesTheTableButFindsTheStacksAppData) {
  peers.record(kAddress, "Lower Only", std::chrono::system_clock::now());
  std::string upper = "00112233445566778899AABBCCDDEEFF";
  // The table compares the address as text, so the other spelling finds nothing, and the stack has
  // not heard the peer yet.
  EXPECT_EQ(_resolve_peer_name(peers, &stack, upper), "");
  stack.announce("lxmf.delivery", *hex_decode(kAddress), bytes("Dave"));
  ASSERT_TRUE(stack.wait_announces_delivered());
  // The stack is asked by the decoded bytes, in which upper and lower case are the same.
  EXPECT_EQ(_resolve_peer_name(peers, &stack, upper), "Dave");
}

TEST_F(ResolvePeerName, NothingKnownOrUnusableGivesTheEmptyName) {
  EXPECT_EQ(_resolve_peer_name(peers, &stack, kAddress), "");
  // Text that cannot be decoded has to end here, before there are any bytes to ask the stack
  // about.
  EXPECT_EQ(_resolve_peer_name(peers, &stack, "not hex"), "");
  // A null stack is allowed and means that the table is the only source.
  EXPECT_EQ(_resolve_peer_name(peers, nullptr, kAddress), "");
  stack.announce("lxmf.delivery", *hex_decode(kAddress), Bytes{});
  ASSERT_TRUE(stack.wait_announces_delivered());
  EXPECT_EQ(_resolve_peer_name(peers, &stack, kAddress), "");
  // An error from the stack is swallowed.
  stack.require_hash_length(16);
  // "abcd" is valid hex but two bytes long, so it passes the decoding and fails in the stack,
  // which now wants sixteen.
  EXPECT_EQ(_resolve_peer_name(peers, &stack, "abcd"), "");
}

}  // namespace
}  // namespace meshlark::browse
