#include "receiver/gunzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace corvane::receiver {

namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The size that the last member's trailer announces (modulo 2^32). Only a
// first guess for the buffer: the trailer is the sender's word, and libdeflate
// checks it against what it actually produced.
size_t AnnouncedSize(std::string_view data) {
  if (data.size() < 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
  return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 |
         static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 24;
}

}  // namespace

GunzipOutcome Gunzip(std::string_view data, size_t max_out, std::string* out) {
  out->clear();
  if (data.empty()) return GunzipOutcome::kCorrupt;
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  if (!d) return GunzipOutcome::kCorrupt;

  // libdeflate decompresses whole buffers, so the output buffer bounds the
  // work: start with the announced size and grow once, to the bound, when
  // that was too small.
  out->resize(std::min(AnnouncedSize(data), max_out));
  size_t produced = 0;
  while (!data.empty()) {
    size_t in_used = 0, out_used = 0;
    libdeflate_result r = libdeflate_gzip_decompress_ex(
        d.get(), data.data(), data.size(), out->data() + produced, out->size() - produced,
        &in_used, &out_used);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && out->size() < max_out) {
      out->resize(max_out);
      continue;
    }
    if (r != LIBDEFLATE_SUCCESS) {
      out->clear();
      return r == LIBDEFLATE_INSUFFICIENT_SPACE ? GunzipOutcome::kTooLarge
                                                : GunzipOutcome::kCorrupt;
    }
    produced += out_used;
    data.remove_prefix(in_used);
  }
  out->resize(produced);
  return GunzipOutcome::kOk;
}

}  // namespace corvane::receiver
