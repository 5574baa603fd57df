/*
 * Tests how configuration text becomes a ReticulumConfig, and how the directory holding the config
 * file is chosen. parse_config works on a string and never fails outright: an unusable value
 * leaves the default in place and adds a warning. read_config takes a directory, such as the one
 * find_config_dir returns, and yields defaults when there is no file there. Tests that touch the
 * disk share the HomeDir fixture, which gives each its own temporary directory.
 */
#include "rns/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rns/bytes.h"
#include "rns/hash.h"

namespace meshlark::rns {
namespace {

TEST(Config, EmptyTextGivesTheReferenceDefaults) {
  ReticulumConfig config = parse_config("");
  EXPECT_TRUE(config.share_instance);
  EXPECT_EQ(config.shared_instance_type, SharedInstanceType::unix_socket);
  EXPECT_EQ(config.instance_name, "default");
  EXPECT_EQ(config.shared_instance_port, 37428);
  EXPECT_EQ(config.instance_control_port, 37429);
  EXPECT_FALSE(config.enable_transport);
  EXPECT_TRUE(config.warnings.empty());
}

TEST(Config, ReadsTheReticulumSectionOnly) {
  // Keys are repeated outside [reticulum] on purpose, and later in the text, so a parser that
  // ignored section headers would overwrite instance_name with not-this-one and the port with 1.
  ReticulumConfig config = parse_config(R"(
# a comment
[reticulum]
  share_instance = Yes
  instance_name = "my instance"   # quoted
  shared_instance_type = TCP
  shared_instance_port = 4242 # inline comment
  instance_control_port = 4243
  enable_transport = on
  use_implicit_proof = False

[logging]
  loglevel = 4
  instance_name = not-this-one

[interfaces]
  [[Default Interface]]
    type = AutoInterface
    shared_instance_port = 1
)");
  // The quotes are dropped and the trailing comment is cut off, while the space inside the quotes
  // stays.
  EXPECT_EQ(config.instance_name, "my instance");
  EXPECT_EQ(config.shared_instance_type, SharedInstanceType::tcp);
  EXPECT_EQ(config.shared_instance_port, 4242);
  EXPECT_EQ(config.instance_control_port, 4243);
  EXPECT_TRUE(config.enable_transport);
  EXPECT_FALSE(config.use_implicit_proof);
  // Unrelated sections and their keys pass without a warning.
  EXPECT_TRUE(config.warnings.empty());
}

TEST(Config, UnusableValuesKeepDefaultsAndWarn) {
  // Each line is wrong in its own way: an unknown word, a port above 65535, digits followed by
  // letters, port zero, an empty name, and a line with no key and value at all.
  struct Case {
    const char* line;
  } cases[] = {{"share_instance = maybe"},
               {"shared_instance_type = carrier-pigeon"},
               {"shared_instance_port = 70000"},
               {"shared_instance_port = 12ab"},
               {"instance_control_port = 0"},
               {"instance_name = "},
               {"no equals sign"}};
  for (const Case& c : cases) {
    ReticulumConfig config = parse_config(std::string("[reticulum]\n") + c.line + "\n");
    // Exactly one, so a bad line is neither dropped silently nor reported twice.
    EXPECT_EQ(config.warnings.size(), 1u) << c.line;
    EXPECT_TRUE(config.share_instance) << c.line;
    EXPECT_EQ(config.shared_instance_type, SharedInstanceType::unix_socket) << c.line;
    EXPECT_EQ(config.shared_instance_port, 37428) << c.line;
    EXPECT_EQ(config.instance_name, "default") << c.line;
  }
}

TEST(Config, StampSettings) {
  ReticulumConfig defaults = parse_config("");
  EXPECT_FALSE(defaults.stamps.enforce_stamps);
  EXPECT_FALSE(defaults.stamps.always_stamp_link_requests);
  EXPECT_DOUBLE_EQ(defaults.stamps.destination_cost, 23.5);
  EXPECT_DOUBLE_EQ(defaults.stamps.link_request_cost, 12.5);
  EXPECT_DOUBLE_EQ(defaults.stamps.link_request_stamp_timeout, 15.0);

  // The keys in the file are shorter than the field names: always_stamp_lrs, lr_cost and
  // lr_stamp_timeout fill the link request fields.
  ReticulumConfig config = parse_config(R"(
[stamps]
  enforce_stamps = yes
  always_stamp_lrs = true
  destination_cost = 11.2
  lr_cost = 14
  lr_stamp_timeout = 2.5
  stamp_destinations = on
  destination_value = 26.5
[reticulum]
  enforce_stamps = no
)");
  EXPECT_TRUE(config.stamps.enforce_stamps) << "a key of another section changes nothing";
  EXPECT_TRUE(config.stamps.always_stamp_link_requests);
  EXPECT_DOUBLE_EQ(config.stamps.destination_cost, 11.2);
  EXPECT_DOUBLE_EQ(config.stamps.link_request_cost, 14);
  EXPECT_DOUBLE_EQ(config.stamps.link_request_stamp_timeout, 2.5);
  EXPECT_TRUE(config.stamps.stamp_destinations);
  EXPECT_DOUBLE_EQ(config.stamps.destination_value, 26.5);
  // Still the result of the empty text, so this checks the default of the switch turned on above.
  EXPECT_FALSE(defaults.stamps.stamp_destinations);
  EXPECT_TRUE(config.warnings.empty());

  struct Case {
    const char* text;
  };
  // The numbers are refused for range as well as for syntax: lr_cost takes 14 but not 41,
  // lr_stamp_timeout takes 2.5 but not 0.01, destination_value takes 26.5 but not 101. stamp_prs
  // draws a warning although its value is a good boolean. Case is spelled out on each element so
  // that the braced list has a type to deduce.
  for (const Case& c : {Case{"[stamps]\nlr_cost = 41"}, Case{"[stamps]\ndestination_cost = -1"},
                        Case{"[stamps]\nlr_stamp_timeout = 0.01"}, Case{"[stamps]\nenforce_stamps = maybe"},
                        Case{"[stamps]\ndestination_cost = 12x"}, Case{"[stamps]\nstamp_prs = yes"},
                        Case{"[stamps]\ndestination_value = 101"}}) {
    ReticulumConfig bad = parse_config(c.text);
    EXPECT_EQ(bad.warnings.size(), 1u) << c.text;
    EXPECT_DOUBLE_EQ(bad.stamps.link_request_cost, 12.5) << c.text;
    EXPECT_DOUBLE_EQ(bad.stamps.destination_cost, 23.5) << c.text;
    EXPECT_FALSE(bad.stamps.enforce_stamps) << c.text;
  }
  // The switches only switch on, as the reference's do.
  EXPECT_TRUE(parse_config("[stamps]\nenforce_stamps = yes\nenforce_stamps = no").stamps.enforce_stamps);
}

TEST(Config, Booleans) {
  for (const char* yes : {"yes", "Yes", "TRUE", "on", "1"}) EXPECT_EQ(parse_bool(yes), true) << yes;
  // parse_bool returns an optional, and an empty one equals neither true nor false, so this proves
  // the words are recognised as false and not merely unknown.
  for (const char* no : {"no", "False", "OFF", "0"}) EXPECT_EQ(parse_bool(no), false) << no;
  EXPECT_FALSE(parse_bool("y").has_value());
}

// GoogleTest makes a new fixture object for each test, so no test sees files another one wrote.
class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs at the same time from sharing, and then deleting, one
    // directory.
    home = std::filesystem::temp_directory_path() / ("rns-home-" + to_hex(random_hash()));
    std::filesystem::create_directories(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::filesystem::path home;
};

TEST_F(HomeDir, SearchOrderAndMissingFile) {
  // The home argument redirects only the lookups below the home directory; the system-wide path
  // cannot be redirected, so the expectations cannot hold on such a machine.
  if (std::filesystem::is_regular_file("/etc/reticulum/config")) {
    GTEST_SKIP() << "/etc/reticulum/config exists on this machine and takes precedence";
  }
  // The default is returned even though it does not exist, so a returned path is no proof of a
  // config file.
  EXPECT_EQ(find_config_dir(home), home / ".reticulum") << "nothing there: the default";
  std::filesystem::create_directories(home / ".config" / "reticulum");
  EXPECT_EQ(find_config_dir(home), home / ".reticulum") << "a directory without a config file does not count";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line looks for it.
  std::ofstream(home / ".config" / "reticulum" / "config") << "[reticulum]\ninstance_name = xdg\n";
  EXPECT_EQ(find_config_dir(home), home / ".config" / "reticulum");

  ReticulumConfig found = read_config(find_config_dir(home));
  EXPECT_TRUE(found.file_found);
  EXPECT_EQ(found.instance_name, "xdg");
  // A directory that does not exist is no error: file_found is how a caller tells defaults from
  // settings that were read.
  ReticulumConfig missing = read_config(home / "nowhere");
  EXPECT_FALSE(missing.file_found);
  EXPECT_EQ(missing.instance_name, "default");
  EXPECT_EQ(missing.config_dir, home / "nowhere");
}

TEST(ConfigInterfaces, ReadsEachSubsectionOfInterfacesInOrder) {
  ReticulumConfig config = parse_config(R"(
[reticulum]
  share_instance = No

[interfaces]
  [[Default Interface]]
    type = AutoInterface
    enabled = Yes
    devices = eth0, "wlan0"   # a list

  [[ Backbone ]]
    type = TCPClientInterface
    interface_enabled = True
    target_host = "backbone.example.org"
    target_port = 4242

  [[Radio]]
    type = RNodeInterface
    enabled = no

[logging]
  [[NotAnInterface]]
    type = UDPInterface
    enabled = yes
)");
  // Three, not four: a subsection counts only inside [interfaces]. The assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(config.interfaces.size(), 3u);
  EXPECT_EQ(config.interfaces[0].name, "Default Interface");
  EXPECT_EQ(config.interfaces[0].type, "AutoInterface");
  EXPECT_TRUE(config.interfaces[0].enabled);
  // The list is split at the comma, then spaces, quotes and the trailing comment are removed. The
  // extra parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(config.interfaces[0].get_list("devices"), (std::vector<std::string>{"eth0", "wlan0"}));
  // An absent key gives an empty list here, whereas get returns an empty optional.
  EXPECT_TRUE(config.interfaces[0].get_list("ignored_devices").empty());
  EXPECT_EQ(config.interfaces[1].name, "Backbone");
  EXPECT_TRUE(config.interfaces[1].enabled);
  EXPECT_EQ(config.interfaces[1].get("target_host"), "backbone.example.org");
  // Interface values stay text; turning them into numbers is left to the reader of the option.
  EXPECT_EQ(config.interfaces[1].get("target_port"), "4242");
  EXPECT_FALSE(config.interfaces[1].get("listen_ip").has_value());
  // A disabled interface is still listed, so code that starts interfaces has to look at this flag.
  EXPECT_FALSE(config.interfaces[2].enabled);
  EXPECT_FALSE(config.share_instance);
  EXPECT_TRUE(config.warnings.empty());
}

TEST(ConfigInterfaces, AnInterfaceIsEnabledOnlyWhenItSaysSo) {
  struct Case {
    const char* lines;
    bool enabled;
    bool warns;
  };
  // Either key is enough to enable, and an earlier "enabled = no" does not win over a later
  // "interface_enabled = yes". An unreadable value warns and leaves the interface off, while an
  // absent one leaves it off silently.
  const Case cases[] = {
      {"enabled = yes", true, false},
      {"interface_enabled = on", true, false},
      {"enabled = no\n interface_enabled = yes", true, false},
      {"enabled = no", false, false},
      {"", false, false},  // as in the reference: absent means not enabled
      {"enabled = perhaps", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    ReticulumConfig config =
        parse_config(std::string("[interfaces]\n [[One]]\n type = UDPInterface\n ") + c.lines + "\n");
    ASSERT_EQ(config.interfaces.size(), 1u);
    EXPECT_EQ(config.interfaces[0].enabled, c.enabled);
    EXPECT_EQ(!config.warnings.empty(), c.warns);
  }
}

TEST(ConfigInterfaces, ASecondInterfaceOfTheSameNameIsIgnoredWithAWarning) {
  ReticulumConfig config =
      parse_config("[interfaces]\n[[Twice]]\ntype = AutoInterface\nenabled = yes\n[[Twice]]\ntype = UDPInterface\n");
  ASSERT_EQ(config.interfaces.size(), 1u);
  // The keys below the second header must be dropped with it; if they fell into the first
  // interface, the type would now be UDPInterface.
  EXPECT_EQ(config.interfaces[0].type, "AutoInterface");
  ASSERT_EQ(config.warnings.size(), 1u);
  EXPECT_NE(config.warnings[0].find("Twice"), std::string::npos);
}

TEST_F(HomeDir, WithoutAConfigFileTheDefaultAutoInterfaceIsEnabledButAFileWithoutInterfacesHasNone) {
  // Only a missing file brings in the built-in interface. Once a file exists its interface list is
  // taken as it stands, even when empty.
  ReticulumConfig missing = read_config(home / "nowhere");
  ASSERT_EQ(missing.interfaces.size(), 1u);
  EXPECT_EQ(missing.interfaces[0].name, "Default Interface");
  EXPECT_EQ(missing.interfaces[0].type, "AutoInterface");
  EXPECT_TRUE(missing.interfaces[0].enabled);

  std::ofstream(home / "config") << "[reticulum]\ninstance_name = bare\n";
  EXPECT_TRUE(read_config(home).interfaces.empty());
}

}  // namespace
}  // namespace meshlark::rns
