#include "receiver/faults.h"

namespace corvane::receiver {

Fault FaultInjector::Next() {
  if (options_.fail_rate <= 0 && options_.drop_rate <= 0) return Fault::kNone;
  std::lock_guard<std::mutex> lock(mu_);
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  if (u < options_.fail_rate) {
    // The two failure kinds share the fail rate half and half; the second
    // draw keeps the choice independent of where u fell.
    return std::bernoulli_distribution(0.5)(rng_) ? Fault::kServerError : Fault::kRateLimited;
  }
  if (u < options_.fail_rate + options_.drop_rate) return Fault::kDrop;
  return Fault::kNone;
}

}  // namespace corvane::receiver
