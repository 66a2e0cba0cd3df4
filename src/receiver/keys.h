// The API keys that the receiver accepts. A key is a secret: it is compared
// in constant time and never printed, not even in part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::receiver {

class KeySet {
 public:
  // Fails on an empty key or one with white space or control characters,
  // which could not travel in an Authorization header.
  [[nodiscard]] Status Add(std::string_view key);

  // Adds every key of a keys file: one key per line, surrounding white
  // space ignored, blank lines and lines starting with "#" skipped.
  [[nodiscard]] Status AddFile(const std::string& path);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }

  // Whether `presented` is one of the keys. Every key is compared, each over
  // its full length, whatever the presented text looks like, so the time
  // taken tells nothing about how close a guess came.
  bool Accepts(std::string_view presented) const;

 private:
  std::vector<std::string> keys_;
};

// The key of an "Authorization: Bearer <key>" header value, or "" when the
// value is not of that form.
std::string_view BearerToken(std::string_view authorization);

}  // namespace corvane::receiver
