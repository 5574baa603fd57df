// Known-answer tests of the primitives: RFC and NIST vectors, plus the
// protocol's own link-key and token vectors.
#include <gtest/gtest.h>

#include "rns/crypto/aes_cbc.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/hkdf.h"
#include "rns/crypto/hmac.h"
#include "rns/crypto/random.h"
#include "rns/crypto/sha.h"
#include "rns/crypto/token.h"
#include "rns/crypto/x25519.h"
#include "vectors_fixture.h"

namespace meshlark::rns::crypto {
namespace {

using testing::hex;

TEST(Sha, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(to_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512(to_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
            "3ce80e2a9ac94fa54ca49f");
  // The empty message is valid input and has a digest of its own.
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hmac, Rfc4231Case2AndConstantTimeCompare) {
  Bytes mac = hmac_sha256(to_bytes("Jefe"), to_bytes("what do ya want for nothing?"));
  EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(equal_digests(mac, mac));
  Bytes other = mac;
  other[31] ^= 1;
  EXPECT_FALSE(equal_digests(mac, other));
  // A digest cut to 31 bytes compares unequal although all its bytes match, so length is part of
  // the comparison.
  EXPECT_FALSE(equal_digests(mac, Bytes(mac.begin(), mac.end() - 1)));
}

// A key used for many messages gives the one-shot MAC every time, also for a
// key longer than the block, which is hashed first (RFC 4231 case 6).
TEST(Hmac, ReusedKeyMatchesOneShot) {
  // 131 bytes exceed SHA-256's 64-byte block, which forces the path that hashes the key first.
  const Bytes long_key(131, 0xaa);
  HmacSha256Key key(long_key);
  Sha256Digest mac;
  key.mac(to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"), mac);
  EXPECT_EQ(to_hex(mac), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The same key object has already produced a MAC, so state left over from an earlier message
  // would show here. The empty message is included because it adds no data after the key block.
  for (const char* message : {"", "x", "what do ya want for nothing?"}) {
    key.mac(to_bytes(message), mac);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), hmac_sha256(long_key, to_bytes(message))) << message;
  }
  // The opposite case: four bytes are padded with zeros to a full block instead of being hashed.
  HmacSha256Key jefe(to_bytes("Jefe"));
  jefe.mac(to_bytes("what do ya want for nothing?"), mac);
  EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Counts upward from first, one byte per step. The cast would wrap past 0xff, but the longest run
// used here, 80 bytes from 0xb0, ends exactly at 0xff.
Bytes range_bytes(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Output is made in 32-byte blocks and the last is cut: 42 bytes take 32 + 10, 82 take 32 + 32 +
// 18, and 64 take two whole blocks. The 80-byte salt is longer than an HMAC block and so is hashed
// first. The link key case is one step of a chain: its input is the shared secret checked in the
// X25519 test, and its output is the key of the token vectors further down.
TEST(Hkdf, Rfc5869Cases) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"case 1", hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
       hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2: long inputs, salt longer than a block, three-block output", range_bytes(0x00, 80),
       range_bytes(0x60, 80), range_bytes(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3: no salt, no info",
       hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"link key (ikm = X25519 shared, salt = link id)",
       hex("5bf22caf31c0316785b0b9bc60e56d48582ce59435ce5b3c028052be42631e0f"),
       hex("607ab9934c64ce3ced254701a0f051c1"),
       {},
       64,
       "fb235f59a59750f8e4e61e422b3f960f2ef14694507ccf7f94fe8e24d7ec85f7a6c4eb82ec2aecf85601d8f6960f73fc9f9687aeff86c1a"
       "5b4b1787ebb45571e"},
  };
  for (const Case& c : cases) {
    // The length goes first and the salt follows the key material; the byte arguments have the
    // same type, so the compiler would not notice a swap.
    EXPECT_EQ(to_hex(hkdf_sha256(c.length, c.ikm, c.salt, c.info)), c.okm) << c.name;
  }
}

TEST(AesCbc, Sp80038aFirstBlockAndPadding) {
  Bytes key256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes key128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");

  Bytes ct256 = aes_cbc_encrypt(key256, iv, block);
  ASSERT_EQ(ct256.size(), 32u) << "a whole block of plaintext gains a whole block of padding";
  // Only the first block is compared, because the published vector has no padding while this
  // function always appends some.
  EXPECT_EQ(to_hex(Bytes(ct256.begin(), ct256.begin() + 16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  Bytes ct128 = aes_cbc_encrypt(key128, iv, block);
  EXPECT_EQ(to_hex(Bytes(ct128.begin(), ct128.begin() + 16)), "7649abac8119b246cee98e9b12e9197d");

  EXPECT_EQ(aes_cbc_decrypt(key256, iv, ct256), block);
  // An empty message becomes one block of padding and decrypts to an empty value that is present,
  // which differs from the empty optional returned on failure.
  EXPECT_EQ(aes_cbc_decrypt(key256, iv, aes_cbc_encrypt(key256, iv, {})), Bytes{});

  // The last ciphertext byte feeds the whole final block, so decryption scrambles the padding
  // there. Key, IV and text are fixed, so the outcome is the same on every run; with random ones,
  // scrambled padding would now and then look valid.
  Bytes corrupted = ct256;
  corrupted.back() ^= 0x01;  // breaks the padding block
  EXPECT_FALSE(aes_cbc_decrypt(key256, iv, corrupted).has_value());
  EXPECT_FALSE(aes_cbc_decrypt(key256, iv, Bytes(15, 0)).has_value()) << "not whole blocks";
  // Even an empty message encrypts to 16 bytes, so no ciphertext at all is an error.
  EXPECT_FALSE(aes_cbc_decrypt(key256, iv, {}).has_value());
  // Bad ciphertext yields an empty optional, but a wrong key or IV size throws. Keys are 16 or 32
  // bytes; 24 is refused although AES itself allows it.
  EXPECT_THROW(aes_cbc_encrypt(Bytes(24, 0), iv, block), std::invalid_argument);
  EXPECT_THROW(aes_cbc_encrypt(key256, Bytes(8, 0), block), std::invalid_argument);
}

TEST(X25519, Rfc7748AndLinkVector) {
  auto alice = X25519PrivateKey::from_bytes(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519PrivateKey::from_bytes(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key().bytes()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key().bytes()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both directions must meet at the same secret, which is what lets two peers derive one key
  // without sending it.
  EXPECT_EQ(to_hex(*alice->exchange(bob->public_key())), shared);
  EXPECT_EQ(to_hex(*bob->exchange(alice->public_key())), shared);

  // These fixed keys yield the secret used as input of the link key case in the HKDF test.
  // Changing them breaks the link between the two.
  auto initiator = X25519PrivateKey::from_bytes(Bytes(32, 0x11));
  auto responder = X25519PrivateKey::from_bytes(Bytes(32, 0x33));
  EXPECT_EQ(to_hex(*initiator->exchange(responder->public_key())),
            "5bf22caf31c0316785b0b9bc60e56d48582ce59435ce5b3c028052be42631e0f");
  // The bytes come back as given, not in the clamped form the curve arithmetic uses: clamping
  // would turn the first byte from 0x77 into 0x70.
  EXPECT_EQ(alice->private_bytes(), hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
}

TEST(X25519, RejectsBadSizesAndDegeneratePeer) {
  EXPECT_FALSE(X25519PrivateKey::from_bytes(Bytes(31, 1)).has_value());
  EXPECT_FALSE(X25519PublicKey::from_bytes(Bytes(33, 1)).has_value());
  auto zero = X25519PublicKey::from_bytes(Bytes(32, 0));
  // Parsing accepts this peer, and the refusal comes only from exchange, so callers have to check
  // that result as well.
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(X25519PrivateKey::generate().exchange(*zero).has_value()) << "all-zero shared secret";
}

TEST(Ed25519, Rfc8032Test1AndTamper) {
  auto key = Ed25519PrivateKey::from_seed(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->public_key().bytes()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so even one over the empty message can be compared with
  // fixed bytes.
  Bytes signature = key->sign({});
  EXPECT_EQ(to_hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  auto pub = Ed25519PublicKey::from_bytes(key->public_key().bytes());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->verify(signature, {}));
  Bytes tampered = signature;
  tampered[10] ^= 0x40;
  EXPECT_FALSE(pub->verify(tampered, {}));
  EXPECT_FALSE(pub->verify(signature, to_bytes("x")));
  // A signature of 63 bytes is answered with false, not with an exception, so input of the wrong
  // length needs no separate handling.
  EXPECT_FALSE(pub->verify(Bytes(signature.begin(), signature.end() - 1), {})) << "short signature";
  EXPECT_FALSE(Ed25519PrivateKey::from_seed(Bytes(16, 1)).has_value());
}

// Signatures made by our signer verify, over messages of every length an
// announce or a link packet has; a flipped bit anywhere fails.
TEST(Ed25519, SignedMessagesVerifyAndEveryFlippedBitFails) {
  auto key = Ed25519PrivateKey::generate();
  auto pub = Ed25519PublicKey::from_bytes(key.public_key().bytes());
  ASSERT_TRUE(pub);
  for (std::size_t length : {0u, 1u, 64u, 167u, 500u, 4096u}) {
    // Key and message are new on each run; the checks hold for any values, so no expected bytes
    // are needed.
    const Bytes message = random_bytes(length);
    const Bytes signature = key.sign(message);
    ASSERT_TRUE(pub->verify(signature, message)) << length;
    // Samples 14 of the 512 bits, from 0 to 481, seven in each 32-byte half of the signature. As
    // 37 shares no factor with 8, the position within the byte changes from step to step.
    for (std::size_t bit = 0; bit < signature.size() * 8; bit += 37) {
      Bytes flipped = signature;
      // Bit 37, for example, is byte 4 with mask 0x20.
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(pub->verify(flipped, message)) << length << " bit " << bit;
    }
  }
}

// A key of small order (here the neutral point) with R the neutral point and
// S = 0 satisfies the plain verification equation for every message. Such a
// key must not verify anything.
TEST(Ed25519, ASmallOrderKeyVerifiesNothing) {
  Bytes neutral(32, 0);
  // A point is encoded as its y coordinate in little-endian order, and the neutral point has y =
  // 1.
  neutral[0] = 1;
  auto pub = Ed25519PublicKey::from_bytes(neutral);
  // The key parses, so the refusal has to come from verify.
  ASSERT_TRUE(pub);
  Bytes signature = neutral;
  // The first 32 bytes are R, and the zeros appended here are S.
  signature.resize(64, 0);
  EXPECT_FALSE(pub->verify(signature, to_bytes("any message")));
  EXPECT_FALSE(pub->verify(signature, {}));
}

TEST(Token, LinkVectorsDecryptAndEncryptWithFixedIv) {
  // This is the 64-byte output of the link key case in the HKDF test.
  Token token(
      hex("fb235f59a59750f8e4e61e422b3f960f2ef14694507ccf7f94fe8e24d7ec85f7a6c4eb82ec2aecf85601d8f6960f73fc9f9687aeff86"
          "c1a5b4b1787ebb45571e"));
  struct Case {
    const char* name;
    Bytes plaintext;
    Bytes iv;
    const char* token;
  } cases[] = {
      {"LRRTT 0.25 s", hex("cb3fd0000000000000"), Bytes(16, 0xaa),
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaf0e862397560527c5b1e7a38dada4c22bdc269f65036b2d04dc56d13aea248bd7554d3fc71ba430"
       "e82b5814220640059"},
      {"link data hello", to_bytes("hello"), Bytes(16, 0x00),
       "000000000000000000000000000000008fe215446ef3b3814592ed44cffce178913dc4e0f124d20138c9f72254eebe282d658880c8873e8"
       "b10a293baafeebe03"},
  };
  for (const Case& c : cases) {
    // The IV is passed in so that the output can be compared byte for byte. It opens the token in
    // clear, one padded block of 16 bytes follows, and a 32-byte MAC ends it, 64 bytes in all.
    EXPECT_EQ(to_hex(token.encrypt_with_iv(c.plaintext, c.iv)), c.token) << c.name;
    EXPECT_EQ(token.decrypt(hex(c.token)), c.plaintext) << c.name;
  }
}

TEST(Token, RejectsTamperingAndShortInput) {
  Token token(random_bytes(64));
  // The text is exactly 48 bytes, so padding adds a whole block: 16 of IV + 64 of ciphertext + 32
  // of MAC make a token of 112 bytes.
  Bytes plaintext = to_bytes("a message longer than one block of sixteen bytes");
  Bytes sealed = token.encrypt(plaintext);
  EXPECT_EQ(sealed.size(), Token::token_size(plaintext.size()));
  EXPECT_EQ(token.decrypt(sealed), plaintext);
  // One position in each part of the token: byte 0 is in the IV, byte 20 in the ciphertext and the
  // last in the MAC. The MAC therefore has to cover the IV too, since a changed IV alone would
  // leave the padding intact here.
  for (std::size_t position : {std::size_t{0}, std::size_t{20}, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[position] ^= 0x01;
    EXPECT_FALSE(token.decrypt(bad).has_value()) << "flipped byte " << position;
  }
  // One byte less than the smallest possible token, 16 + 16 + 32 = 64.
  EXPECT_FALSE(token.decrypt(Bytes(sealed.begin(), sealed.begin() + 63)).has_value());
  EXPECT_FALSE(Token(random_bytes(64)).decrypt(sealed).has_value()) << "another key";

  // A key of 32 bytes works like the 64-byte one above; 48 fits neither form and is refused by the
  // constructor, before any data is handled.
  Token aes128(random_bytes(32));
  EXPECT_EQ(aes128.decrypt(aes128.encrypt(plaintext)), plaintext);
  EXPECT_THROW(Token(Bytes(48, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace meshlark::rns::crypto
