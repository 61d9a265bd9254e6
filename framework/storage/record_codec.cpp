/*
 * Compresses record payloads with zstd or LZO and decodes them by their stored method tag.
 * set_method chooses the method and creates what it needs: the zstd compression context, or LZO's
 * work memory after a single library initialisation. compress reuses one growing output buffer and
 * keeps the input as stored when compression does not make it smaller. decompress creates its zstd
 * context on first use and insists on the exact expected length. Both zstd contexts are freed in
 * the destructor.
 */
#include "framework/storage/record_codec.h"

#include <algorithm>
#include <mutex>

#include <lzo/lzo1x.h>
#include <zstd.h>

#include "framework/storage/compression.h"

namespace {

// Level of AUTO when none is given: the fastest, since a backup is mostly
// bound by how fast it moves data.
const int AUTO_ZSTD_LEVEL = 1;

// lzo_init runs once per process; its result is cached, so a failed initialisation keeps failing.
bool lzo_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = lzo_init() == LZO_E_OK; });
  return ok;
}

// Output room given to lzo1x_1_compress; for example 4096 gives 4096 + 256 + 67 = 4419.
std::size_t lzo_bound(std::size_t length) { return length + length / 16 + 64 + 3; }

}  // namespace

Record_Codec::Record_Codec() = default;

Record_Codec::~Record_Codec() {
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

std::size_t Record_Codec::stored_bound(std::size_t length) {
  // The largest of the three bounds, so the buffer fits whichever method is in use.
  return std::max({length, ZSTD_compressBound(length), lzo_bound(length)});
}

bool Record_Codec::set_method(int compression_method, int level) {
  switch (compression_method) {
    case COMPR_NONE:
      method_ = STORED_NONE;
      return true;
    case COMPR_ZSTD:
    case COMPR_AUTO:
      method_ = STORED_ZSTD;
      // A level of 0 picks the default: level 1 for AUTO and the library default for ZSTD. Any
      // level is then clamped to zstd's range.
      if (level == 0) level = compression_method == COMPR_AUTO ? AUTO_ZSTD_LEVEL : ZSTD_CLEVEL_DEFAULT;
      level_ = std::min(std::max(level, ZSTD_minCLevel()), ZSTD_maxCLevel());
      if (!cctx_) cctx_ = ZSTD_createCCtx();
      return cctx_ != nullptr;
    case COMPR_LZOP:
      if (!lzo_ready()) return false;
      method_ = STORED_LZO;
      lzo_work_.resize(LZO1X_1_MEM_COMPRESS);
      return true;
    default:
      return false;
  }
}

bool Record_Codec::compress(const char* data, std::size_t length, const char*& out,
                            std::size_t& out_length, int& method) {
  out = data;
  out_length = length;
  method = STORED_NONE;
  // With no compression, or with empty input, the input itself is returned, tagged STORED_NONE.
  if (method_ == STORED_NONE || length == 0) return true;
  std::size_t bound = stored_bound(length);
  if (buffer_.size() < bound) buffer_.resize(bound);
  std::size_t n = 0;
  if (method_ == STORED_ZSTD) {
    n = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_), buffer_.data(), buffer_.size(), data,
                          length, level_);
    if (ZSTD_isError(n)) return false;
  } else {
    lzo_uint got = 0;
    if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data), length,
                         reinterpret_cast<unsigned char*>(buffer_.data()), &got,
                         lzo_work_.data()) != LZO_E_OK) {
      return false;
    }
    n = got;
  }
  // The compressed form is used only if it is strictly shorter; for example 100 bytes that
  // compress to 100 stay stored as they are. `out` then points into buffer_, which the next
  // compress call overwrites.
  if (n < length) {
    out = buffer_.data();
    out_length = n;
    method = method_;
  }
  return true;
}

bool Record_Codec::decompress(int method, const char* payload, std::size_t stored_length,
                              char* out, std::size_t length, std::string& error) {
  switch (method) {
    case STORED_NONE:
      // Uncompressed data must have the same stored and expected lengths.
      if (stored_length != length) {
        error = "stored length differs from length";
        return false;
      }
      std::copy(payload, payload + length, out);
      return true;
    case STORED_ZSTD: {
      if (!dctx_) dctx_ = ZSTD_createDCtx();
      if (!dctx_) {
        error = "no memory for a decompression context";
        return false;
      }
      std::size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), out, length, payload,
                                          stored_length);
      if (ZSTD_isError(n)) {
        error = std::string("zstd payload does not decode: ") + ZSTD_getErrorName(n);
        return false;
      }
      // A payload that decodes to any length other than the expected one is refused.
      if (n != length) {
        error = "zstd payload decodes to a different length";
        return false;
      }
      return true;
    }
    case STORED_LZO: {
      if (!lzo_ready()) {
        error = "lzo library failed to initialise";
        return false;
      }
      // `got` starts as the room in `out`, which bounds lzo1x_decompress_safe, and on return holds
      // the decoded length checked below.
      lzo_uint got = length;
      int rc = lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(payload),
                                     stored_length, reinterpret_cast<unsigned char*>(out), &got,
                                     nullptr);
      if (rc != LZO_E_OK || got != length) {
        error = "lzo payload does not decode";
        return false;
      }
      return true;
    }
    default:
      error = "unknown storage method " + std::to_string(method);
      return false;
  }
}
