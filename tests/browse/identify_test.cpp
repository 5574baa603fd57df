// Identifying to a node: the per-node choice, its file, the identity revealed
// on the link before the request, and the page view's notice when a node
// refuses a page.
#include <fstream>

#include "browse/identify_choices.h"
#include "support/page_routes_fixture.h"

namespace meshlark::browse {
namespace {

using mesh::ResponseValue;

TEST(NotAllowedPageTest, RecognisesTheNodesRefusal) {
  // The heading must open the page: blank lines and spaces before it are tolerated, but the words
  // without ">" or below another heading do not count.
  const struct {
    const char* text;
    bool refusal;
  } cases[] = {
      {">Request Not Allowed\n\nYou are not authorised to carry out the request.\n", true},
      {"\n  >Request Not Allowed", true},
      {"Request Not Allowed", false},
      {">Welcome\n>Request Not Allowed", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_not_allowed_page(c.text), c.refusal) << c.text;
}

// Gives each test a new directory of its own, so the choices file is absent until the test or the
// code under test writes it.
class IdentifyChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-identify-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real path
    // afterwards. The fatal check keeps dir_ from taking a name that was never created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / "identify.json"; }

  std::filesystem::path dir_;
};

TEST_F(IdentifyChoicesTest, ChoicesAreKeptPerNodeAcrossRuns) {
  {
    // The block destroys this object before next_run is built, so what next_run knows can only
    // have come from the file.
    IdentifyChoices choices(file(), nullptr);
    EXPECT_FALSE(choices.identifies_to(kHash));
    // Set with the upper-case hash and read with the lower-case one, here and the other way round
    // below: the case of the hex digits does not matter.
    choices.set(kUpperHash, true);
    choices.set("ffffffffffffffffffffffffffffffff", true);
    // Turning a node on and then off must read as off in the next run too.
    choices.set("ffffffffffffffffffffffffffffffff", false);
    EXPECT_TRUE(choices.identifies_to(kHash));
  }
  IdentifyChoices next_run(file(), nullptr);
  EXPECT_TRUE(next_run.identifies_to(kUpperHash));
  EXPECT_FALSE(next_run.identifies_to("ffffffffffffffffffffffffffffffff"));
  // The mask leaves just the nine read, write and execute bits, which must equal 0600: the owner
  // alone may read or write the file.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(IdentifyChoicesTest, ACorruptFileIsSetAsideNotOverwritten) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // choices are loaded.
  std::ofstream(file()) << "{ not json";
  std::ostringstream out;
  base::Console console(out, false);
  IdentifyChoices choices(file(), &console);
  EXPECT_FALSE(choices.identifies_to(kHash));
  // Saving a choice is what could overwrite the unreadable file, so the copies set aside are
  // counted after it.
  choices.set(kHash, true);
  int set_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("identify.json.corrupt-")) ++set_aside;
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_TRUE(contains(out.str(), "identify.json")) << out.str();
}

// Adds two helpers to the page routes fixture: one posts a choice over HTTP to the running server,
// the other creates an identity and stores it in the shared state. The test keeps the same pointer
// in identity_, to compare its hash with what the scripted stack recorded.
class IdentifyRoutesTest : public PageRoutesTest {
 protected:
  httplib::Result post_choice(const std::string& json) {
    httplib::Client client("127.0.0.1", server_.port());
    // Bounds the wait to 20 seconds, so a route that never answers gives an empty result and fails
    // the test instead of hanging it.
    client.set_read_timeout(20);
    return client.Post("/identify", json, "application/json");
  }
  void publish_identity() {
    identity_ = stack_->create_identity();
    state_->lxmf_identity.store(identity_);
  }
  mesh::IdentityPtr identity_;
};

TEST_F(IdentifyRoutesTest, BadChoicesAreRefused) {
  // In turn: a hash that is too short, one with non-hex digits, no hash, no identify, and an
  // identify that is a string rather than a boolean.
  const char* bodies[] = {
      R"({"hash": "0123", "identify": true})",
      R"({"hash": "zz23456789abcdef0123456789abcdef", "identify": true})",
      R"({"identify": true})",
      R"({"hash": "0123456789abcdef0123456789abcdef"})",
      R"({"hash": "0123456789abcdef0123456789abcdef", "identify": "yes"})",
  };
  for (const char* body : bodies) {
    auto result = post_choice(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << body;
  }
  // A refused choice must not create the file, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".meshlark" / "identify.json"));
}

TEST_F(IdentifyRoutesTest, TheChosenNodeSeesTheIdentityBeforeTheRequestOthersDoNot) {
  make_ready();
  publish_identity();
  serve_page("A page");
  const std::string page = std::string("/page/") + kHash + "/index.mu";

  auto anonymous = get(page);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(contains(anonymous->body, "id=\"identify-node\""));
  // The match runs from the id to the word checked, so it fails only if this node's own box is
  // ticked.
  EXPECT_FALSE(contains(anonymous->body, "id=\"identify-node\" data-node=\"" + std::string(kHash) +
                                             "\" onchange=\"toggleIdentify(this)\" checked"));

  // The choice is posted with the upper-case hash while the page is fetched with the lower-case
  // one, so the route has to treat both as one node.
  auto chosen = post_choice(std::string(R"({"hash": ")") + kUpperHash + R"(", "identify": true})");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->status, 200);
  EXPECT_EQ(nlohmann::json::parse(chosen->body), nlohmann::json::parse(R"({"ok": true, "identify": true})"));

  auto identified = get(page);
  ASSERT_TRUE(identified);
  EXPECT_TRUE(contains(identified->body, "onchange=\"toggleIdentify(this)\" checked"));
  auto requests = stack_->requests();
  // Fatal, because the two lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].identified_as.empty());
  EXPECT_EQ(requests[1].identified_as, identity_->hash());

  ASSERT_TRUE(post_choice(std::string(R"({"hash": ")") + kHash + R"(", "identify": false})"));
  ASSERT_TRUE(get(page));
  // Taking the choice back applies to the very next request, the third. at() throws if that
  // request was never made, where plain indexing would be undefined.
  EXPECT_TRUE(stack_->requests().at(2).identified_as.empty());
}

TEST_F(IdentifyRoutesTest, ARefusedPageSaysWhatToDo) {
  make_ready();
  publish_identity();
  serve_page(">Request Not Allowed\n\nYou are not authorised to carry out the request.\n");
  const std::string page = std::string("/page/") + kHash + "/secret.mu";
  // The stack deals in raw hash bytes, but the page shows the identity in hex, so it is converted
  // for the searches below.
  const std::string identity_hash = base::hexrep(identity_->hash());

  auto anonymous = get(page);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(contains(anonymous->body, "id=\"not-allowed\"")) << anonymous->body;
  EXPECT_TRUE(contains(anonymous->body, "Tick &ldquo;Identify to this node&rdquo;"));
  EXPECT_TRUE(contains(anonymous->body, identity_hash));

  ASSERT_TRUE(post_choice(std::string(R"({"hash": ")") + kHash + R"(", "identify": true})"));
  // The node's answer is the same refusal as before; only the advice changes, since telling the
  // user to tick the box would no longer help.
  auto identified = get(page);
  ASSERT_TRUE(identified);
  EXPECT_TRUE(contains(identified->body, "although Meshlark identified to it as " + identity_hash));
}

// A node keeps the identity for the life of a link, so a kept link that
// identified never carries an anonymous request, nor the reverse.
TEST_F(IdentifyRoutesTest, KeptLinksAreNotSharedAcrossTheChoice) {
  make_ready();
  publish_identity();
  ScriptedNode node;
  node.destination_hash = *base::hex_decode(kHash);
  node.link = LinkScript::serving({ResponseValue::Kind::bytes, "tick"});
  stack_->add_node(node);
  // Both the node and the path stay the same in every call, so the choice is the only thing that
  // can make a call need another link. An ASSERT in here leaves the lambda, not the test.
  auto partial = [&] {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(20);
    auto result =
        client.Post((std::string("/partial/") + kHash + "/page/clock.mu").c_str(), httplib::Params{{"data", "{}"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
  };
  partial();
  partial();
  EXPECT_EQ(stack_->links_opened(), 1);
  ASSERT_TRUE(post_choice(std::string(R"({"hash": ")") + kHash + R"(", "identify": true})"));
  partial();
  partial();
  // The first two calls share one link and the two after the choice share a second, so four
  // requests open two links.
  EXPECT_EQ(stack_->links_opened(), 2);
  EXPECT_EQ(stack_->identifications(), 1) << "once for the kept link, not before every request";
  const auto requests = stack_->requests();
  ASSERT_EQ(requests.size(), 4u);
  // Requests 0 and 1 went over the anonymous link; 2 and 3 went over the identified one, and both
  // count as identified although the identity was sent once.
  EXPECT_TRUE(requests[1].identified_as.empty());
  EXPECT_EQ(requests[2].identified_as, identity_->hash());
  EXPECT_EQ(requests[3].identified_as, identity_->hash());
}

TEST_F(IdentifyRoutesTest, AnOrdinaryPageHasNoNotice) {
  make_ready();
  serve_page("Welcome");
  // The address stops at the hash, with no page path after it.
  auto result = get(std::string("/page/") + kHash);
  ASSERT_TRUE(result);
  EXPECT_FALSE(contains(result->body, "id=\"not-allowed\""));
}

}  // namespace
}  // namespace meshlark::browse
