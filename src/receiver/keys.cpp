/*
 * Validates API keys and their labels, loads them from a keys file, and matches a presented bearer
 * token against them. Add checks each key and label and stores the key with an id taken from its
 * SHA-256 digest. AddFile parses one key per line and passes each to Add. Find compares the token
 * with every stored key without stopping early, and BearerToken pulls that token out of an
 * Authorization value.
 */
#include "receiver/keys.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>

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

// The loop runs over the key's length whatever the presented length, and reads 0 past the end of
// presented. A length mismatch is set in diff before the loop, so a prefix of the key never
// matches.
bool EqualsInConstantTime(std::string_view presented, std::string_view key) {
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = presented.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | static_cast<unsigned char>(p ^ static_cast<unsigned char>(key[i]));
  }
  return diff == 0;
}

// A keys file that others can read hands out every key in it.
Status CheckPrivate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::FromErrno(errno, "cannot read keys file " + path));
  }
  // Any group or other permission bit fails, not only read bits: mode 0640 gives 0640 & 077 = 040,
  // which is refused.
  if ((st.st_mode & 077) != 0) {
    return Fail(StrPrintf(
        "keys file %s has mode %04o: group or others may read it; make it private "
        "(chmod 600 %s) or pass --allow-insecure-keys-file",
        path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str()));
  }
  return Ok();
}

}  // namespace

std::string KeyOwner::Name() const { return label.empty() ? "key " + id : label; }

std::string KeyId(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string id;
  // Eight digest bytes at two hex digits each give a 16-character id, which Name uses when the
  // label is empty.
  for (int i = 0; i < 8; ++i) id += StrPrintf("%02x", digest[i]);
  return id;
}

Status KeySet::Add(std::string_view key, std::string_view label) {
  if (key.empty()) return Fail("an API key is empty");
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    // The key itself stays out of the messages.
    if (u <= 0x20 || u == 0x7f) return Fail("an API key contains white space or a control character");
  }
  if (key.size() < kMinKeyLength) {
    return Fail(StrPrintf("an API key is %zu characters long; keys need at least %zu",
                          key.size(), kMinKeyLength));
  }
  for (char c : label) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("a key's label contains a control character");
  }
  if (label.size() > kMaxLabelBytes) {
    return Fail(StrPrintf("a key's label is longer than %zu bytes", kMaxLabelBytes));
  }
  if (Accepts(key)) return Fail("an API key is given twice");
  keys_.push_back({std::string(key), {KeyId(key), std::string(label)}});
  return Ok();
}

Status KeySet::AddFile(const std::string& path, bool allow_insecure) {
  if (!allow_insecure) {
    if (auto st = CheckPrivate(path); !st) return st;
  }
  auto content = ReadFile(path);
  if (!content) return Fail(Error::Wrap("cannot read keys file: ", content.error()));
  std::string_view rest = *content;
  int line_number = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Trimming drops CRLF endings and indentation. The key is the first run of non-space
    // characters, and the trimmed rest is its label: "k…k   ci runner" gives the label "ci
    // runner".
    std::string_view line = TrimSpace(rest.substr(0, nl));
    // A last line without a newline still counts, because npos leaves rest empty after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    size_t end = 0;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    std::string_view key = line.substr(0, end);
    std::string_view label = TrimSpace(line.substr(end));
    if (auto st = Add(key, label); !st) {
      return Fail(StrPrintf("keys file %s line %d: %s", path.c_str(), line_number,
                            st.error().message().c_str()));
    }
  }
  return Ok();
}

std::optional<KeyOwner> KeySet::Find(std::string_view presented) const {
  const Entry* found = nullptr;
  // Every entry is compared even after a match, so the time taken does not depend on which entry
  // matched. If several match, the last one wins.
  for (const Entry& e : keys_) {
    if (EqualsInConstantTime(presented, e.key)) found = &e;
  }
  // An empty token is refused here as well, even though Add never stores an empty key.
  if (found == nullptr || presented.empty()) return std::nullopt;
  return found->owner;
}

bool KeySet::SharesKeyWith(const KeySet& other) const {
  for (const Entry& e : keys_) {
    if (other.Accepts(e.key)) return true;
  }
  return false;
}

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // The value must be longer than the six-letter scheme, which is matched ignoring case, then one
  // space. "Bearer  tok" still yields "tok" because the rest is trimmed, while "Bearer" alone or
  // "Basic tok" yields an empty view.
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
