// corvane-sample: writes a sample Claude directory of realistic transcripts.
//
//   corvane-sample --out DIR [--seed N] [--size BYTES] [--largest BYTES] [--projects N]
//   corvane-sample --help | --version
//
// Sizes take a K, M or G suffix (powers of 1024). The same options always
// give the same files. Prints what was written, as the parser should count it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/sample.h"
#include "util/build_info.h"
#include "util/quote.h"

namespace {

// Accepts a non-negative decimal integer with an optional K, M or G suffix in either case, scaled
// by powers of 1024. "1500K" gives 1536000, while "1.5M", "K" and "-1" are refused.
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
  // strtoll must consume every digit. The check against INT64_MAX / scale rejects any value whose
  // scaled form would overflow, such as 9000000000G.
  if (digits.empty() || *end != '\0' || v < 0 || v > INT64_MAX / scale) return false;
  *out = v * scale;
  return true;
}

constexpr char kUsage[] =
    "usage: corvane-sample --out DIR [--seed N] [--size BYTES] [--largest BYTES] [--projects N]\n";

constexpr char kHelp[] =
    "usage: corvane-sample --out DIR [--seed N] [--size BYTES] [--largest BYTES] [--projects N]\n"
    "       corvane-sample --help | --version\n"
    "\n"
    "Writes a Claude directory of realistic, synthetic transcripts under DIR/projects,\n"
    "for tests, benchmarks and demonstrations, and prints what it wrote as the\n"
    "transcript parser should count it. The same options always give the same bytes.\n"
    "\n"
    "  --out DIR         the Claude directory to write (required)\n"
    "  --seed N          seed of the generator (default 1)\n"
    "  --size BYTES      about this much in all, never less (default 8M)\n"
    "  --largest BYTES   make one session transcript about this large (default: none)\n"
    "  --projects N      spread the sessions over N project folders (default 4)\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Sizes take a K, M or G suffix (powers of 1024).\n";

// A mistake in the command line: the reason and the usage line on standard
// error, exit status 2.
int UsageError(const std::string& reason) {
  std::fprintf(stderr, "corvane-sample: %s\n%s", reason.c_str(), kUsage);
  return 2;
}

int PrintAndExit(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Returns exit status 1 when standard output cannot be flushed, otherwise 0.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  corvane::parser::SampleOptions options;
  // Options are read left to right. --help or --version returns at once, so later arguments go
  // unchecked, but an earlier bad one has already ended the run.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return PrintAndExit(kHelp);
    if (arg == "--version") {
      return PrintAndExit("corvane-sample " + std::string(corvane::kAgentVersion) + " (" +
                          std::string(corvane::kBuildOS) + "/" + std::string(corvane::kBuildArch) +
                          ", " + std::string(corvane::kToolchain) + ")\n");
    }
    if (arg != "--out" && arg != "--seed" && arg != "--size" && arg != "--largest" &&
        arg != "--projects") {
      return UsageError("unknown option " + corvane::Quote(arg));
    }
    // Every remaining option takes the next argument as its value, even one that starts with a
    // dash.
    if (i + 1 >= argc) return UsageError(arg + " needs a value");
    std::string_view value = argv[++i];
    int64_t n = 0;
    if (arg == "--out") {
      if (value.empty()) return UsageError("--out needs a directory");
      out = value;
    } else if (!ParseSize(value, &n) || (arg == "--projects" && (n < 1 || n > 1000))) {
      return UsageError(arg +
                        (arg == "--projects" ? " takes a number from 1 to 1000, not "
                                             : " takes a size such as 1500K or 1G, not ") +
                        corvane::Quote(value));
    } else if (arg == "--seed") {
      // Seeds are limited to 0 through INT64_MAX, since ParseSize allows no more.
      options.seed = static_cast<uint64_t>(n);
    } else if (arg == "--size") {
      options.total_bytes = n;
    } else if (arg == "--largest") {
      options.largest_file_bytes = n;
    } else {
      // The range check above guarantees that the value fits an int.
      options.projects = static_cast<int>(n);
    }
  }
  // This is checked after all options, so --help and --version work without --out.
  if (out.empty()) return UsageError("--out is required");
  auto summary = corvane::parser::WriteSampleClaudeDir(out, options);
  // A failure while writing exits with status 1, apart from the status 2 that command-line
  // mistakes get.
  if (!summary) {
    std::fprintf(stderr, "error: %s\n", summary.error().message().c_str());
    return 1;
  }
  // Prints one line of key=value counts, for comparing with what the parser reports over the same
  // directory.
  std::printf("files=%lld bytes=%lld lines=%lld assistant_lines=%lld turns=%lld tool_calls=%lld "
              "output_tokens=%lld tool_errors=%lld\n",
              static_cast<long long>(summary->files), static_cast<long long>(summary->bytes),
              static_cast<long long>(summary->lines), static_cast<long long>(summary->assistant_lines),
              static_cast<long long>(summary->turns), static_cast<long long>(summary->tool_calls),
              static_cast<long long>(summary->output_tokens), static_cast<long long>(summary->tool_errors));
  return 0;
}
