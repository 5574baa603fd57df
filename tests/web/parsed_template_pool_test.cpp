#include "web/parsed_template_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace meshlark::web {
namespace {

namespace mustache = kainjow::mustache;

class ParsedTemplatePoolTest : public ::testing::Test {
 protected:
  std::atomic<int> parses{0};
  ParsedTemplatePool pool{[this](const std::string& key) {
                            parses += 1;
                            if (key == "broken") return std::string("{{#open}} never closed");
                            if (key == "with-part") return std::string("{{>part}}");
                            return "<" + key + ">{{name}}</" + key + ">";
                          },
                          [](const std::string& text) { return "[" + text + "]"; }, 2};

  std::string render(const std::string& key, const mustache::data& data) {
    auto lease = pool.acquire(key);
    return lease.get().render(data);
  }
};

TEST_F(ParsedTemplatePoolTest, ReusesTheParsedTemplateAndAppliesTheEscape) {
  EXPECT_EQ(render("p", mustache::data{"name", "a"}), "<p>[a]</p>");
  EXPECT_EQ(render("p", mustache::data{"name", "b"}), "<p>[b]</p>");
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(pool.spare("p"), 1u);
  EXPECT_EQ(render("q", mustache::data{"name", "c"}), "<q>[c]</q>");
  EXPECT_EQ(parses, 2);
}

TEST_F(ParsedTemplatePoolTest, RendersInProgressAtOnceEachHaveTheirOwnAndTheSpareAreCapped) {
  {
    auto first = pool.acquire("p");
    auto second = pool.acquire("p");
    auto third = pool.acquire("p");
    EXPECT_NE(&first.get(), &second.get());
    EXPECT_EQ(parses, 3);
  }
  EXPECT_EQ(pool.spare("p"), 2u);
}

TEST_F(ParsedTemplatePoolTest, ASourceThatDoesNotParseThrowsAndIsNotKept) {
  EXPECT_THROW(pool.acquire("broken"), std::logic_error);
  EXPECT_EQ(pool.spare("broken"), 0u);
}

TEST_F(ParsedTemplatePoolTest, ATemplateLeftInErrorByARenderIsNotReused) {
  // A partial that does not parse leaves the template that rendered it in error.
  const mustache::data bad{"part", mustache::partial([] { return std::string("{{#open}}"); })};
  {
    auto lease = pool.acquire("with-part");
    lease.get().render(bad);
    EXPECT_FALSE(lease.get().is_valid());
  }
  EXPECT_EQ(pool.spare("with-part"), 0u);

  const mustache::data good{"part", mustache::partial([] { return std::string("fine"); })};
  EXPECT_EQ(render("with-part", good), "fine");
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(pool.spare("with-part"), 1u);

  {
    auto lease = pool.acquire("p");
    lease.discard();
  }
  EXPECT_EQ(pool.spare("p"), 0u);
}

// With room to keep one template per thread, eight threads rendering two
// views never parse more than one template per thread and view.
TEST(ParsedTemplatePoolConcurrency, ConcurrentRendersGetTheirOwnDataBack) {
  std::atomic<int> parses{0};
  ParsedTemplatePool pool(
      [&parses](const std::string& key) {
        parses += 1;
        return "<" + key + ">{{name}}</" + key + ">";
      },
      nullptr, 8);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = std::to_string(t) + "." + std::to_string(i);
        const std::string key = i % 2 == 0 ? "p" : "q";
        auto lease = pool.acquire(key);
        if (lease.get().render(mustache::data{"name", name}) != "<" + key + ">" + name + "</" + key + ">") wrong += 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(parses, 16);
  EXPECT_LE(pool.spare("p"), 8u);
}

}  // namespace
}  // namespace meshlark::web
