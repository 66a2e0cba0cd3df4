// The agent's one JSON writer. Everything the agent writes or sends goes
// through it, so the output is always valid JSON with the same conventions:
// members in the order the caller writes them, `<` `>` `&` and U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, and either compact form or two
// spaces per level with `"key": value`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {

class Writer {
 public:
  enum class Style { kCompact, kIndented };
  explicit Writer(Style style = Style::kCompact) : indent_(style == Style::kIndented) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  // A fraction in fixed notation, rounded to `max_decimals` places and
  // without trailing zeros; null when it is not finite.
  void Number(double v, int max_decimals = 6);
  void Bool(bool v);
  void Null();

  // Member helpers; the *OmitEmpty forms leave the member out for "", 0, false.
  void Member(std::string_view key, std::string_view v) { Key(key); String(v); }
  void Member(std::string_view key, const char* v) { Key(key); String(v); }
  void Member(std::string_view key, int64_t v) { Key(key); Int(v); }
  void Member(std::string_view key, bool v) { Key(key); Bool(v); }
  void MemberOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) Member(key, v);
  }
  void MemberOmitEmpty(std::string_view key, int64_t v) {
    if (v != 0) Member(key, v);
  }
  void MemberOmitEmpty(std::string_view key, bool v) {
    if (v) Member(key, v);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }
  // Writes into `buffer`, emptied first, keeping its capacity: a caller that
  // writes large texts one after the other hands the last one's buffer back
  // instead of growing a new one each time.
  void Reuse(std::string buffer) {
    out_ = std::move(buffer);
    out_.clear();
  }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  bool indent_;
  // One entry per open container: whether it has no element yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal, quotes included.
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace corvane::json
