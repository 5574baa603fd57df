// LXMF messages as they arrive in packets and resources.
//
// First byte even: the rest is the message bytes. Unpacking takes any bytes;
// what unpacks has hashes of the right size, and its message id is the hash
// of what was signed. First byte odd: a message signed here with
// fuzzer-chosen title, content, fields and stamp, then maybe tampered with;
// its signature checks exactly when nothing it covers changed, and title and
// content come back as sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "lxmf/message.h"
#include "rns/hash.h"
#include "rns/request_codec.h"

using namespace meshlark::lxmf;
namespace rns = meshlark::rns;

namespace {

const rns::IdentityRef& sender() {
  static const rns::IdentityRef identity = rns::Identity::create();
  return identity;
}

void check_unpacked(const UnpackedMessage& message) {
  FUZZ_CHECK(message.destination_hash.size() == 16);
  FUZZ_CHECK(message.source_hash.size() == 16);
  FUZZ_CHECK(message.signature.size() == 64);
  FUZZ_CHECK(message.message_id.size() == 32);
  FUZZ_CHECK(rns::msgpack_map_entries(message.fields).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const Bytes bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    std::string error;
    auto message = unpack_message(bytes, &error);
    if (message) {
      check_unpacked(*message);
      (void)signature_valid(*message, *sender());
    } else {
      FUZZ_CHECK(!error.empty());
    }
    return 0;
  }

  MessageContent content;
  content.timestamp = input.ConsumeFloatingPoint<double>();
  content.title = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  content.content = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 400));
  Bytes fields = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  if (rns::msgpack_map_entries(fields)) content.fields = fields;
  std::optional<Bytes> stamp;
  if (input.ConsumeBool()) stamp = input.ConsumeBytes<std::uint8_t>(32);
  const std::uint16_t flip_at = input.ConsumeIntegral<std::uint16_t>();
  const std::uint8_t flip_mask = input.ConsumeIntegral<std::uint8_t>();

  const Bytes destination(16, 0xd5);
  const Bytes source(16, 0x5e);
  std::optional<ByteView> stamp_view;
  if (stamp) stamp_view = ByteView(*stamp);
  const PackedMessage packed = pack_message(destination, source, *sender(), content, stamp_view);

  auto message = unpack_message(packed.packed);
  FUZZ_CHECK(message.has_value());
  check_unpacked(*message);
  FUZZ_CHECK(message->title == content.title && message->content == content.content);
  FUZZ_CHECK(message->message_id == packed.message_id);
  FUZZ_CHECK(signature_valid(*message, *sender()));
  if (stamp) FUZZ_CHECK(message->stamp == stamp);

  Bytes tampered = packed.packed;
  tampered[flip_at % tampered.size()] ^= flip_mask;
  if (auto changed = unpack_message(tampered)) {
    check_unpacked(*changed);
    // A change the signature does not cover: the stamp, or an encoding of
    // the payload that canonicalises back to the same bytes.
    if (signature_valid(*changed, *sender())) FUZZ_CHECK(changed->message_id == packed.message_id);
  }
  return 0;
}
