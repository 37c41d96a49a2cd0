#include "support/json_write.hpp"

#include <gtest/gtest.h>

namespace {

using support::json::Value;

TEST(JsonWrite, PrettyLayout) {
  Value v = Value::object();
  v["b"] = "x";
  v["a"] = Value::array();
  v["o"] = Value::object();
  v["n"] = Value::array({1, Value::object({{"k", 18446744073709551615ull}})});
  EXPECT_EQ(support::json::write_pretty(v),
            "{\n  \"b\": \"x\",\n  \"a\": [],\n  \"o\": {},\n  \"n\": [\n    1,\n    {\n"
            "      \"k\": 18446744073709551615\n    }\n  ]\n}");
}

TEST(JsonWrite, Escaping) {
  Value v = std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9", 13);
  EXPECT_EQ(support::json::write_pretty(v),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
}

}  // namespace
