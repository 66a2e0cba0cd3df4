// The API keys that the receiver accepts, each with the label of whom it
// belongs to (a person or a team). A key is a secret: it is compared in
// constant time and never printed, not even in part. What the receiver keeps
// and shows instead is the key's id, a short one-way hash of it, and its
// label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::receiver {

// Shorter keys could be guessed by anyone who can reach the port.
inline constexpr size_t kMinKeyLength = 16;
inline constexpr size_t kMaxLabelBytes = 200;

// Who a presented key belongs to.
struct KeyOwner {
  std::string id;     // 16 hex digits of the key's SHA-256; stable, not secret
  std::string label;  // from the keys file; "" when it gave none
  // The label, or "key <id>" when there is none, for reports and logs.
  std::string Name() const;
};

class KeySet {
 public:
  // Fails on a key shorter than kMinKeyLength, one with white space or
  // control characters (which could not travel in an Authorization header),
  // a label with control characters or over kMaxLabelBytes, and a key given
  // twice.
  [[nodiscard]] Status Add(std::string_view key, std::string_view label = {});

  // Adds every key of a keys file. Each line holds a key, optionally
  // followed by white space and its label ("KEY<TAB>alice@example.com");
  // surrounding white space is ignored, blank lines and lines starting with
  // "#" are skipped. A file that its group or others may read or write is
  // refused unless `allow_insecure` is set.
  [[nodiscard]] Status AddFile(const std::string& path, bool allow_insecure = false);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }

  // The owner of `presented` when it is one of the keys. Every key is
  // compared, each over its full length, whatever the presented text looks
  // like, so the time taken tells nothing about how close a guess came.
  std::optional<KeyOwner> Find(std::string_view presented) const;
  bool Accepts(std::string_view presented) const { return Find(presented).has_value(); }

  // Whether a key of this set is also one of `other`'s, which the receiver
  // refuses between agents' keys and viewers' keys.
  bool SharesKeyWith(const KeySet& other) const;

 private:
  struct Entry {
    std::string key;
    KeyOwner owner;
  };
  std::vector<Entry> keys_;
};

// The key id of `key` (see KeyOwner::id).
std::string KeyId(std::string_view key);

// The key of an "Authorization: Bearer <key>" header value, or "" when the
// value is not of that form.
std::string_view BearerToken(std::string_view authorization);

}  // namespace corvane::receiver
