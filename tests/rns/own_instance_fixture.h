// Stacks started for a test, each with its own config directory under a
// temporary root: attached to a shared instance when the config names one
// that answers, else an own instance on the config's interfaces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "rns/bytes.h"
#include "rns/hash.h"
#include "rns/reticulum_stack.h"

namespace meshlark::rns::testing {

class OwnInstanceStack : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("rns-own-" + to_hex(random_hash()));
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // A stack whose config has no reachable shared instance unless the text names one.
  std::shared_ptr<ReticulumStack> start(const std::string& name, const std::string& config_text, bool fallback = true) {
    std::filesystem::path dir = root / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config") << config_text;
    StartOptions options;
    options.config_dir = dir;
    options.log_sink = [](LogLevel, const std::string&) {};
    options.reconnect_min = 0.02;
    options.reconnect_max = 0.1;
    options.own_instance_fallback = fallback;
    options.interface_timings.tcp_reconnect_wait = 0.1;
    return ReticulumStack::start(options);
  }
  static std::string absent_instance() {
    return "[reticulum]\ninstance_name = meshlark-unit-absent-" + to_hex(random_hash()) + "\n";
  }
  static std::string server_config(std::uint16_t port) {
    return absent_instance() + "[interfaces]\n  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n" +
           "    listen_ip = 127.0.0.1\n    listen_port = " + std::to_string(port) + "\n";
  }
  static std::string client_config(std::uint16_t port) {
    return absent_instance() + "[interfaces]\n  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n" +
           "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n";
  }
  std::filesystem::path root;
};

}  // namespace meshlark::rns::testing
