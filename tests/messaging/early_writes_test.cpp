// Requests the HTTP server answers before messaging start-up has read the
// saved messages: a write of the messages file then must not replace the
// saved messages with the store's few new ones, and start-up must not load
// them a second time.
#include <gtest/gtest.h>

#include <mutex>

#include "messaging/messaging_fixture.h"
#include "messaging/persistence.h"
#include "messaging/routes.h"
#include "messaging/settings_endpoint.h"

namespace meshlark::messaging {
namespace {

class EarlyWrites : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    write_settings(Json{{"save_messages", true}, {"display_name", "Me"}, {"propagation_node", ""}});
    write_messages(Json::array({record_with_id("saved-1"), record_with_id("saved-2")}));
  }
  std::vector<std::string> ids(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.value("id", std::string()));
    return out;
  }
  std::vector<std::string> file_ids() {
    auto file = messages_file();
    if (!file) return {"<no file>"};
    return ids(std::vector<Json>(file->begin(), file->end()));
  }
};

TEST_F(EarlyWrites, SettingsSavedBeforeStartUpKeepTheSavedMessages) {
  std::mutex update_lock;
  ASSERT_TRUE(messages_settings(state(), update_lock, Json{{"save_messages", true}, {"display_name", "New"}}).is_ok());
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"saved-1", "saved-2"}));
  start();
  EXPECT_EQ(ids(store()), (std::vector<std::string>{"saved-1", "saved-2"}));
  EXPECT_NE(console().find("Loaded 2 saved messages"), std::string::npos) << console();
}

TEST_F(EarlyWrites, AMessageStoredBeforeStartUpGoesInFrontOfTheSavedOnes) {
  state().message_store.insert_front(record_with_id("early", "outbound"), false);
  persist_messages(state());
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"early", "saved-1", "saved-2"}));
  start();
  EXPECT_EQ(ids(store()), (std::vector<std::string>{"early", "saved-1", "saved-2"}));
  persist_messages(state());
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"early", "saved-1", "saved-2"}));
}

TEST_F(EarlyWrites, DeletingAllBeforeStartUpLeavesNothingToLoad) {
  ASSERT_TRUE(messages_delete_all(state()).is_ok());
  EXPECT_FALSE(messages_file());
  start();
  EXPECT_TRUE(store().empty());
  EXPECT_FALSE(messages_file());
}

}  // namespace
}  // namespace meshlark::messaging
