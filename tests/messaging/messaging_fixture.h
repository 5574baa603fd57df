// A messaging test bed: a private home directory, the process state over it
// with a console captured in memory, the scripted Reticulum stack and, once
// started, the scripted LXMF router of messaging start-up.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/state.h"
#include "support/scripted_lxmf_router.h"
#include "support/scripted_reticulum.h"

namespace meshlark::messaging {

using base::Json;
using mesh::Bytes;

// 16 bytes from 32 hex digits (fails the test on bad text).
Bytes hash_bytes(const std::string& hex);
Bytes bytes_of(std::string_view text);

// An inbound message as a router hands it over, its signature validated.
mesh::InboundMessage inbound_message(const std::string& title, const std::string& content,
                                     const std::string& hash_hex = "00112233445566778899aabbccddeeff",
                                     std::optional<double> timestamp = 1734567890.123456,
                                     const std::string& source_hex = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0");

// The command line of `--verbose` alone.
app::Options verbose_options();

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The state, made on first use with options_ as they are then.
  Context& state();
  // Runs messaging start-up against the scripted stack and router.
  void start();
  testing::ScriptedLXMRouter& router();
  mesh::testing::ScriptedReticulum& reticulum() { return *reticulum_; }
  std::string own_address();

  // The settings file written as `record`.
  void write_settings(const Json& record);
  std::optional<Json> settings_file();
  void write_messages(const Json& records);
  std::optional<Json> messages_file();
  std::string messages_file_text();

  // Records in the store, newest first.
  std::vector<Json> store();
  // What the console got so far (read once the threads writing it are done).
  std::string console() const { return out_.str(); }

  // A peer the stack knows: identity, path and app data (the name) as from
  // an announce of its lxmf.delivery destination.
  void add_peer(const std::string& hex, bool identity_known = true, std::optional<std::string> announced_name = {},
                mesh::testing::PathScript path = mesh::testing::PathScript::known());

  std::filesystem::path home_;
  app::Options options_ = verbose_options();
  std::ostringstream out_;
  std::shared_ptr<mesh::testing::ScriptedReticulum> reticulum_;
  std::unique_ptr<testing::ScriptedMeshProvider> provider_;
  std::unique_ptr<app::State> state_;
};

// Named records for the store tests.
Json record_with_id(const std::string& id, const std::string& direction = "inbound");

}  // namespace meshlark::messaging
