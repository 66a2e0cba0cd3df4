#include "receiver/keys.h"

#include "util/file_util.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsInConstantTime(std::string_view presented, std::string_view key) {
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = presented.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | static_cast<unsigned char>(p ^ static_cast<unsigned char>(key[i]));
  }
  return diff == 0;
}

}  // namespace

Status KeySet::Add(std::string_view key) {
  if (key.empty()) return Fail("an API key is empty");
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    // The key itself stays out of the message.
    if (u <= 0x20 || u == 0x7f) return Fail("an API key contains white space or a control character");
  }
  keys_.emplace_back(key);
  return Ok();
}

Status KeySet::AddFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(Error::Wrap("cannot read keys file: ", content.error()));
  std::string_view rest = *content;
  int line_number = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    if (auto st = Add(line); !st) {
      return Fail(StrPrintf("keys file %s line %d: %s", path.c_str(), line_number,
                            st.error().message().c_str()));
    }
  }
  return Ok();
}

bool KeySet::Accepts(std::string_view presented) const {
  bool accepted = false;
  for (const std::string& key : keys_) {
    accepted |= EqualsInConstantTime(presented, key);
  }
  return accepted && !presented.empty();
}

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  if (authorization[kScheme.size()] != ' ') return {};
  return TrimSpace(authorization.substr(kScheme.size() + 1));
}

}  // namespace corvane::receiver
