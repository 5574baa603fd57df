#include "messaging_fixture.h"

#include <stdlib.h>

#include <fstream>

#include "base/hex.h"
#include "messaging/messaging_startup.h"

namespace meshlark::messaging {

Bytes hash_bytes(const std::string& hex) {
  auto bytes = base::hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

mesh::InboundMessage inbound_message(const std::string& title, const std::string& content, const std::string& hash_hex,
                                     std::optional<double> timestamp, const std::string& source_hex) {
  mesh::InboundMessage message;
  message.source_hash = hash_bytes(source_hex);
  message.title = title;
  message.content = content;
  message.timestamp = timestamp;
  message.hash = hash_hex.empty() ? Bytes{} : hash_bytes(hash_hex);
  message.signature_validated = true;  // from a sender the router knows
  return message;
}

app::Options verbose_options() {
  app::Options options;
  options.verbose = true;
  return options;
}

Json record_with_id(const std::string& id, const std::string& direction) {
  Json record = Json::object();
  record["id"] = id;
  record["direction"] = direction;
  record["state"] = direction == "inbound" ? "delivered" : "sending";
  return record;
}

void MessagingTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-messaging-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  home_ = pattern;
  reticulum_ = std::make_shared<mesh::testing::ScriptedReticulum>();
  provider_ = std::make_unique<testing::ScriptedMeshProvider>(reticulum_);
}

void MessagingTest::TearDown() {
  // The router's threads call into the state: stop them while it is alive.
  if (state_) {
    state_->lxmf_router.store(nullptr);
    state_->local_lxmf_destination.store(nullptr);
  }
  provider_.reset();
  state_.reset();
  reticulum_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

Context& MessagingTest::state() {
  if (!state_) {
    state_ = std::make_unique<app::State>(options_, base::Paths::under(home_, home_ / "program"), out_);
    state_->reticulum.store(reticulum_);
  }
  return state_->messaging;
}

void MessagingTest::start() { start_messaging(state(), *provider_, reticulum_); }

testing::ScriptedLXMRouter& MessagingTest::router() {
  auto router = provider_->router();
  EXPECT_NE(router, nullptr) << "messaging start-up has not run";
  return *router;
}

std::string MessagingTest::own_address() { return base::hexrep(state().local_lxmf_destination.load()->hash()); }

void MessagingTest::write_settings(const Json& record) {
  base::ensure_data_dir(state().paths);
  base::write_json_file(state().paths.settings_file, record);
}

std::optional<Json> MessagingTest::settings_file() { return base::read_json_file(state().paths.settings_file); }

void MessagingTest::write_messages(const Json& records) {
  base::ensure_data_dir(state().paths);
  base::write_json_file(state().paths.messages_file, records);
}

std::optional<Json> MessagingTest::messages_file() { return base::read_json_file(state().paths.messages_file); }

std::string MessagingTest::messages_file_text() {
  std::ifstream in(state().paths.messages_file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Json> MessagingTest::store() { return state().message_store.snapshot(); }

void MessagingTest::add_peer(const std::string& hex, bool identity_known, std::optional<std::string> announced_name,
                             mesh::testing::PathScript path) {
  mesh::testing::ScriptedNode node;
  node.destination_hash = hash_bytes(hex);
  node.app_name = "lxmf";
  node.aspect = "delivery";
  node.path = path;
  node.identity_known = identity_known;
  if (announced_name) node.app_data = bytes_of(*announced_name);
  reticulum_->add_node(std::move(node));
}

}  // namespace meshlark::messaging
