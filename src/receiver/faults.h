// Fault injection for tests of the agent against an unreliable service: a
// share of requests is answered with 500, or 429 with Retry-After, or has
// its connection dropped, and every answer can be delayed. The draws come
// from one seeded generator, so a run with a given seed and the same order
// of requests fails the same requests again.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace corvane::receiver {

struct FaultOptions {
  double fail_rate = 0;  // share of requests answered with 500 or 429
  double drop_rate = 0;  // share of requests whose connection is dropped
  int64_t delay_ms = 0;  // added before every answer
  uint64_t seed = 0;

  bool any() const { return fail_rate > 0 || drop_rate > 0 || delay_ms > 0; }
};

enum class Fault {
  kNone,
  kServerError,   // 500, nothing processed
  kRateLimited,   // 429 with Retry-After, nothing processed
  kDrop,          // processed, then the connection closes before the answer's body
};

// The seconds that an injected 429 asks the client to wait.
inline constexpr int kInjectedRetryAfterSeconds = 1;

class FaultInjector {
 public:
  explicit FaultInjector(const FaultOptions& options)
      : options_(options), rng_(options.seed) {}

  // Draws the fault for the next request. Safe to call from the server's
  // worker threads.
  Fault Next();

  int64_t delay_ms() const { return options_.delay_ms; }

 private:
  FaultOptions options_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

}  // namespace corvane::receiver
