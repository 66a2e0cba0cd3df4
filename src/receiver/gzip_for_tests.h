// Test helper: gzip-compresses a text the way a client would send it.
#pragma once

#include <libdeflate.h>

#include <string>
#include <string_view>

namespace corvane::receiver {

inline std::string GzipForTests(std::string_view text) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

}  // namespace corvane::receiver
