// Checksums, the token bucket's arithmetic and record compression.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/storage/compression.h"
#include "framework/storage/crc32c.h"
#include "framework/storage/record_codec.h"
#include "framework/storage/token_bucket.h"
#include "pool_fixture.h"

namespace {

// Fixed values are checked on both implementations, then split inputs, then lengths around the
// fast path's block steps.
TEST(Crc32c, KnownValuesAndBothPathsAgree) {
  struct Row {
    std::string data;
    std::uint32_t crc;
  } rows[] = {
      {"", 0x00000000},
      {"123456789", 0xe3069283},
      {std::string(32, '\0'), 0x8a9136aa},
      {std::string(32, '\xff'), 0x62a8ab43},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.crc, crc32c(0, r.data.data(), r.data.size())) << r.data.size();
    EXPECT_EQ(r.crc, crc32c_portable(0, r.data.data(), r.data.size())) << r.data.size();
  }
  // Any split of the input gives the same value, on both paths.
  std::string data = make_data(100003, 7, false);
  std::uint32_t whole = crc32c(0, data.data(), data.size());
  EXPECT_EQ(whole, crc32c_portable(0, data.data(), data.size()));
  for (std::size_t cut : {1, 7, 8, 4097, 99999}) {
    std::uint32_t part = crc32c(0, data.data(), cut);
    // The first part's value is passed as the starting value for the rest, so crc(0, a + b) equals
    // crc(crc(0, a), b).
    EXPECT_EQ(whole, crc32c(part, data.data() + cut, data.size() - cut)) << cut;
    part = crc32c_portable(0, data.data(), cut);
    EXPECT_EQ(whole, crc32c_portable(part, data.data() + cut, data.size() - cut)) << cut;
  }
  // The fast path runs three streams over blocks of 8 KiB, then of 256
  // bytes, then one: every length around those steps, from three alignments.
  std::string random = make_data(3 * 8192 * 3 + 64, 11, false);
  // 768 is 3 × 256 and 24576 is 3 × 8192, and each is tried one below, at and one above. The
  // buffer is 73792 bytes, enough for the longest length, 73728, at offset 6.
  for (std::size_t length : {0, 1, 7, 8, 767, 768, 769, 775, 24575, 24576, 24577, 24576 + 768,
                             24576 + 767, 49152 + 1, 65536, 65536 + 3, 3 * 24576}) {
    // Offsets 0, 3 and 6 give unaligned starts.
    for (std::size_t offset = 0; offset < 8; offset += 3) {
      ASSERT_LE(offset + length, random.size());
      EXPECT_EQ(crc32c_portable(0, random.data() + offset, length),
                crc32c(0, random.data() + offset, length))
          << length << " at " << offset;
      // A nonzero starting value checks continuation from an earlier part on both paths.
      EXPECT_EQ(crc32c_portable(0x12345678, random.data() + offset, length),
                crc32c(0x12345678, random.data() + offset, length))
          << length << " at " << offset << " after a first part";
    }
  }
}

// take(bytes, rate, now) returns the wait, and a rate of 0 means unlimited. For the first row: 100
// bytes empty the full bucket, the next 100 leave a debt of 100 and wait 1.0 s, and at now = 1.0 a
// refill of 100 clears the debt, so 50 bytes wait 0.5 s.
TEST(Token_Bucket, WaitsFollowTheRate) {
  struct Step {
    std::uint64_t bytes;
    std::uint64_t rate;
    double now;
    double wait;
  };
  // Refill example: 200 bytes at time 0 wait 1.0 s, leaving −100. By 1.5 s the balance is +50, so
  // 100 bytes wait 0.5 s. Lower limit: a debt of 100 at 50 per second waits 2.0 s. Coming back:
  // 300 bytes wait 2.0 s, rate 0 waits nothing, and then the bucket starts full again.
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a full bucket lets one second through, then the rate holds",
       {{100, 100, 0, 0}, {100, 100, 0, 1.0}, {50, 100, 1.0, 0.5}}},
      {"unlimited never waits", {{1 << 30, 0, 0, 0}, {1 << 30, 0, 0, 0}}},
      {"idle time refills at most one second's worth",
       {{100, 100, 0, 0}, {100, 100, 10, 0}, {100, 100, 10, 1.0}}},
      {"refill in between shortens the wait", {{200, 100, 0, 1.0}, {100, 100, 1.5, 0.5}}},
      {"a lower limit keeps the debt", {{100, 100, 0, 0}, {100, 50, 0, 2.0}}},
      {"a limit coming back starts full",
       {{300, 100, 0, 2.0}, {100, 0, 0, 0}, {100, 100, 0, 0}}},
  };
  for (const Row& r : rows) {
    Token_Bucket bucket;
    double total = 0;
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      const Step& s = r.steps[i];
      EXPECT_DOUBLE_EQ(s.wait, bucket.take(s.bytes, s.rate, s.now)) << r.name << ", step " << i;
      total += s.wait;
    }
    // total_wait is the sum of every wait returned.
    EXPECT_DOUBLE_EQ(total, bucket.total_wait()) << r.name;
  }
}

// 64 KiB of compressible data must shrink below half. Random data falls back to STORED_NONE with
// the output as long as the input. AUTO stores as ZSTD.
TEST(Record_Codec, RoundTripsAndStoresRawWhenCompressionDoesNotPay) {
  struct Row {
    int method;
    bool compressible;
    int stored_method;
  } rows[] = {
      {COMPR_NONE, true, Record_Codec::STORED_NONE},
      {COMPR_ZSTD, true, Record_Codec::STORED_ZSTD},
      {COMPR_AUTO, true, Record_Codec::STORED_ZSTD},
      {COMPR_LZOP, true, Record_Codec::STORED_LZO},
      {COMPR_ZSTD, false, Record_Codec::STORED_NONE},
      {COMPR_LZOP, false, Record_Codec::STORED_NONE},
  };
  for (const Row& r : rows) {
    std::string name = compression_value_to_name(r.method) + (r.compressible ? " text" : " random");
    Record_Codec codec;
    ASSERT_TRUE(codec.set_method(r.method, 0)) << name;
    std::string data = make_data(65536, 3, r.compressible);
    const char* out = nullptr;
    std::size_t out_length = 0;
    int method = -1;
    ASSERT_TRUE(codec.compress(data.data(), data.size(), out, out_length, method)) << name;
    EXPECT_EQ(r.stored_method, method) << name;
    if (method == Record_Codec::STORED_NONE) {
      EXPECT_EQ(data.size(), out_length) << name;
    } else {
      EXPECT_LT(out_length, data.size() / 2) << name;
    }
    std::string back(data.size(), '\0');
    std::string why;
    // decompress is given the stored method and the exact original size, and why receives the
    // reason on failure.
    ASSERT_TRUE(codec.decompress(method, out, out_length, &back[0], back.size(), why)) << name << why;
    EXPECT_EQ(data, back) << name;
  }
  Record_Codec codec;
  // An unknown method value is refused.
  EXPECT_FALSE(codec.set_method(42, 0));
}

}  // namespace
