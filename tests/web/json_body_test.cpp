#include "web/json_body.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/json_file.h"

namespace meshlark::web {
namespace {

using base::Json;

TEST(JsonBody, TruthValuesOfJson) {
  for (const Json& value : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(truthy(value)) << value.dump();
  for (const Json& value : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({nullptr}), Json{{"a", 0}}})
    EXPECT_TRUE(truthy(value)) << value.dump();
}

TEST(JsonBody, TextFieldsOfARequestBody) {
  const Json body = {{"text", " x "}, {"null", nullptr}, {"zero", 0}, {"number", 5}, {"list", Json::array({1})}};
  EXPECT_EQ(text_field(body, "text"), " x ");
  EXPECT_EQ(text_field(body, "missing"), "");
  EXPECT_EQ(text_field(body, "null"), "");
  EXPECT_EQ(text_field(body, "zero"), "") << "a false value reads as empty text";
  EXPECT_EQ(text_field(body, "number"), std::nullopt);
  EXPECT_EQ(text_field(body, "list"), std::nullopt);
}

}  // namespace
}  // namespace meshlark::web
