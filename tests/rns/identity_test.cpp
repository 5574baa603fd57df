#include "rns/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "rns/hash.h"
#include "vectors_fixture.h"

namespace meshlark::rns {
namespace {

using testing::FIXED_IDENTITIES;
using testing::hex;

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("rns-identity-" + to_hex(random_hash()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Identity, FixedKeysGiveTheReferenceHashes) {
  for (const auto& fixed : FIXED_IDENTITIES) {
    IdentityRef identity = Identity::from_private_key(hex(fixed.private_key));
    ASSERT_TRUE(identity) << fixed.hash;
    EXPECT_EQ(identity->hexhash(), fixed.hash);
    EXPECT_EQ(identity->private_key(), hex(fixed.private_key));
    EXPECT_EQ(Identity::from_public_key(identity->public_key())->hash(), identity->hash());
  }
  EXPECT_EQ(to_hex(Identity::from_private_key(hex(FIXED_IDENTITIES[0].private_key))->public_key()),
            testing::ID0_PUBLIC_KEY);
  EXPECT_EQ(to_hex(Identity::from_private_key(hex(FIXED_IDENTITIES[1].private_key))->public_key()),
            "a6ad9609176a4c5012ae056539065be584d5dc92e78ee151dd64654ccf0cd63596103b09e36c0fb83596fb2a6139075d6510236e6a"
            "86129cfc1fd403f74c5b11");
}

TEST(Identity, RejectsKeysOfTheWrongSize) {
  EXPECT_FALSE(Identity::from_private_key(Bytes(63, 1)));
  EXPECT_FALSE(Identity::from_private_key(Bytes(65, 1)));
  EXPECT_FALSE(Identity::from_public_key(Bytes(32, 1)));
}

TEST(Identity, DecryptsTheReferenceCiphertext) {
  IdentityRef id0 = Identity::from_private_key(hex(FIXED_IDENTITIES[0].private_key));
  Bytes ciphertext =
      hex("e37705f9b432d3711acf028678b0b9d37fdf7e00a3b47c95251aad61447df2620b5b9978783c3d9f2fb762e68c8b57c554928fb70dd7"
          "9c1033ce5865f91761aad3e992790f63456092cb69b7b045f539147f7ba10d480e300f193576ae2d75a7884809b76bd17e05a7353833"
          "05c0aa5621395bbf51e8cc66c1c536f339f2bea600f08f8f9a76564b2522cd904b6c2b6e553ec3d4df718ae70434c734297b31353933"
          "8d184d2c64a9c4ddbc9b9a4947d0b45f5a274f65ae9f6bb203562fd5cede6abd3c615b699156e08fa33b841647a0");
  Bytes plaintext =
      hex("71884a271ead43558fcf1e331c5aebcd43498f16da16f8056b0893ce6b15d521eaa4f31639cd34da1b57995944076c4f14f300f2d261"
          "2111d21a3429a9966ac1da68545c00c7887d8b26f6c1ab9defa020b9519849ca41b7904199882802b6542771df85144a79890289d3c0"
          "2daef6c26652c5ce9de231a2");
  EXPECT_EQ(id0->decrypt(ciphertext), plaintext);
  Bytes tampered = ciphertext;
  tampered[100] ^= 1;
  EXPECT_FALSE(id0->decrypt(tampered).has_value());
  IdentityRef id1 = Identity::from_private_key(hex(FIXED_IDENTITIES[1].private_key));
  EXPECT_FALSE(id1->decrypt(ciphertext).has_value()) << "another identity";
  EXPECT_FALSE(id0->decrypt(Bytes(32, 1)).has_value()) << "no token after the ephemeral key";
}

TEST(Identity, EncryptRoundTripsWithAndWithoutRatchets) {
  IdentityRef owner = Identity::create();
  IdentityRef sender_view = Identity::from_public_key(owner->public_key());
  Bytes message = to_bytes("to the owner");

  EXPECT_EQ(owner->decrypt(sender_view->encrypt(message)), message);

  auto old_ratchet = crypto::X25519PrivateKey::generate();
  auto new_ratchet = crypto::X25519PrivateKey::generate();
  std::vector<Bytes> ratchets = {new_ratchet.private_bytes(), old_ratchet.private_bytes()};
  Bytes to_old = sender_view->encrypt(message, ByteView(old_ratchet.public_key().bytes()));
  EXPECT_EQ(owner->decrypt(to_old, ratchets), message) << "any retained ratchet works";
  EXPECT_EQ(owner->decrypt(to_old, {}, false), std::nullopt) << "ratchet ciphertext needs the ratchet";

  Bytes to_identity = sender_view->encrypt(message);
  EXPECT_EQ(owner->decrypt(to_identity, ratchets, false), message) << "falls back to the identity key";
  EXPECT_EQ(owner->decrypt(to_identity, ratchets, true), std::nullopt) << "enforced ratchets refuse it";
  EXPECT_THROW(sender_view->decrypt(to_identity), std::logic_error);
}

TEST(Identity, SignsAndVerifies) {
  IdentityRef identity = Identity::create();
  Bytes signature = identity->sign(to_bytes("message"));
  IdentityRef public_only = Identity::from_public_key(identity->public_key());
  EXPECT_TRUE(public_only->verify(signature, to_bytes("message")));
  EXPECT_FALSE(public_only->verify(signature, to_bytes("massage")));
  EXPECT_FALSE(public_only->has_private_key());
  EXPECT_THROW(public_only->sign(to_bytes("x")), std::logic_error);
}

TEST(IdentityFile, IsTheRawPrivateKeyOwnerOnly) {
  TempDir dir;
  auto path = dir.path() / "identity";
  IdentityRef identity = Identity::from_private_key(hex(FIXED_IDENTITIES[2].private_key));
  identity->to_file(path);

  std::ifstream in(path, std::ios::binary);
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, hex(FIXED_IDENTITIES[2].private_key));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(Identity::from_file(path)->hexhash(), FIXED_IDENTITIES[2].hash);
  EXPECT_THROW(Identity::from_public_key(identity->public_key())->to_file(dir.path() / "public"), std::runtime_error);
}

TEST(IdentityFile, UnusableFilesThrow) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes content;
  } cases[] = {
      {"empty", {}},
      {"short", Bytes(63, 7)},
      {"trailing byte", Bytes(65, 7)},
  };
  for (const Case& c : cases) {
    auto path = dir.path() / c.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.content.data()), static_cast<std::streamsize>(c.content.size()));
    EXPECT_THROW(Identity::from_file(path), std::runtime_error) << c.name;
  }
  EXPECT_THROW(Identity::from_file(dir.path() / "missing"), std::runtime_error);
}

TEST(Ratchet, IdIsTruncatedSha256) {
  EXPECT_EQ(to_hex(ratchet_id(hex("8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f"))),
            "eedd883da0a9451593dc");
}

}  // namespace
}  // namespace meshlark::rns
