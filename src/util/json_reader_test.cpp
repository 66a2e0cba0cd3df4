#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <cctype>

#include "util/json_string_check_avx512.h"

namespace corvane::json {
namespace {

struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::string raw;
  std::vector<std::string> tags;
  bool tags_null = false;
};

Status DecodeRec(std::string_view text, Rec* r) {
  return DecodeObject(text, [&](std::string_view key, Value& v) -> Status {
    if (KeyIs(key, "name")) return v.ReadString(&r->name);
    if (KeyIs(key, "count")) return v.ReadInt(&r->count);
    if (KeyIs(key, "flag")) return v.ReadBool(&r->flag);
    if (KeyIs(key, "raw")) {
      std::string_view raw;
      auto st = v.ReadRaw(&raw);
      r->raw = raw;
      return st;
    }
    if (KeyIs(key, "tags")) {
      r->tags.clear();
      return v.ReadArray(
          [&](Value& e) -> Status {
            std::string s;
            auto st = e.ReadString(&s);
            r->tags.push_back(s);
            return st;
          },
          &r->tags_null);
    }
    return v.Skip();
  });
}

TEST(JsonReaderTest, Conventions) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"NAME":"a","Count":7,"flag":true,"other":{"x":[1,2,{"y":null}]},"name":"b"})", &r));
  EXPECT_EQ(r.name, "b");  // repeated member overrides, case-insensitive
  EXPECT_EQ(r.count, 7);
  EXPECT_TRUE(r.flag);

  Rec n;
  n.name = "keep";
  n.count = 3;
  n.flag = true;
  ASSERT_TRUE(DecodeRec(R"({"name":null,"count":null,"flag":null})", &n));
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.count, 0);
  EXPECT_FALSE(n.flag);

  Rec top;
  EXPECT_TRUE(DecodeRec("null", &top));
  EXPECT_TRUE(DecodeRec("  {}  \r\n", &top));
}

TEST(JsonReaderTest, RejectsWrongTypesAndBadJson) {
  const char* bad[] = {
      R"({"count":1.5})",         R"({"count":1e3})",
      R"({"count":"60"})",        R"({"count":9223372036854775808})",
      R"({"name":5})",            R"({"name":true})",
      R"({"flag":"true"})",       R"({"name":{}})",
      R"({"other":nul})",         R"({"other":"bad \q escape"})",
      R"({"other":01})",          R"({"other":[1,2,]})",
      R"({} x)",                  R"({}{})",
      "",                         "[]",
      R"("text")",                R"({"a":1)",
      "\xef\xbb\xbf{}",           "{\"other\":\"tab\there\"}",
      "{\"other\":\"\xff\"}",     R"({"other":-})",
      R"({"tags":"x"})",          R"({"count":-})",
      // Structural faults inside skipped and captured members, with an
      // extra closing brace after them.
      R"({"other":{"i":"x":1}}})", R"({"raw":{"i":"x":1}}})",
      R"({"other":[{"i":"x":1}]}})", R"({"other":{"i":"x" "y"}}})",
  };
  for (const char* text : bad) {
    Rec r;
    EXPECT_FALSE(DecodeRec(text, &r)) << text;
  }
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"count":-9223372036854775808})", &r));
  EXPECT_EQ(r.count, INT64_MIN);
  ASSERT_TRUE(DecodeRec(R"({"count":-0})", &r));
  EXPECT_EQ(r.count, 0);
}

TEST(JsonReaderTest, StringsUnescapeWithLoneSurrogatesReplaced) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"name":"a\u0026b \ud83d\ude00 \ud83d x \/ \n"})", &r));
  EXPECT_EQ(r.name, "a&b \xf0\x9f\x98\x80 \xef\xbf\xbd x / \n");
  ASSERT_TRUE(DecodeRec(R"({"n\u0061me":"escaped key"})", &r));
  EXPECT_EQ(r.name, "escaped key");
}

TEST(JsonReaderTest, StringFaultsAreFoundAnywhereInLongStrings) {
  // Long string bodies are scanned in blocks; a fault must be found at every
  // place, on both sides of a block's edge, in read and in skipped members.
  for (size_t len : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70, 127, 128, 131}) {
    for (size_t pos = 0; pos < len; ++pos) {
      SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(pos));
      std::string body(len, 'a');
      auto with = [&](std::string_view piece) {
        std::string b = body;
        b.replace(pos, 1, piece);
        return b;
      };
      for (const char* member : {"name", "other"}) {
        auto decode = [&](const std::string& b) {
          Rec r;
          auto st = DecodeRec("{\"" + std::string(member) + "\":\"" + b + "\"}", &r);
          return st ? r.name : std::string("FAILED");
        };
        EXPECT_EQ(decode(with("\t")), "FAILED");
        EXPECT_EQ(decode(with(std::string(1, '\0'))), "FAILED");
        EXPECT_EQ(decode(with("\\q")), "FAILED");
        EXPECT_EQ(decode(with("\\u00g9")), "FAILED");
        EXPECT_EQ(decode(with("\\u00ez")), "FAILED");
        std::string expected = std::string(member) == "name" ? with("\xc3\xa9\n") : "";
        EXPECT_EQ(decode(with("\\u00e9\\n")), expected);
        EXPECT_EQ(decode(with("\x7f\xc3\xa9")), std::string(member) == "name" ? with("\x7f\xc3\xa9") : "");
      }
    }
  }
}

TEST(JsonReaderTest, BackslashRunsAcrossBlockEdges) {
  // A run of backslashes is pairs of escaped backslashes; which of them
  // starts an escape must carry over from one block of the scan to the next.
  for (size_t lead = 0; lead < 4; ++lead) {
    for (size_t run : {62, 63, 64, 65, 127, 128, 129}) {
      SCOPED_TRACE(std::to_string(lead) + "+" + std::to_string(run));
      std::string body = std::string(lead, 'a') + std::string(run, '\\') + "n" + std::string(70, 'b');
      Rec r;
      auto st = DecodeRec("{\"name\":\"" + body + "\"}", &r);
      ASSERT_TRUE(st) << st.error().message();
      std::string want = std::string(lead, 'a') + std::string(run / 2, '\\') + (run % 2 ? "\n" : "n") +
                         std::string(70, 'b');
      EXPECT_EQ(r.name, want);
      std::string bad = std::string(lead, 'a') + std::string(run, '\\') + (run % 2 ? "q" : "\\q");
      EXPECT_FALSE(DecodeRec("{\"other\":\"" + bad + std::string(70, 'b') + "\"}", &r));
    }
  }
}

// The plain rule for a string body, one byte after another.
bool ValidBody(std::string_view b) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < b.size(); ++i) {
    if (static_cast<unsigned char>(b[i]) < 0x20 || b[i] == '"') return false;  // a raw quote ends it
    if (b[i] != '\\') continue;
    if (++i >= b.size()) return false;
    if (std::string_view("\"\\/bfnrt").find(b[i]) != std::string_view::npos) continue;
    if (b[i] != 'u' || i + 4 >= b.size() + 0 || !hex(b[i + 1]) || !hex(b[i + 2]) || !hex(b[i + 3]) ||
        !hex(b[i + 4])) {
      return false;
    }
    i += 4;
  }
  return true;
}

TEST(JsonReaderTest, RandomBodiesAgreeWithThePlainRule) {
  // Bodies dense in backslashes, escape letters and hex digits, of lengths
  // around the scan's block sizes, checked in read and skipped members.
  const char* kGood[] = {"a", "xy", "u", "0F", "\\n", "\\\\", "\\/", "\\u00aF", "\\\\\\\\", "\\\"", "\\u",
                         "\\uABCD", "\\uabcd", "\\b", "\\f", "\\r", "\\t", "9", "\xc3\xa9"};
  const char* kBad[] = {"\\q", "\\u12g4", "\t", "\\", "\\u12", "\\U0000", "\\s", "\\u0G00", "\\a"};
  uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  // Once with the AVX-512 check (where the processor has it), once with the
  // AVX2 one.
  for (bool avx512 : {true, false}) {
    internal::SetAvx512StringCheckForTesting(avx512);
    int valid = 0;
    for (int round = 0; round < 20000; ++round) {
      size_t tokens = next() % 80;
      // Every third body starts with a plain run, so that the first escape
      // also falls in a later block.
      std::string body(round % 3 == 0 ? next() % 150 : 0, 'p');
      for (size_t k = 0; k < tokens; ++k) {
        body += next() % 64 == 0 ? kBad[next() % std::size(kBad)] : kGood[next() % std::size(kGood)];
      }
      bool want = ValidBody(body);
      valid += want;
      Rec r;
      EXPECT_EQ(DecodeRec("{\"name\":\"" + body + "\"}", &r).has_value(), want) << body;
      EXPECT_EQ(DecodeRec("{\"other\":\"" + body + "\"}", &r).has_value(), want) << body;
    }
    EXPECT_GT(valid, 1000);  // both outcomes are well represented
    EXPECT_LT(valid, 19000);
  }
  internal::SetAvx512StringCheckForTesting(true);
}

TEST(JsonReaderTest, RawCapturedExactly) {
  struct Case {
    const char* text;
    const char* raw;
  } cases[] = {
      {R"({"raw":"ok"})", R"("ok")"},
      {R"({"raw" : "a\"b"  , "x":1})", R"("a\"b")"},
      {R"({"raw":[ 1, {"a" : 2} ] })", R"([ 1, {"a" : 2} ])"},
      {R"({"raw":{"k":[]}  ,"x":1})", R"({"k":[]})"},
      {R"({"raw":null})", "null"},
      {R"({"raw":-12.5e3})", "-12.5e3"},
      {"{\"raw\":{\"k\":1}\n}", R"({"k":1})"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(DecodeRec(c.text, &r)) << c.text;
    EXPECT_EQ(r.raw, c.raw) << c.text;
  }
  Rec r;
  EXPECT_FALSE(DecodeRec(R"({"raw":[tru]})", &r));
}

// `levels` nested containers, alternating arrays and objects.
std::string Nested(int64_t levels) {
  std::string out;
  for (int64_t i = 0; i < levels; ++i) out += i % 2 == 0 ? "[" : "{\"k\":";
  out += "1";
  for (int64_t i = levels - 1; i >= 0; --i) out += i % 2 == 0 ? "]" : "}";
  return out;
}

// Nesting is limited the same way whether the value is skipped, captured
// raw or read with the wrong type, and no depth can overflow the stack.
TEST(JsonReaderTest, NestingDeeperThanTheLimitIsInvalid) {
  // The top-level object is level 1, so the member holds kMaxDepth - 1.
  const std::string at_limit = Nested(kMaxDepth - 1);
  const std::string over = Nested(kMaxDepth);
  const std::string very_deep = Nested(100000);
  for (const char* member : {"other", "raw", "name"}) {
    Rec r;
    EXPECT_TRUE(DecodeRec("{\"" + std::string(member) + "\":" + at_limit + "}", &r).has_value() ||
                std::string(member) == "name")
        << member;
    for (const std::string* deep : {&over, &very_deep}) {
      auto st = DecodeRec("{\"" + std::string(member) + "\":" + *deep + "}", &r);
      ASSERT_FALSE(st) << member;
      EXPECT_NE(st.error().message().find("nested deeper than 10000 levels"), std::string::npos)
          << st.error().message();
    }
  }
  // An unclosed deep prefix is just as harmless.
  Rec r;
  EXPECT_FALSE(DecodeRec("{\"other\":" + std::string(200000, '['), &r));
}

TEST(JsonReaderTest, ArraysAndNull) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"tags":["a","b"]})", &r));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(DecodeRec(R"({"tags":null})", &r));
  EXPECT_TRUE(r.tags_null);
  EXPECT_TRUE(r.tags.empty());
}

}  // namespace
}  // namespace corvane::json

namespace corvane::json {
namespace {

// Both kernels must accept and reject the same documents and read the same
// values: the portable one runs wherever AVX2 is missing.
TEST(JsonReaderTest, KernelsAgree) {
  const char* docs[] = {
      R"({"name":"a\u0026b \ud83d\ude00 \ud83d","count":-12,"flag":true,"raw":[1,{"a":"x\"y"}]})",
      R"({"name":"plain","count":9223372036854775807,"other":{"deep":[[[[null]]]]}})",
      R"({"count":1.5})", R"({"name":5})", R"({"other":nul})", R"({"other":"bad \q"})",
      R"({"other":01})", R"({"other":[1,2,]})", R"({} x)", R"({"m":{"i":"x":1}}})",
      R"({"a":[1 2]})", "", "null", "[]", "{\"s\":\"\x01\"}", "{\"s\":\"\xff\"}",
      R"({"raw":"a string that is longer than sixty-four bytes, with \\ escapes \n and \t in it..."})",
  };
  Decoder best(false), portable(true);
  for (const char* doc : docs) {
    auto run = [&](Decoder& d, std::string* out) {
      std::string padded(doc);
      size_t len = padded.size();
      padded.append(Decoder::kPadding, ' ');
      Rec r;
      auto st = d.DecodeObject(padded.data(), len, [&](std::string_view key, Value& v) -> Status {
        if (KeyIs(key, "name")) return v.ReadString(&r.name);
        if (KeyIs(key, "count")) return v.ReadInt(&r.count);
        if (KeyIs(key, "flag")) return v.ReadBool(&r.flag);
        if (KeyIs(key, "raw")) {
          std::string_view raw;
          auto s = v.ReadRaw(&raw);
          r.raw = raw;
          return s;
        }
        return v.Skip();
      });
      *out = st ? r.name + "|" + std::to_string(r.count) + "|" + r.raw : "error";
    };
    std::string a, b;
    run(best, &a);
    run(portable, &b);
    EXPECT_EQ(a, b) << doc;
  }
}

}  // namespace
}  // namespace corvane::json
