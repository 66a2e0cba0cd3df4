/*
 * Reads a pricing table from text into a list of entries keyed by model family, then prices token
 * counts against it. Parse splits the text into lines and whitespace fields, checks each price
 * with ParsePrice and reduces each model name with ModelFamily. FindEntry applies the same
 * reduction to the ids it is asked about, so a dated or prefixed id meets the same entry. A
 * long-context line attaches a second set of prices to an entry already listed, and the whole
 * table shares one threshold.
 */
#include "receiver/pricing.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "receiver/assets.h"
#include "util/file_util.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

// Skips runs of white space, so leading, trailing or repeated blanks yield no empty fields, and a
// blank line yields none at all, which Parse skips.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<double> ParsePrice(std::string_view text) {
  // strtod needs a NUL-terminated string, hence the copy. A price must use up the whole field, so
  // "3x" fails; inf, nan and negative values are rejected.
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

bool IsDigits(std::string_view s) {
  // Empty is not digits, so a bare ">" threshold, or a "-v" with nothing after it, is refused.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Tokens times USD per million tokens.
double Usd(int64_t tokens, double per_million) {
  return static_cast<double>(tokens) * per_million / 1e6;
}

}  // namespace

TokenCounts& TokenCounts::operator+=(const TokenCounts& o) {
  input += o.input;
  output += o.output;
  cache_write += o.cache_write;
  cache_write_1h += o.cache_write_1h;
  cache_read += o.cache_read;
  return *this;
}

const Pricing& Pricing::Default() {
  // Built once, on the first call. A missing asset or a table that fails to parse leaves an empty
  // Pricing, under which every model is unpriced.
  static const Pricing pricing = [] {
    const Asset* asset = FindAsset("pricing.txt");
    auto parsed = asset ? Parse(asset->body) : Fail("no built-in pricing table");
    // The built-in table is checked by the tests; an empty one prices nothing.
    return parsed ? std::move(*parsed) : Pricing();
  }();
  return pricing;
}

Result<Pricing> Pricing::Load(const std::string& path) {
  auto text = ReadFile(path);
  // Read failures and parse failures get different prefixes, so the message shows which step
  // failed and, for parsing, which file.
  if (!text) return Fail(Error::Wrap("read pricing table: ", text.error()));
  auto pricing = Parse(*text);
  if (!pricing) return Fail(Error::Wrap(path + ": ", pricing.error()));
  return pricing;
}

Result<Pricing> Pricing::Parse(std::string_view text) {
  Pricing p;
  // Counts every line, blank and comment lines included, so messages match the file's own
  // numbering.
  int line_number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_number;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    auto bad = [&](const std::string& why) {
      return Fail(StrPrintf("line %d: %s", line_number, why.c_str()));
    };
    int64_t threshold = 0;
    size_t first_price = 1;
    if (f.size() > 1 && f[1].front() == '>') {
      std::string_view n = f[1].substr(1);
      if (!IsDigits(n)) return bad("a long-context threshold is >TOKENS, not " + Quote(f[1]));
      // IsDigits has already allowed only digits. A value too large for int64 makes from_chars
      // leave threshold at 0, which the next check rejects along with ">0".
      std::from_chars(n.data(), n.data() + n.size(), threshold);
      if (threshold <= 0) return bad("a long-context threshold must be above 0");
      first_price = 2;
    }
    // A plain line has six fields; a long-context line has seven, with the threshold in second
    // place.
    if (f.size() != first_price + 5) {
      return bad("expected a model and five prices (input, output, 5-minute cache write, "
                 "1-hour cache write, cache read)");
    }
    double prices[5];
    for (size_t i = 0; i < 5; ++i) {
      auto v = ParsePrice(f[first_price + i]);
      if (!v) return bad("a price is a number of USD per million tokens, not " +
                         Quote(f[first_price + i]));
      prices[i] = *v;
    }
    ModelPrices mp{prices[0], prices[1], prices[2], prices[3], prices[4]};
    // Names are stored reduced to their family, so "m" and "m-20250101" are the same model, and
    // the second is refused as listed twice.
    std::string model = ModelFamily(f[0]);
    Entry* entry = nullptr;
    for (Entry& e : p.entries_) {
      if (e.model == model) entry = &e;
    }
    // A long-context line must follow its model's plain line, may appear once per model and must
    // use the threshold of any earlier long-context line.
    if (threshold > 0) {
      if (entry == nullptr) return bad("list " + Quote(model) + " before its long-context prices");
      if (entry->long_context) return bad(Quote(model) + " has long-context prices already");
      if (p.long_context_threshold_ != 0 && p.long_context_threshold_ != threshold) {
        return bad("every long-context line must use the same threshold");
      }
      p.long_context_threshold_ = threshold;
      entry->long_context = mp;
    } else {
      if (entry != nullptr) return bad(Quote(model) + " is listed twice");
      p.entries_.push_back({model, mp, std::nullopt});
    }
  }
  return p;
}

std::string Pricing::ModelFamily(std::string_view model) {
  // Cloud platforms prefix the id ("us.anthropic.") and suffix a version
  // ("-v1:0", "@20250929").
  if (size_t at = model.find("claude-"); at != std::string_view::npos && at > 0) {
    model = model.substr(at);
  }
  if (size_t at = model.find('@'); at != std::string_view::npos) model = model.substr(0, at);
  // The "-v" version is dropped only when a colon was found. Traced:
  // "us.anthropic.claude-sonnet-4-5-20250929-v1:0" loses its prefix above, then ":0", then "-v1",
  // and the date check below leaves "claude-sonnet-4-5".
  if (size_t colon = model.find(':'); colon != std::string_view::npos) {
    model = model.substr(0, colon);
    if (size_t v = model.rfind("-v"); v != std::string_view::npos && IsDigits(model.substr(v + 2))) {
      model = model.substr(0, v);
    }
  }
  // A date suffix: "-20250929".
  if (model.size() > 9 && model[model.size() - 9] == '-' && IsDigits(model.substr(model.size() - 8))) {
    // Only a dash followed by exactly eight digits is stripped, so short version numbers such as
    // the "-4" of "claude-opus-4" stay.
    model = model.substr(0, model.size() - 9);
  }
  if (model.ends_with("-latest")) model = model.substr(0, model.size() - 7);
  return std::string(model);
}

const Pricing::Entry* Pricing::FindEntry(std::string_view model) const {
  std::string family = ModelFamily(model);
  for (const Entry& e : entries_) {
    if (e.model == family) return &e;
  }
  return nullptr;
}

std::optional<ModelPrices> Pricing::Find(std::string_view model, int64_t prompt_tokens) const {
  const Entry* e = FindEntry(model);
  if (e == nullptr) return std::nullopt;
  // Applies only when the prompt is strictly over the threshold. With a threshold of 200000, a
  // 200000-token prompt still gets normal prices.
  if (e->long_context && long_context_threshold_ > 0 && prompt_tokens > long_context_threshold_) {
    return *e->long_context;
  }
  return e->normal;
}

Cost Pricing::Price(std::string_view model, const TokenCounts& t, bool long_context) const {
  Cost cost;
  const Entry* e = FindEntry(model);
  if (e == nullptr) {
    // An unknown model puts all its tokens into unpriced_tokens and none into usd. Total leaves
    // out cache_write_1h, which is already part of cache_write.
    cost.unpriced_tokens = t.Total();
    return cost;
  }
  // Falls back to normal prices when the model has no long-context line, even if long_context is
  // true.
  const ModelPrices& p = long_context && e->long_context ? *e->long_context : e->normal;
  // A 1-hour count beyond the total would be a client's mistake; never
  // price more cache writes than there were.
  int64_t one_hour = std::max<int64_t>(0, std::min(t.cache_write_1h, t.cache_write));
  // Example: cache_write 100 with cache_write_1h 900 clamps one_hour to 100, so all 100 tokens go
  // at the 1-hour rate and none at the 5-minute rate.
  cost.usd = Usd(t.input, p.input) + Usd(t.output, p.output) +
             Usd(t.cache_write - one_hour, p.cache_write_5m) + Usd(one_hour, p.cache_write_1h) +
             Usd(t.cache_read, p.cache_read);
  return cost;
}

}  // namespace corvane::receiver
