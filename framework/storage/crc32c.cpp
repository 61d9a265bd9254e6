/*
 * Computes CRC-32C with two interchangeable engines: a slicing-by-8 table walk and, on x86-64
 * processors reporting SSE4.2, the crc32 instruction over three interleaved streams. crc32c
 * inverts the running value on entry and exit, so chaining calls with the previous result equals
 * one call over the joined data. Tables are built once in function-local statics.
 */
#include "framework/storage/crc32c.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

const std::uint32_t POLY = 0x82f63b78;  // reflected Castagnoli polynomial

// Slicing-by-8 tables.
struct Tables {
  std::uint32_t t[8][256];
  Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Each entry is the register after shifting one byte through it bit by bit, reflected, so
      // low bits leave first.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      // t[s][i] is byte i followed by s zero bytes, letting eight table lookups replace eight byte
      // steps.
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

std::uint32_t crc_table(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  const Tables& tb = tables();
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The old CRC folds into the first four bytes only, since the register is 32 bits wide; the
    // high word enters through its own tables.
    lo ^= crc;
    crc = tb.t[7][lo & 0xff] ^ tb.t[6][(lo >> 8) & 0xff] ^ tb.t[5][(lo >> 16) & 0xff] ^
          tb.t[4][lo >> 24] ^ tb.t[3][hi & 0xff] ^ tb.t[2][(hi >> 8) & 0xff] ^
          tb.t[1][(hi >> 16) & 0xff] ^ tb.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
// The instruction takes three cycles and can start one each cycle: three
// streams over neighbouring blocks keep it busy, and their CRCs are joined
// by "appending" the later blocks' lengths of zeros to the earlier CRC (a
// linear map on the 32-bit register, tabled per block length).
constexpr std::size_t LONG_BLOCK = 8192;
constexpr std::size_t SHORT_BLOCK = 256;

// Multiplies a 32x32 bit matrix, stored as columns, by a vector over GF(2): the XOR of the columns
// whose bit is set.
std::uint32_t gf2_times(const std::uint32_t* mat, std::uint32_t vec) {
  std::uint32_t sum = 0;
  while (vec) {
    if (vec & 1) sum ^= *mat;
    vec >>= 1;
    ++mat;
  }
  return sum;
}

void gf2_square(std::uint32_t* square, const std::uint32_t* mat) {
  for (int n = 0; n < 32; ++n) square[n] = gf2_times(mat, mat[n]);
}

// The map of the register for `length` zero bytes (any length).
struct Zeros_Shift {
  std::uint32_t t[4][256];
  explicit Zeros_Shift(std::size_t length) {
    std::uint32_t odd[32], even[32];
    // odd is the operator for one zero bit: the reflected shift, with the polynomial fed back from
    // bit 0.
    odd[0] = POLY;  // one zero bit
    std::uint32_t row = 1;
    for (int n = 1; n < 32; ++n, row <<= 1) odd[n] = row;
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    // Each squaring doubles the count: the first gives one byte.
    std::uint32_t op[32];
    bool have = false;
    std::uint32_t* cur = odd;
    std::uint32_t* next = even;
    // Each pass squares cur, so pass k (from 0) holds the map for 2^k zero bytes, and the maps of
    // the set bits of length are composed into op; for 256 only pass 8 contributes, giving the map
    // for 256 zero bytes.
    for (std::size_t bits = length; bits; bits >>= 1) {
      gf2_square(next, cur);
      std::swap(cur, next);
      if (bits & 1) {
        if (!have) {
          std::memcpy(op, cur, sizeof op);
          have = true;
        } else {
          std::uint32_t joined[32];
          for (int n = 0; n < 32; ++n) joined[n] = gf2_times(cur, op[n]);
          std::memcpy(op, joined, sizeof op);
        }
      }
    }
    // Splitting the linear map by byte lets operator() apply it with four lookups.
    for (std::uint32_t n = 0; n < 256; ++n) {
      t[0][n] = gf2_times(op, n);
      t[1][n] = gf2_times(op, n << 8);
      t[2][n] = gf2_times(op, n << 16);
      t[3][n] = gf2_times(op, n << 24);
    }
  }
  std::uint32_t operator()(std::uint32_t crc) const {
    return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
  }
};

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Three blocks of `block` bytes each at `p`, joined into `crc`.
__attribute__((target("sse4.2"))) inline std::uint64_t crc_three(std::uint64_t crc,
                                                                 const unsigned char* p,
                                                                 std::size_t block,
                                                                 const Zeros_Shift& shift) {
  std::uint64_t c1 = 0, c2 = 0;
  const unsigned char* end = p + block;
  for (; p < end; p += 8) {
    // The three streams are independent, so the instructions overlap; c1 and c2 start from 0
    // because their prefix enters through the shift.
    crc = _mm_crc32_u64(crc, load64(p));
    c1 = _mm_crc32_u64(c1, load64(p + block));
    c2 = _mm_crc32_u64(c2, load64(p + 2 * block));
  }
  // Shifting crc past one block of zeros and XORing c1 gives the CRC of both blocks; the same step
  // then joins c2.
  crc = shift(static_cast<std::uint32_t>(crc)) ^ c1;
  return shift(static_cast<std::uint32_t>(crc)) ^ c2;
}

__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(std::uint32_t crc,
                                                         const unsigned char* p,
                                                         std::size_t n) {
  static const Zeros_Shift long_shift(LONG_BLOCK);
  static const Zeros_Shift short_shift(SHORT_BLOCK);
  std::uint64_t c = crc;
  for (; n >= 3 * LONG_BLOCK; p += 3 * LONG_BLOCK, n -= 3 * LONG_BLOCK)
    c = crc_three(c, p, LONG_BLOCK, long_shift);
  for (; n >= 3 * SHORT_BLOCK; p += 3 * SHORT_BLOCK, n -= 3 * SHORT_BLOCK)
    c = crc_three(c, p, SHORT_BLOCK, short_shift);
  for (; n >= 8; p += 8, n -= 8) c = _mm_crc32_u64(c, load64(p));
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool have_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  if (have_sse42()) return ~crc_sse42(crc, p, length);
#endif
  return ~crc_table(crc, p, length);
}

std::uint32_t crc32c_portable(std::uint32_t crc, const void* data, std::size_t length) {
  return ~crc_table(~crc, static_cast<const unsigned char*>(data), length);
}
