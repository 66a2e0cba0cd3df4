/*
 * Checks AppendQuoted and Writer against exact expected texts: escaping of control bytes,
 * HTML-sensitive characters, U+2028/U+2029 and invalid UTF-8; fixed-notation numbers, including
 * rounding, negative zero and non-finite values; and the same document in compact and indented
 * layouts.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::json {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

TEST(JsonWriterTest, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, NumbersInFixedNotation) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},        {2, "2"},           {-0.0, "0"},         {1e-7, "0"},
      {-2.25, "-2.25"},    {1234.5678912, "1234.567891"},          {0.000001, "0.000001"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Each case uses a fresh Writer, so str() holds that one number alone.
  for (const auto& [v, text] : cases) {
    Writer w;
    w.Number(v);
    EXPECT_EQ(w.str(), text) << v;
  }
  Writer huge;
  huge.Number(std::numeric_limits<double>::max());
  // DBL_MAX written with no fraction has 309 digits, which the buffer in Number must hold.
  EXPECT_EQ(huge.str().size(), 309u);
}

TEST(JsonWriterTest, CompactAndIndented) {
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Member("a", int64_t{1});
    w.Key("empty_obj");
    w.BeginObject();
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    w.String("x");
    w.Bool(false);
    w.Null();
    w.EndArray();
    w.Key("empty_list");
    w.BeginArray();
    w.EndArray();
    // These three calls write nothing at all, not even a comma, so "neg" follows "empty_list"
    // directly.
    w.MemberOmitEmpty("gone", std::string_view());
    w.MemberOmitEmpty("zero", int64_t{0});
    w.MemberOmitEmpty("f", false);
    w.Member("neg", int64_t{INT64_MIN});
    w.EndObject();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.str(),
            R"({"a":1,"empty_obj":{},"list":["x",false,null],"empty_list":[],"neg":-9223372036854775808})");
  // The indented form still keeps empty containers on one line.
  Writer indented(Writer::Style::kIndented);
  build(indented);
  EXPECT_EQ(indented.str(),
            "{\n  \"a\": 1,\n  \"empty_obj\": {},\n  \"list\": [\n    \"x\",\n    false,\n"
            "    null\n  ],\n  \"empty_list\": [],\n  \"neg\": -9223372036854775808\n}");
}

}  // namespace corvane::json
