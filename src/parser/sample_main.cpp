// corvane-sample: writes a sample Claude directory of realistic transcripts.
//
//   corvane-sample --out DIR [--seed N] [--size BYTES] [--largest BYTES] [--projects N]
//
// Sizes take a K, M or G suffix (powers of 1024). The same options always
// give the same files. Prints what was written, as the parser should count it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/sample.h"

namespace {

bool ParseSize(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  int64_t scale = 1;
  switch (text.back()) {
    case 'K': case 'k': scale = int64_t{1} << 10; break;
    case 'M': case 'm': scale = int64_t{1} << 20; break;
    case 'G': case 'g': scale = int64_t{1} << 30; break;
    default: break;
  }
  if (scale != 1) text.remove_suffix(1);
  char* end = nullptr;
  std::string digits(text);
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || v < 0) return false;
  *out = v * scale;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: corvane-sample --out DIR [--seed N] [--size BYTES] [--largest BYTES] [--projects N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  corvane::parser::SampleOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string_view value = argv[++i];
    int64_t n = 0;
    if (arg == "--out") {
      out = value;
    } else if (arg == "--seed" && ParseSize(value, &n)) {
      options.seed = static_cast<uint64_t>(n);
    } else if (arg == "--size" && ParseSize(value, &n)) {
      options.total_bytes = n;
    } else if (arg == "--largest" && ParseSize(value, &n)) {
      options.largest_file_bytes = n;
    } else if (arg == "--projects" && ParseSize(value, &n) && n > 0) {
      options.projects = static_cast<int>(n);
    } else {
      return Usage();
    }
  }
  if (out.empty()) return Usage();
  auto summary = corvane::parser::WriteSampleClaudeDir(out, options);
  if (!summary) {
    std::fprintf(stderr, "error: %s\n", summary.error().message().c_str());
    return 1;
  }
  std::printf("files=%lld bytes=%lld lines=%lld assistant_lines=%lld turns=%lld tool_calls=%lld "
              "output_tokens=%lld tool_errors=%lld\n",
              static_cast<long long>(summary->files), static_cast<long long>(summary->bytes),
              static_cast<long long>(summary->lines), static_cast<long long>(summary->assistant_lines),
              static_cast<long long>(summary->turns), static_cast<long long>(summary->tool_calls),
              static_cast<long long>(summary->output_tokens), static_cast<long long>(summary->tool_errors));
  return 0;
}
