// Estimated cost of turns at list prices. A pricing table maps a model
// (by family and version, whatever date suffix its id carries) to USD per
// million tokens of each kind. The table is a text file that ships with the
// receiver (pricing.txt, embedded as the default) and that a user can
// replace with --pricing FILE.
//
// File format: one model a line, "#" starts a comment, fields apart by
// white space:
//
//   MODEL  INPUT  OUTPUT  CACHE_WRITE_5M  CACHE_WRITE_1H  CACHE_READ
//
// A line whose model is followed by ">N" gives the prices of that model's
// turns whose prompt (input, cache writes and cache reads) is over N
// tokens, for long-context pricing:
//
//   claude-sonnet-4-5 >200000  6  22.50  7.50  12  0.60
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::receiver {

// Tokens of one kind or another, as a turn or a sum of turns reports them.
// cache_write_1h is the part of cache_write that was written for an hour;
// the rest is priced as 5-minute writes (also when the split is unknown).
struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;
  int64_t cache_write_1h = 0;
  int64_t cache_read = 0;

  int64_t Total() const { return input + output + cache_write + cache_read; }
  int64_t Prompt() const { return input + cache_write + cache_read; }
  TokenCounts& operator+=(const TokenCounts& o);
};

// USD per million tokens.
struct ModelPrices {
  double input = 0;
  double output = 0;
  double cache_write_5m = 0;
  double cache_write_1h = 0;
  double cache_read = 0;
};

// A sum of estimated costs; tokens of models without a price are counted
// apart, never priced at zero.
struct Cost {
  double usd = 0;
  int64_t unpriced_tokens = 0;
  Cost& operator+=(const Cost& o) {
    usd += o.usd;
    unpriced_tokens += o.unpriced_tokens;
    return *this;
  }
};

class Pricing {
 public:
  // The table that ships with the receiver.
  static const Pricing& Default();
  // Reads a table; errors name the line at fault.
  [[nodiscard]] static Result<Pricing> Parse(std::string_view text);
  [[nodiscard]] static Result<Pricing> Load(const std::string& path);

  // The prices of `model` for a turn whose prompt has `prompt_tokens`, or
  // nothing when the table does not know the model.
  std::optional<ModelPrices> Find(std::string_view model, int64_t prompt_tokens = 0) const;

  // The cost of `tokens` of `model`. `long_context` says whether the turns
  // summed in `tokens` each had a prompt over the long-context threshold.
  Cost Price(std::string_view model, const TokenCounts& tokens, bool long_context = false) const;

  // The prompt size above which some model is priced differently; 0 when
  // no model is. Every model's long-context line uses the same threshold,
  // so that sums of turns can be split by it once.
  int64_t long_context_threshold() const { return long_context_threshold_; }

  // The family-and-version part of a model id: "claude-sonnet-4-5" of
  // "claude-sonnet-4-5-20250929", "us.anthropic.claude-sonnet-4-5-20250929-v1:0"
  // or "claude-sonnet-4-5@20250929".
  static std::string ModelFamily(std::string_view model);

 private:
  struct Entry {
    std::string model;
    ModelPrices normal;
    std::optional<ModelPrices> long_context;
  };
  const Entry* FindEntry(std::string_view model) const;

  std::vector<Entry> entries_;
  int64_t long_context_threshold_ = 0;
};

}  // namespace corvane::receiver
