// The pool client: names confined to the pool, objects that appear only
// when finished, independent connections, and rate limits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "framework/storage/client_io_ex.h"
#include "framework/storage/compression.h"
#include "framework/storage/image_block_reader.h"
#include "framework/storage/image_block_writer.h"
#include "pool_fixture.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Three ways out of the pool are set up: a link at the top level, a link nested under a real
// directory, and a link to a single file. Every refused name must then fail the same way in both
// modes, with the exact message returned and also logged.
TEST(Client_IO_Ex, RefusesNamesThatLeaveThePool) {
  Temp_Dir pool, outside;
  write_file(outside.path() + "/secret", "outside data");
  fs::create_directory(pool.path() + "/real");
  fs::create_directory_symlink(outside.path(), pool.path() + "/link");
  // The expected message for 'real/deeper/secret' names 'deeper', so a link has to be caught at
  // any depth of the name, not only in its first component.
  fs::create_directory_symlink(outside.path(), pool.path() + "/real/deeper");
  fs::create_symlink(outside.path() + "/secret", pool.path() + "/real/leaf");

  // Each message quotes the name exactly as given and must match character for character.
  struct Row {
    std::string name;
    std::string error;
  } rows[] = {
      {"../x", "object name '../x' is refused: component '..' is not allowed"},
      {"a/../../x", "object name 'a/../../x' is refused: component '..' is not allowed"},
      {"/..", "object name '/..' is refused: component '..' is not allowed"},
      {"./x", "object name './x' is refused: component '.' is not allowed"},
      {"", "object name '' is refused: it does not name an object"},
      {"dir/", "object name 'dir/' is refused: it does not name an object"},
      {"link/secret", "object name 'link/secret' is refused: 'link' is a symbolic link"},
      {"real/deeper/secret", "object name 'real/deeper/secret' is refused: 'deeper' is a symbolic link"},
      {"real/leaf", "object name 'real/leaf' is refused: 'leaf' is a symbolic link"},
  };
  Log_Capture log;
  Client_IO_Ex io;
  // The error text is streamed into the assertion, so a failed connect reports its reason.
  ASSERT_TRUE(io.connect(pool.url(), Client_IO_Base::Options())) << io.error();
  for (const Row& r : rows) {
    for (int mode : {Client_IO::MODE_READ, Client_IO::MODE_WRITE}) {
      EXPECT_FALSE(io.open(r.name, mode, 0, 0)) << r.name << " mode " << mode;
      EXPECT_EQ(r.error, io.error()) << r.name << " mode " << mode;
      // The log line is the error with "Backup pool: " in front and a newline after. It is checked
      // once per mode, which only proves that at least one such entry exists.
      EXPECT_TRUE(log.has(LM_ERROR, "Backup pool: " + r.error + "\n")) << r.name;
    }
  }
  // Nothing was created or changed outside, and no object appeared inside.
  EXPECT_EQ((std::vector<std::string>{"secret"}), outside.files());
  EXPECT_EQ("outside data", read_file(outside.path() + "/secret"));
  // The pool must hold exactly the three links made above, so no open in either mode left a file
  // behind.
  EXPECT_EQ((std::vector<std::string>{"link", "real/deeper", "real/leaf"}), pool.files());
}

// The outside file's full absolute path is used as an object name. Reading it must report a
// missing object rather than open the real file, and writing it must create a new file below the
// pool root.
TEST(Client_IO_Ex, AbsoluteNamesStayInsideThePool) {
  Temp_Dir pool, outside;
  write_file(outside.path() + "/secret", "outside data");
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool.url(), Client_IO_Base::Options()));
  // A name with a leading "/" starts at the pool's root, whatever it spells.
  EXPECT_FALSE(io.open(outside.path() + "/secret", Client_IO::MODE_READ, 0, 0));
  EXPECT_EQ("object '" + outside.path() + "/secret' does not exist in the pool", io.error());
  // outside.path() begins with '/', so the object lands at pool.path() followed by that whole
  // path, inside directories that spell it out.
  ASSERT_TRUE(io.open(outside.path() + "/secret", Client_IO::MODE_WRITE, 0, 0)) << io.error();
  ASSERT_TRUE(io.write("inside", 6));
  ASSERT_TRUE(io.close()) << io.error();
  EXPECT_EQ("outside data", read_file(outside.path() + "/secret"));
  // Plain concatenation works as the expected location because the object name already starts with
  // a separator.
  EXPECT_EQ("inside", read_file(pool.path() + outside.path() + "/secret"));
}

// Each bad URL must fail connect with its exact message. Afterwards open must report "not
// connected" rather than act on a half-set pool.
TEST(Client_IO_Ex, RefusesUnsupportedOrMissingPools) {
  Temp_Dir pool;
  struct Row {
    std::string url;
    std::string error;
  } rows[] = {
      {"ftp://host/dir",
       "unsupported pool URL 'ftp://host/dir': expected file:///directory, rados://POOL[/NAMESPACE] or "
       "s3://BUCKET[/PREFIX]"},
      {"file://relative/dir", "unsupported pool URL 'file://relative/dir': expected file:///directory"},
      {"file://" + pool.path() + "/missing",
       "cannot open pool directory '" + pool.path() + "/missing': No such file or directory"},
  };
  for (const Row& r : rows) {
    // A fresh connection for each row, so state left by one failure cannot reach the next row.
    Client_IO_Ex io;
    EXPECT_FALSE(io.connect(r.url, Client_IO_Base::Options())) << r.url;
    EXPECT_EQ(r.error, io.error());
    EXPECT_FALSE(io.connected());
    EXPECT_FALSE(io.open("x", Client_IO::MODE_READ, 0, 0));
    EXPECT_EQ("cannot open 'x': not connected to a pool", io.error());
  }
}

// Each way of giving up an object being written leaves neither the object
// nor its temporary file.
TEST(Client_IO_Ex, AbandonedObjectLeavesNothing) {
  // give_up takes the unique_ptr by reference so that a row can destroy the connection itself. The
  // pool path is passed for the row that plants a directory.
  struct Row {
    const char* name;
    std::function<void(std::unique_ptr<Client_IO_Ex>&, const std::string& pool)> give_up;
  } rows[] = {
      {"destroyed without close", [](std::unique_ptr<Client_IO_Ex>& io, const std::string&) { io.reset(); }},
      {"removed while writing",
       [](std::unique_ptr<Client_IO_Ex>& io, const std::string&) { EXPECT_TRUE(io->remove("vm/disk_0.zst")); }},
      {"removed under another spelling of its name",
       [](std::unique_ptr<Client_IO_Ex>& io, const std::string&) {
         // The leading slash and the doubled separator must resolve to the same object as the open
         // name, so this remove also ends the pending write.
         EXPECT_TRUE(io->remove("/vm//disk_0.zst"));
         EXPECT_FALSE(io->is_open());
       }},
      {"disconnected", [](std::unique_ptr<Client_IO_Ex>& io, const std::string&) { io->disconnect(); }},
      {"closed after a failure",
       [](std::unique_ptr<Client_IO_Ex>& io, const std::string&) {
         // Recording an error by hand stands for a failure reported by a caller. Close then
         // refuses the object and names that earlier error.
         io->set_error("reading the image data at offset 0 failed (-1)");
         EXPECT_FALSE(io->close());
         EXPECT_EQ("object 'vm/disk_0.zst' is not kept after an earlier failure: reading the image "
                   "data at offset 0 failed (-1)",
                   io->error());
       }},
      {"closed after its image writer was destroyed unfinished",
       [](std::unique_ptr<Client_IO_Ex>& io, const std::string&) {
         {
           // The writer is destroyed after one block and without an end record. That leaves an
           // error on io, which the close below turns into a refusal.
           Image_Block_Writer writer(*io);
           ASSERT_TRUE(writer.init(65536, 4096, 1, 0));
           ASSERT_TRUE(writer.write_superblock("s", "i", 0, nullptr, 0));
           ASSERT_TRUE(writer.add_block({0, 4096}));
         }
         EXPECT_FALSE(io->close());
         EXPECT_EQ("object 'vm/disk_0.zst' is not kept after an earlier failure: the image writer "
                   "ended before the end record",
                   io->error());
       }},
      {"closed onto a directory in the way",
       [](std::unique_ptr<Client_IO_Ex>& io, const std::string& pool) {
         // A directory with a child sits at the final name, so the rename step fails. Only the
         // message prefix is checked because the system's error text follows it.
         fs::create_directories(pool + "/vm/disk_0.zst/inner");
         EXPECT_FALSE(io->close());
         EXPECT_EQ(0u, io->error().find("cannot finish object 'vm/disk_0.zst' (rename): ")) << io->error();
         fs::remove_all(pool + "/vm/disk_0.zst");
       }},
  };
  for (const Row& r : rows) {
    Temp_Dir pool;
    auto io = std::make_unique<Client_IO_Ex>();
    ASSERT_TRUE(io->connect(pool.url(), options_with(COMPR_ZSTD)));
    ASSERT_TRUE(io->open("vm/disk_0.zst", Client_IO::MODE_WRITE, 0, 0)) << r.name << io->error();
    // 3 << 20 is 3145728 bytes. Because this is past the buffer, data is already on disk, which is
    // why a part file must exist at this point.
    std::string data = make_data(3 << 20, 1, true);  // larger than the write buffer
    ASSERT_TRUE(io->write(data.data(), data.size()));
    std::vector<std::string> during = pool.files();
    ASSERT_EQ(1u, during.size()) << r.name;
    // The only file is a hidden sibling of the target in the same directory. Its name starts with
    // ".disk_0.zst.part-", and find() == 0 checks that prefix while leaving the suffix free.
    EXPECT_EQ(0u, during[0].find("vm/.disk_0.zst.part-")) << during[0];
    r.give_up(io, pool.path());
    // Whichever way the write was given up, no file may remain in the pool.
    EXPECT_TRUE(pool.files().empty()) << r.name << ": " << pool.files().size();
    // io is null after the reset row and disconnected after the disconnect row, so those rows skip
    // the follow-up.
    if (io && io->connected()) {
      // The connection can go on with another object.
      ASSERT_TRUE(io->open("vm/disk_1", Client_IO::MODE_WRITE, 0, 0)) << r.name << io->error();
      ASSERT_TRUE(io->write("x", 1));
      ASSERT_TRUE(io->close()) << r.name << io->error();
      EXPECT_EQ((std::vector<std::string>{"vm/disk_1"}), pool.files()) << r.name;
    }
  }
}

// A connection whose directory syncs fail with a chosen errno.
class Sync_Failing_IO : public Client_IO_Ex {
 public:
  // An error of 0 passes every sync through to the real one. Any other value is returned as the
  // sync result, and no sync is done.
  explicit Sync_Failing_IO(int error) : error_(error) {}
  // Counts every directory sync attempt, whether it failed or was passed through.
  int calls = 0;

 protected:
  int sync_directory_i(int dir_fd) override {
    ++calls;
    // The errno value itself is the return value, which is what the expected messages turn into
    // text.
    return error_ != 0 ? error_ : Client_IO_Ex::sync_directory_i(dir_fd);
  }

 private:
  int error_;
};

TEST(Client_IO_Ex, AFailedDirectorySyncFailsTheObjectUnlessTheFileSystemCannotSync) {
  // 'new/obj' first needs the directory 'new', and that new entry is synced during open, so EIO
  // fails the open itself. 'obj' creates no directory, so its only sync follows the rename at
  // close. EINVAL and ENOTSUP count as a file system that cannot sync directories, so both open
  // and close succeed.
  struct Row {
    int error;
    const char* name;
    const char* open_error;   // "" when open succeeds
    const char* close_error;  // "" when close succeeds
  } rows[] = {
      {EIO, "new/obj", "cannot sync the directory of new directory 'new' of object 'new/obj': Input/output error", ""},
      {EIO, "obj", "", "cannot finish object 'obj' (sync directory): Input/output error"},
      {ENOSPC, "obj", "", "cannot finish object 'obj' (sync directory): No space left on device"},
      {EINVAL, "new/obj", "", ""},
      {ENOTSUP, "new/obj", "", ""},
      {0, "new/obj", "", ""},
  };
  for (const Row& r : rows) {
    Temp_Dir pool;
    Sync_Failing_IO io(r.error);
    ASSERT_TRUE(io.connect(pool.url(), Client_IO_Base::Options()));
    std::string label = std::string(r.name) + " errno " + std::to_string(r.error);
    bool opened = io.open(r.name, Client_IO::MODE_WRITE, 0, 0);
    // An empty open_error string marks a row whose open should succeed.
    EXPECT_EQ(*r.open_error == '\0', opened) << label;
    if (!opened) {
      EXPECT_EQ(r.open_error, io.error()) << label;
      // A failed open must leave no file in the pool.
      EXPECT_TRUE(pool.files().empty()) << label;
      continue;
    }
    ASSERT_TRUE(io.write("data", 4));
    bool closed = io.close();
    EXPECT_EQ(*r.close_error == '\0', closed) << label;
    EXPECT_EQ(r.close_error, io.error()) << label;
    // An object whose rename may not last is not kept.
    std::vector<std::string> expected;
    // When close fails, the object must be gone, so the expected list stays empty.
    if (closed) expected.push_back(r.name);
    EXPECT_EQ(expected, pool.files()) << label;
    // Each new entry was synced: the directory made, then the rename.
    EXPECT_EQ(std::string(r.name) == "obj" ? 1 : 2, io.calls) << label;
  }
}

// The object is written as "/obj" and read as "obj", and both name the same object. The data is 2
// MiB + 12345 = 2109497 bytes, written in two calls.
TEST(Client_IO_Ex, ObjectAppearsWholeOnCloseAndReadsBackWithOffsets) {
  Temp_Dir pool;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool.url(), Client_IO_Base::Options()));
  std::string data = make_data((1 << 20) * 2 + 12345, 9, false);
  write_file(pool.path() + "/obj", "an older version");
  ASSERT_TRUE(io.open("/obj", Client_IO::MODE_WRITE, 0, 0));
  ASSERT_TRUE(io.write(data.data(), 100));
  ASSERT_TRUE(io.write(data.data() + 100, data.size() - 100));
  // The older content is still visible before close, because the new data goes elsewhere until
  // close puts it in place.
  EXPECT_EQ("an older version", read_file(pool.path() + "/obj"));
  ASSERT_TRUE(io.close()) << io.error();
  // After a write, storage_size is the stored size, here equal to the data size.
  EXPECT_EQ(data.size(), io.storage_size());
  EXPECT_EQ(data, read_file(pool.path() + "/obj"));

  // A length of 0 means up to the end. Offset 5 returns size − 5 bytes, an offset equal to the
  // size returns 0, and offset size − 3 with length 100 is clipped to the 3 bytes left.
  struct Row {
    std::uint64_t offset, length;
    std::size_t expect;
  } rows[] = {{0, 0, data.size()}, {5, 0, data.size() - 5}, {1000, 70000, 70000},
              {data.size(), 0, 0}, {data.size() - 3, 100, 3}};
  for (const Row& r : rows) {
    ASSERT_TRUE(io.open("obj", Client_IO::MODE_READ, r.offset, r.length)) << io.error();
    EXPECT_EQ(data.size(), io.storage_size());
    // The buffer is 10 bytes larger than the object, so a read that ran past the range would show
    // up in the count.
    std::string got(data.size() + 10, '\0');
    std::int64_t n = io.read(&got[0], got.size());
    ASSERT_EQ(static_cast<std::int64_t>(r.expect), n) << r.offset;
    EXPECT_EQ(data.substr(r.offset, r.expect), got.substr(0, r.expect)) << r.offset;
    // Once the range is used up, a further read returns 0.
    EXPECT_EQ(0, io.read(&got[0], 1));
    EXPECT_TRUE(io.close());
  }
  // An offset one past the end is refused, while an offset equal to the size is accepted as an
  // empty range in the rows above.
  EXPECT_FALSE(io.open("obj", Client_IO::MODE_READ, data.size() + 1, 0));
  EXPECT_FALSE(io.open("obj", Client_IO::MODE_WRITE, 10, 0));
  EXPECT_EQ("cannot open 'obj' for writing at an offset", io.error());
  EXPECT_TRUE(io.remove("obj"));
  // Removing a missing object succeeds, even when directories on its path are missing too.
  EXPECT_TRUE(io.remove("obj"));  // already gone
  EXPECT_TRUE(io.remove("no/such/dir/obj"));
  EXPECT_TRUE(pool.files().empty());
}

// Six threads, each with its own connection, write "/vm/disk/chunk_i" and so race to create vm and
// vm/disk. Threads 0 and 3 use LZOP and the rest ZSTD. Even-numbered threads get compressible
// data.
TEST(Client_IO_Ex, ConcurrentWritersToDifferentObjects) {
  Temp_Dir pool;
  const int N = 6;
  std::vector<std::string> images;
  std::vector<std::vector<Block>> blocks;
  for (int i = 0; i < N; ++i) {
    images.push_back(make_data(3 << 20, 100 + i, i % 2 == 0));
    blocks.push_back(random_blocks(images.back().size(), 200 + i));
  }
  // This is vector<int>, not vector<bool>, so each thread writes its own element rather than a bit
  // packed together with its neighbours.
  std::vector<int> ok(N, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    // Only i is captured by value. The vectors are captured by reference and outlive the threads,
    // since all of them are joined below.
    threads.emplace_back([&, i] {
      Client_IO_Ex io;
      // The same new directories for every thread, created concurrently.
      ok[i] = io.connect(pool.url(), options_with(i % 3 == 0 ? COMPR_LZOP : COMPR_ZSTD)) &&
              write_image(io, "/vm/disk/chunk_" + std::to_string(i), blocks[i], images[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(ok[i]) << i;
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool.url(), Client_IO_Base::Options()));
    ASSERT_TRUE(io.open("/vm/disk/chunk_" + std::to_string(i), Client_IO::MODE_READ, 0, 0));
    Image_Block_Reader reader(io);
    std::string back(images[i].size(), '\0');
    // Each piece is copied into back at its offset. Bytes outside the blocks stay zero and are not
    // compared.
    ASSERT_TRUE(reader.read_blocks_align(1 << 20, [&](const char* d, std::uint64_t n, std::uint64_t o) {
      std::copy(d, d + n, &back[o]);
      return true;
    })) << io.error();
    for (const Block& b : blocks[i]) {
      ASSERT_EQ(images[i].substr(b.offset, b.length), back.substr(b.offset, b.length)) << i;
    }
  }
  // Exactly N files, so no part file was left over by any thread.
  EXPECT_EQ(static_cast<std::size_t>(N), pool.files().size());
}

// The waits are what the bucket computed, not measured time; both
// directions count against the one limit.
TEST(Client_IO_Ex, RateLimitCountsWritesAndReads) {
  // all_day keeps its default window. The 1 MiB/s row expects a wait, so that window covers the
  // current time.
  Temp_Dir pool;
  Client_IO_Base::Options limited;
  Client_IO_Base::Rate_Control all_day;
  all_day.max_bytes_per_second = 1 << 20;
  limited.rate_controls.push_back(all_day);
  Client_IO_Base::Options not_now = limited;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The minute of the day runs from 0 to 1439. The modulo wraps past midnight: at 23:00, minute
  // 1380 gives a window from 60 to 120, still two hours ahead.
  int minute = local.tm_hour * 60 + local.tm_min;
  not_now.rate_controls[0].from_minute = (minute + 120) % 1440;  // a window two hours away
  not_now.rate_controls[0].to_minute = (minute + 180) % 1440;

  struct Row {
    const char* name;
    Client_IO_Base::Options options;
    double write_wait, total_wait;  // upper bounds; work in between only shortens them
  } rows[] = {
      {"unlimited", Client_IO_Base::Options(), 0, 0},
      {"a window that is not now", not_now, 0, 0},
      // 1.5 MiB each way at 1 MiB/s, starting with a full bucket.
      {"1 MiB/s", limited, 0.5, 2.0},
  };
  // 3 << 19 is 1572864 bytes, 1.5 MiB. The bucket starts with one second's worth, 1 MiB, so the
  // write waits 0.5 s. Reading 1.5 MiB with no credit left adds 1.5 s, for 2.0 s in all.
  std::string data = make_data(3 << 19, 5, false);
  for (const Row& r : rows) {
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool.url(), r.options));
    ASSERT_TRUE(io.open("obj", Client_IO::MODE_WRITE, 0, 0));
    ASSERT_TRUE(io.write(data.data(), data.size()));
    ASSERT_TRUE(io.close());
    // total_wait accumulates over the connection's whole life, which is why the read is checked
    // against the combined bound.
    EXPECT_LE(io.bucket().total_wait(), r.write_wait) << r.name;
    EXPECT_GE(io.bucket().total_wait(), r.write_wait * 0.8) << r.name;
    ASSERT_TRUE(io.open("obj", Client_IO::MODE_READ, 0, 0));
    std::string back(data.size(), '\0');
    ASSERT_EQ(static_cast<std::int64_t>(data.size()), io.read(&back[0], back.size()));
    EXPECT_LE(io.bucket().total_wait(), r.total_wait) << r.name;
    EXPECT_GE(io.bucket().total_wait(), r.total_wait * 0.8) << r.name;
  }
}

}  // namespace
