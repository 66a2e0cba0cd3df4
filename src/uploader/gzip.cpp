/*
 * Compresses a whole buffer into one gzip stream with libdeflate. The compressor is allocated on
 * first use and reused until destruction.
 */
#include "uploader/gzip.h"

#include <libdeflate.h>

namespace corvane::uploader {

GzipCompressor::~GzipCompressor() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

Status GzipCompressor::Compress(std::string_view in, std::string* out) {
  if (compressor_ == nullptr) {
    compressor_ = libdeflate_alloc_compressor(kGzipLevel);
    if (compressor_ == nullptr) return Fail("gzip: cannot allocate a compressor");
  }
  size_t bound = libdeflate_gzip_compress_bound(compressor_, in.size());
  size_t written = 0;
  // Sizes *out to the worst-case bound; the callback's return shrinks it to the bytes written, and
  // zero leaves it empty.
  out->resize_and_overwrite(bound, [&](char* buf, size_t) {
    written = libdeflate_gzip_compress(compressor_, in.data(), in.size(), buf, bound);
    return written;
  });
  if (written == 0) return Fail("gzip: the compressed stream does not fit its buffer");
  return Ok();
}

}  // namespace corvane::uploader
