/*
 * Parses command options with one loop shared by parseFlags and parseEnrollFlags, which differ
 * only in whether --key-file is recognized. Options are read left to right into a flags value
 * seeded with the default endpoint, and a repeated option overwrites the earlier one. The first
 * word that cannot be accepted stops parsing with an error, and what was already set is kept.
 * Numeric and duration values go through ReadLimit and ReadDuration.
 */
#include "cli/flags.h"

#include <cctype>

#include "config/config.h"
#include "util/quote.h"

namespace corvane::cli {

namespace {

// Reads a decimal integer after optional blanks and sign, ignoring what
// follows the digits. Returns nothing when no digit comes or it overflows.
std::optional<int64_t> ReadLimit(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  uint64_t magnitude = 0;
  // A negative number may reach 2^63 in magnitude, one more than a positive one, so INT64_MIN is
  // accepted.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests magnitude*10 + d <= limit without overflowing: with limit 2^63-1 and magnitude
    // 922337203685477580, d=7 passes but d=8 returns nothing.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  // 0 - magnitude wraps in unsigned arithmetic, so a magnitude of 2^63 converts to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// "0", "90", "90s", "15m" or "2h"; nothing else.
std::optional<std::chrono::seconds> ReadDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Nine digits at most, so stoll cannot overflow and even "999999999h" fits in the seconds count.
  if (digits == 0 || digits > 9) return std::nullopt;
  int64_t n = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit.empty() || unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::seconds(n * 60);
  if (unit == "h") return std::chrono::seconds(n * 3600);
  return std::nullopt;
}

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The one option loop behind both parsers. `key_file` is null for the
// commands that do not take --key-file, so that it stays unknown to them.
std::optional<Error> parseWords(const std::vector<std::string>& words, flags& f,
                                std::optional<std::string>* key_file) {
  // Set before the loop so that a later --endpoint overwrites it; an --endpoint of only slashes
  // ends up empty.
  f.endpoint = std::string(config::defaultEndpoint);
  for (size_t i = 0; i < words.size();) {
    const std::string& w = words[i];
    if (key_file != nullptr && w == "--key-file") {
      if (i + 1 >= words.size()) return Error(w + " needs a value");
      *key_file = words[i + 1];
      i += 2;
      continue;
    }
    if (w == "--dry-run") {
      f.dryRun = true;
      ++i;
      continue;
    }
    if (w == "--redact-paths") {
      f.redact = true;
      ++i;
      continue;
    }
    if (w == "--key" || w == "--endpoint" || w == "--claude-dir" || w == "--limit" ||
        w == "--quiet-period" || w == "--jobs") {
      // The next word is taken as the value even when it looks like an option, so "--key
      // --dry-run" sets the key to "--dry-run".
      if (i + 1 >= words.size()) return Error(w + " needs a value");
      const std::string& value = words[i + 1];
      if (w == "--key") {
        f.key = value;
      } else if (w == "--endpoint") {
        f.endpoint = WithoutTrailingSlashes(value);
      } else if (w == "--claude-dir") {
        f.claudeDir = value;
      } else if (w == "--jobs") {
        auto n = ReadLimit(value);
        // Accepts 1 to 1024 only, so the default 0 (one thread per CPU) cannot be given
        // explicitly.
        if (!n || *n < 1 || *n > 1024) {
          return Error("--jobs takes a number of threads from 1 to 1024, not " + Quote(value));
        }
        f.jobs = *n;
      } else if (w == "--quiet-period") {
        auto d = ReadDuration(value);
        if (!d) {
          return Error("--quiet-period takes seconds or a number with s, m or h (such as 15m), not " +
                       Quote(value));
        }
        f.quietPeriod = *d;
      } else if (auto n = ReadLimit(value)) {
        f.limit = *n;
      }
      i += 2;
      continue;
    }
    return Error("unexpected argument " + Quote(w));
  }
  return std::nullopt;
}

}  // namespace

ParsedFlags parseFlags(const std::vector<std::string>& words) {
  ParsedFlags out;
  out.err = parseWords(words, out.opts, nullptr);
  return out;
}

ParsedEnrollFlags parseEnrollFlags(const std::vector<std::string>& words) {
  ParsedEnrollFlags out;
  out.err = parseWords(words, out.opts, &out.keyFile);
  return out;
}

}  // namespace corvane::cli
