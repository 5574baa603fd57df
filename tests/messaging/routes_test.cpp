/*
 * Drives the messaging routes over real HTTP. Each test starts messaging, installs the routes on a
 * server with a port chosen by the system, and sends requests from the test thread while a second
 * thread serves. Checks cover both the reply and its effect on the store, the files and the
 * router, which the handlers share with the test.
 */
#include "messaging/routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "messaging_fixture.h"
#include "web/http_server.h"

namespace meshlark::messaging {
namespace {

class RoutesTest : public MessagingTest {
 protected:
  // Messaging starts before the routes are installed, so the state they receive already has its
  // router and address.
  void SetUp() override {
    MessagingTest::SetUp();
    start();
    SendOptions options;
    // Replaces the wait with nothing, so sending costs the test no real time.
    options.sleep = [](std::chrono::milliseconds) {};
    install_routes(server_.routes(), state(), options);
    // Port 0 lets the system pick a free port, which client() then asks for. Binding happens
    // before the thread starts, so requests have a port to go to.
    ASSERT_TRUE(server_.bind(0));
    thread_ = std::thread([this] { server_.serve(); });
  }
  void TearDown() override {
    // serve() runs until it is stopped, so stop() must come before join(). The base class goes
    // last because the handlers use its state.
    server_.stop();
    thread_.join();
    MessagingTest::TearDown();
  }
  httplib::Client client() {
    httplib::Client client("127.0.0.1", server_.port());
    // Ten seconds at most: a handler that hangs yields an empty result instead of blocking the
    // test.
    client.set_read_timeout(10);
    return client;
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    return client().Post(path.c_str(), body, type.c_str());
  }

  web::HttpServer server_;
  std::thread thread_;
};

TEST_F(RoutesTest, DeleteNeedsAnIdInAJsonBody) {
  // An id must be present and must not be empty, zero or null. The body is read only when its type
  // is JSON, with or without a charset, and each refusal gives the same error. An id that matches
  // no record is still a success.
  const struct {
    const char* name;
    std::string body;
    std::string type;
    int status;
  } cases[] = {
      {"no body", "", "application/json", 400},
      {"not declared as JSON", R"({"id": "a"})", "text/plain", 400},
      {"not valid JSON", R"({"id": )", "application/json", 400},
      {"not an object", R"(["a"])", "application/json", 400},
      {"empty id", R"({"id": ""})", "application/json", 400},
      {"zero id", R"({"id": 0})", "application/json", 400},
      {"null id", R"({"id": null})", "application/json", 400},
      {"an id nobody has", R"({"id": "nobody"})", "application/json", 200},
      {"JSON with a charset", R"({"id": "a"})", "application/json; charset=utf-8", 200},
  };
  // Both records are inserted as unread, which brings the count to 2.
  state().message_store.insert_front(record_with_id("a"), true);
  state().message_store.insert_front(record_with_id("b"), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = post("/messages/delete", c.body, c.type);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(result->body, c.status == 200 ? R"({"ok":true})" : R"({"ok":false,"error":"no id"})");
  }
  ASSERT_EQ(store().size(), 1u) << "only the last request removed one";
  EXPECT_EQ(store()[0]["id"], "b");
  EXPECT_EQ(state().message_store.unread_count(), 2) << "deleting leaves the count alone";
}

TEST_F(RoutesTest, DeletingAnUnknownIdRewritesTheFileWhenPersistenceIsOn) {
  write_settings(Json{{"save_messages", true}});
  state().message_store.insert_front(record_with_id("a"), false);
  // There is no file before the request, so its presence afterwards shows that the handler
  // persisted the store although nothing was removed.
  ASSERT_FALSE(messages_file());
  ASSERT_EQ(post("/messages/delete", R"({"id": "nobody"})")->status, 200);
  ASSERT_TRUE(messages_file());
  EXPECT_EQ(messages_file()->size(), 1u);
}

TEST_F(RoutesTest, DeleteAllReadsNoBodyAndKeepsTheUnreadCount) {
  // Persistence is off, yet the file has to go: deleting everything does not depend on the
  // setting.
  write_settings(Json{{"save_messages", false}});
  write_messages(Json::array({record_with_id("old")}));
  state().message_store.insert_front(record_with_id("a"), true);
  auto result = post("/messages/delete_all", "not json at all", "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"ok":true})");
  EXPECT_EQ(state().message_store.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state().paths.messages_file));
  // The count stays at 1 although the store is now empty.
  EXPECT_EQ(state().message_store.unread_count(), 1);
}

TEST_F(RoutesTest, TheListReplyResetsNothing) {
  auto result = client().Get("/api/messages");
  ASSERT_TRUE(result);
  // Parsing and dumping again removes differences in white space but keeps the order of the keys,
  // so that order is checked too.
  EXPECT_EQ(Json::parse(result->body).dump(),
            R"({"messages":[],"count":0,"unread":0,)"
            R"("sync":{"state":"idle","last_sync":null,"received":null,"error":null}})");

  Json record = record_with_id("a");
  record["timestamp"] = 1734567890.123456;
  state().message_store.insert_front(record, true);
  result = client().Get("/api/messages");
  auto reply = Json::parse(result->body);
  EXPECT_EQ(reply["count"], 1);
  EXPECT_EQ(reply["unread"], 1);
  EXPECT_EQ(reply["messages"][0], record);
  // Searched in the raw body, because a parsed number no longer shows how it was written.
  EXPECT_NE(result->body.find("1734567890.123456"), std::string::npos) << "times in their shortest form";
  EXPECT_EQ(state().message_store.unread_count(), 1);
}

TEST_F(RoutesTest, SendAndSettingsReadTheirBodiesAsJsonOnly) {
  const std::string peer = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  // Makes the recipient known, so the second request below can be sent.
  add_peer(peer);
  const std::string body = R"({"to": ")" + peer + R"(", "content": "hi"})";
  // The body does name a recipient, but as plain text it is not read, so the address counts as
  // missing.
  auto result = post("/messages/send", body, "text/plain");
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(result->body, R"({"ok":false,"error":"Recipient address is required"})");
  result = post("/messages/send", body);
  EXPECT_EQ(result->body, R"({"ok":true})");
  EXPECT_EQ(store().size(), 1u);

  result = post("/messages/settings", R"({"display_name": "Via HTTP"})");
  EXPECT_EQ(result->body, R"({"ok":true})");
  EXPECT_EQ((*settings_file())["display_name"], "Via HTTP");
  result = post("/messages/settings", R"({"propagation_node": "abc"})");
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(Json::parse(result->body)["error"], "Invalid propagation node hash: odd number of hexadecimal digits");

  result = post("/messages/announce", "");
  EXPECT_EQ(result->body, R"({"ok":true})");

  // No propagation node is set yet, as the rejected "abc" above was not taken over, so a sync is
  // refused.
  result = post("/messages/sync", "");
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(Json::parse(result->body)["error"], kNoPropagationNode);
  // Set on the router directly and not through the settings; the sync route accepts it from there.
  router().set_outbound_propagation_node(hash_bytes("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"));
  result = post("/messages/sync", "");
  EXPECT_EQ(result->status, 200);
  // The reply may come before the sync is over, so the test waits for the router before it reads
  // the result.
  router().wait_idle();
  auto listed = Json::parse(client().Get("/api/messages")->body);
  EXPECT_EQ(listed["sync"]["state"], "done");
  // A finished sync that fetched nothing reports 0, whereas the list reply before any sync has
  // null here.
  EXPECT_EQ(listed["sync"]["received"], 0);
}

TEST_F(RoutesTest, TheViewsAnswerWithHtml) {
  state().message_store.insert_front(record_with_id("a"), true);
  auto result = client().Get("/messages");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(result->body.find(own_address()), std::string::npos);
  // Opening the page marks the messages as read, unlike the list reply tested above, which leaves
  // the count alone.
  EXPECT_EQ(state().message_store.unread_count(), 0);

  // The query decodes to "a b&c", and the ampersand is then escaped for the HTML attribute, which
  // gives "a b&amp;c".
  result = client().Get("/messages/compose?to=a%20b%26c");
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find(R"(value="a b&amp;c")"), std::string::npos);
  // Without the parameter the field is still rendered, with an empty value.
  result = client().Get("/messages/compose");
  EXPECT_NE(result->body.find(R"(id="compose-to" type="text" placeholder="paste an LXMF destination hash" value="")"),
            std::string::npos);
}

}  // namespace
}  // namespace meshlark::messaging
