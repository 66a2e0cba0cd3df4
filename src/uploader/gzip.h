// gzip (RFC 1952) compression of request bodies. libdeflate compresses a
// whole buffer at once, which is all a request body needs, at a fraction of
// zlib's cost; on a first sync the agent compresses tens of megabytes.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

struct libdeflate_compressor;

namespace corvane::uploader {

// The default gzip level, the one every request uses.
inline constexpr int kGzipLevel = 6;

// Holds a compressor's tables so that repeated compressions (one per
// attempt of a request) allocate them once.
class GzipCompressor {
 public:
  GzipCompressor() = default;
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Replaces *out with the gzip stream of `in`.
  [[nodiscard]] Status Compress(std::string_view in, std::string* out);

 private:
  libdeflate_compressor* compressor_ = nullptr;
};

}  // namespace corvane::uploader
