// The built `cloudosctl pool` on real objects: verify's summary and exit
// status, and extract's sparse file (or no file when the object is refused).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/json/json.h"
#include "framework/storage/compression.h"
#include "framework/storage/crc32c.h"
#include "framework/storage/image_format.h"
#include "pool_fixture.h"
#include "support/program_run.h"

namespace {

// The exit status starts at -1 and is overwritten by every run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A parse failure is recorded with the offending text, and whatever v holds is still returned.
json::Value parsed(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::load(text, v)) << text;
  return v;
}

// Every invocation starts with the "pool" subcommand, and the given args follow it in order.
Outcome run(const Temp_Dir& /*scratch*/, const std::vector<std::string>& args) {
  Program_Run run;
  run.program = CLOUDOSCTL_BINARY;
  run.args = {"pool"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  Program_Result result = run_program(run);
  Outcome r;
  r.status = result.exit_code();
  r.out = result.out;
  r.err = result.err;
  return r;
}

class Cloudosctl_Pool : public ::testing::Test {
 protected:
  // The object is written through the client with ZSTD, so the command reads an object produced by
  // the real writer.
  void SetUp() override {
    source_ = make_data(1 << 20, 11, true);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool_.url(), options_with(COMPR_ZSTD)));
    // The image is 1 MiB; its last 400 KiB hold no block, the first 4 KiB neither.
    ASSERT_TRUE(write_image(io, "/vm/disk_0.zst", blocks_, source_)) << io.error();
    object_ = pool_.path() + "/vm/disk_0.zst";
  }

  Temp_Dir pool_, scratch_;
  std::string source_, object_;
  // The blocks cover 4096–204096, 300000–300005 and 400000–648576.
  std::vector<Block> blocks_{{4096, 200000}, {300000, 5}, {400000, 248576}};
};

TEST_F(Cloudosctl_Pool, VerifySummarisesAGoodObject) {
  Outcome r = run(scratch_, {"verify", pool_.url(), "/vm/disk_0.zst"});
  ASSERT_EQ(0, r.status) << r.err;
  json::Value v = parsed(r.out);
  EXPECT_EQ(true, v["ok"]);
  // With 64 KiB records, 200000 bytes need 4 records (3 × 65536 = 196608 is too few), 5 bytes need
  // 1, and 248576 bytes need 4. The end record is not counted.
  EXPECT_EQ(4u + 1 + 4, v["records"].get<std::uint64_t>());  // records of at most 64 KiB per block
  // 200000 + 5 + 248576 = 448581 bytes of block data.
  EXPECT_EQ(200000u + 5 + 248576, v["bytes"].get<std::uint64_t>());
  EXPECT_EQ("ZSTD", v["compression"]);
  EXPECT_EQ("set-uuid", v["set_uuid"]);
  struct stat st;
  ASSERT_EQ(0, stat(object_.c_str(), &st));
  // stored_bytes must equal the object's size on disk.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), v["stored_bytes"].get<std::uint64_t>());
  EXPECT_EQ(0u, v.count("error"));
}

TEST_F(Cloudosctl_Pool, VerifyAndExtractRefuseADamagedObject) {
  std::string bytes = read_file(object_);
  // Flipping the low bit of the middle byte damages some record. Only the message prefix is
  // checked, because the record number depends on where that byte falls.
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(object_, bytes);
  Outcome r = run(scratch_, {"verify", pool_.url(), "vm/disk_0.zst"});
  EXPECT_EQ(1, r.status);
  json::Value v = parsed(r.out);
  EXPECT_EQ(false, v["ok"]);
  EXPECT_EQ(0u, v["error"].get<std::string>().find("image object is damaged: record ")) << r.out;

  std::string out = scratch_.path() + "/disk.raw";
  r = run(scratch_, {"extract", pool_.url(), "vm/disk_0.zst", out});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cloudosctl: image object is damaged: record ")) << r.err;
  // A refused object must not leave a partial output file.
  EXPECT_NE(0, access(out.c_str(), F_OK)) << "a refused object leaves no output file";
}

// An object of one raw record of `length` bytes at `offset`, every checksum
// right, in an image of `image_size` bytes.
std::string crafted_object(std::uint64_t offset, std::uint32_t length, std::uint64_t image_size) {
  // Superblock, one header with method 0 and the data checksum, length bytes of 'd', and a trailer
  // counting one record of length bytes. Every checksum matches, so only the range checks can
  // refuse the object.
  image_format::Superblock sb;
  sb.set_uuid = "set-1";
  sb.incarnation = "set-1";
  sb.record_size = 65536;
  sb.block_size = 4096;
  sb.image_size = image_size;
  std::string data(length, 'd');
  image_format::Record_Header h;
  h.method = 0;
  h.offset = offset;
  h.length = length;
  h.stored_length = length;
  h.data_crc = crc32c(0, data.data(), data.size());
  char header[image_format::TAG_SIZE], trailer[image_format::TAG_SIZE];
  image_format::encode_record_header(h, header);
  image_format::Trailer t;
  t.records = 1;
  t.bytes = length;
  image_format::encode_trailer(t, trailer);
  return image_format::encode_superblock(sb) + std::string(header, sizeof header) + data +
         std::string(trailer, sizeof trailer);
}

TEST_F(Cloudosctl_Pool, VerifyAndExtractAgreeOnObjectsOutsideTheirImage) {
  struct Row {
    const char* name;
    std::string bytes;  // empty: a FIFO
    std::string error;
  };
  // (1 << 20) − 16 + 16 ends exactly at 1048576 and is accepted, while (1 << 20) − 8 ends at
  // 1048584. 16 << 40 is 17592186044416. UINT64_MAX plus 16 wraps, and INT64_MAX − 8 plus 16
  // passes 2^63 − 1. The last two rows fail in the superblock instead.
  const std::vector<Row> rows = {
      {"record inside the image", crafted_object((1 << 20) - 16, 16, 1 << 20), ""},
      {"record past the image size", crafted_object((1 << 20) - 8, 16, 1 << 20),
       "image object is damaged: record 1 at offset 1048568 ends at 1048584, past the image size 1048576"},
      {"record far past the image size", crafted_object(16ull << 40, 16, 1 << 20),
       "image object is damaged: record 1 at offset 17592186044416 ends at 17592186044432, past the image size 1048576"},
      {"offset that wraps", crafted_object(UINT64_MAX, 16, 0),
       "image object is damaged: record 1 at offset 18446744073709551615 lies outside any image"},
      {"end past any file", crafted_object(INT64_MAX - 8, 16, 0),
       "image object is damaged: record 1 at offset 9223372036854775799 lies outside any image"},
      {"image size past 2^63 - 1", crafted_object(0, 16, UINT64_MAX),
       "superblock is invalid (image size 18446744073709551615, past 2^63 - 1)"},
      {"image size just past 2^63 - 1", crafted_object(0, 16, static_cast<std::uint64_t>(INT64_MAX) + 1),
       "superblock is invalid (image size 9223372036854775808, past 2^63 - 1)"},
      {"a FIFO", "", "object 'vm/odd' is not a regular file"},
  };
  for (const Row& row : rows) {
    std::string path = pool_.path() + "/vm/odd";
    ::unlink(path.c_str());
    // Empty bytes mark the FIFO row, created in place of a file.
    if (row.bytes.empty()) {
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    } else {
      write_file(path, row.bytes);
    }
    Outcome verify = run(scratch_, {"verify", pool_.url(), "vm/odd"});
    std::string out = scratch_.path() + "/odd.raw";
    ::unlink(out.c_str());
    Outcome extract = run(scratch_, {"extract", pool_.url(), "vm/odd", out});
    if (row.error.empty()) {
      EXPECT_EQ(0, verify.status) << row.name << ": " << verify.out;
      EXPECT_EQ(0, extract.status) << row.name << ": " << extract.err;
      struct stat st;
      ASSERT_EQ(0, ::stat(out.c_str(), &st)) << row.name;
      // An accepted object extracts to a file of the full image size, 1 MiB.
      EXPECT_EQ(1 << 20, st.st_size) << row.name;
      continue;
    }
    EXPECT_EQ(1, verify.status) << row.name;
    // verify may fail before printing any JSON, as for the FIFO. In that case the message is
    // looked for in stderr.
    if (verify.status == 1 && !verify.out.empty()) {
      EXPECT_EQ(row.error, parsed(verify.out).value("error", "")) << row.name;
    } else {
      EXPECT_NE(std::string::npos, verify.err.find(row.error)) << row.name << ": " << verify.err;
    }
    EXPECT_EQ(1, extract.status) << row.name;
    EXPECT_NE(std::string::npos, extract.err.find("cloudosctl: " + row.error)) << row.name << ": " << extract.err;
    // extract prefixes its message with "cloudosctl: " on stderr.
    EXPECT_NE(0, access(out.c_str(), F_OK)) << row.name << ": a refused object leaves no output file";
  }
}

TEST_F(Cloudosctl_Pool, ExtractWritesASparseImage) {
  std::string out = scratch_.path() + "/disk.raw";
  Outcome r = run(scratch_, {"extract", pool_.url(), "/vm/disk_0.zst", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(source_.size(), parsed(r.out)["size"].get<std::uint64_t>());
  std::string image = read_file(out);
  ASSERT_EQ(source_.size(), image.size());
  std::string expect(source_.size(), '\0');
  for (const Block& b : blocks_) expect.replace(b.offset, b.length, source_, b.offset, b.length);
  EXPECT_TRUE(expect == image);
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  // st_blocks counts 512-byte units. Allocated space below the image size means the gaps were left
  // as holes.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, source_.size()) << "gaps are holes";

  // An existing output file is never overwritten.
  r = run(scratch_, {"extract", pool_.url(), "/vm/disk_0.zst", out});
  EXPECT_EQ(1, r.status);
  // The message carries the system's text for an existing file, and the earlier output must be
  // unchanged.
  EXPECT_EQ("cloudosctl: cannot create '" + out + "': File exists\n", r.err);
  EXPECT_TRUE(read_file(out) == image);
}

TEST_F(Cloudosctl_Pool, UsageErrors) {
  // Usage errors exit 2: no arguments, a missing object name, and an unknown subcommand. --help
  // exits 0. A refused object name exits 1, like other failures at run time.
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {{{}, 2}, {{"verify", pool_.url()}, 2}, {{"frobnicate"}, 2}, {{"extract", "--help"}, 0},
              {{"verify", pool_.url(), "../escape"}, 1}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.status, run(scratch_, r.args).status) << (r.args.empty() ? "" : r.args[0]);
  }
}

}  // namespace
