// The s3:// pool against the RADOS Gateway that scripts/micro-ceph starts
// with MICRO_CEPH_RGW=1 (skipped when CLOUDOS_TEST_S3_ENDPOINT is not set),
// on its plain bucket and on its Object Lock bucket (versioned).
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/storage/pool_s3.h"
#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

namespace {

// Part and buffer sizes below are multiples of this mebibyte; for example, 5 * MIB is the part
// size that options() asks for.
const std::size_t MIB = 1u << 20;

// An unset variable reads as empty, so SetUp treats unset and empty alike when it decides whether
// to skip or to fail.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The same seed always gives the same bytes, so each case's data can be reproduced; callers pick
// different seeds so different objects never share content.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

// A name that fails to parse marks the test failed but still returns a default name, so the caller
// goes on and fails later at the pool.
Pool_Object_Name name_of(const std::string& text) {
  Pool_Object_Name name;
  std::string why;
  EXPECT_TRUE(Pool_Object_Name::parse(text, name, why)) << why;
  return name;
}

class S3_Pool_Test : public ::testing::Test {
 protected:
  // Without an endpoint the whole suite is skipped; with one, every other variable must be set
  // too, or each test fails here rather than against the gateway.
  void SetUp() override {
    endpoint_ = env("CLOUDOS_TEST_S3_ENDPOINT");
    if (endpoint_.empty()) GTEST_SKIP() << "CLOUDOS_TEST_S3_ENDPOINT is not set";
    access_ = env("CLOUDOS_TEST_S3_ACCESS_KEY");
    secret_file_ = env("CLOUDOS_TEST_S3_SECRET_KEY_FILE");
    bucket_ = env("CLOUDOS_TEST_S3_BUCKET");
    locked_ = env("CLOUDOS_TEST_S3_LOCKED_BUCKET");
    ASSERT_FALSE(access_.empty() || secret_file_.empty() || bucket_.empty() || locked_.empty())
        << "source the gateway's rgw.env";
    // A fresh prefix per test keeps runs apart in the shared buckets, and it lets leftovers list
    // only what this test made.
    prefix_ = "test-" + uuid_string();
  }

  // Keys in `extra` override the defaults, as when the refusal test swaps the secret key file;
  // part_size_mib 5 keeps parts small enough that a dozen MiB spans several of them.
  json::Value options(json::Value extra = json::Value::object()) const {
    json::Value o = {{"endpoint", endpoint_}, {"access_key", access_}, {"secret_key_file", secret_file_},
                     {"part_size_mib", 5}};
    for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
    return o;
  }

  // The backend is returned even when connect fails, so the test can read its error(); `expect`
  // says whether success or failure is the wanted outcome.
  std::unique_ptr<S3_Pool_Backend> connect(const std::string& bucket, json::Value extra = json::Value::object(),
                                           bool expect = true) {
    Client_IO_Base::Options o;
    o.extra[Pool_Backend::POOL_OPTIONS] = options(extra);
    std::unique_ptr<S3_Pool_Backend> backend(new S3_Pool_Backend());
    bool ok = backend->connect("s3://" + bucket + "/" + prefix_, o);
    EXPECT_EQ(expect, ok) << backend->error();
    return backend;
  }

  static bool put(Pool_Backend& backend, const std::string& name, const std::string& data, bool no_replace,
                  std::string* error = nullptr) {
    // A writer that cannot be opened counts as failure without filling `error`.
    std::unique_ptr<Pool_Object_Writer> writer = backend.open_write(name_of(name));
    if (!writer) return false;
    // In uneven pieces, as the image writer sends them.
    for (std::size_t at = 0; at < data.size();) {
      // Pieces of 1000003 bytes never line up with part boundaries; 12 MiB + 345 bytes takes 13
      // writes, the last one shorter.
      std::size_t n = std::min<std::size_t>(data.size() - at, 1000003);
      if (!writer->write(data.data() + at, n)) {
        if (error) *error = writer->error();
        return false;
      }
      at += n;
    }
    // With no_replace true, commit must fail when the name already exists; the writer's error is
    // copied out even on success.
    bool ok = writer->commit(no_replace);
    if (error) *error = writer->error();
    return ok;
  }

  // The object's bytes from `offset`, at most `length` (0: to the end);
  // false with the error.
  static bool get(Pool_Backend& backend, const std::string& name, std::string& out, std::string& error,
                  std::uint64_t offset = 0, std::uint64_t length = 0) {
    // open_read fills `size`, but the loop below does not use it and instead reads until read
    // returns 0.
    std::uint64_t size = 0;
    std::unique_ptr<Pool_Object_Reader> reader = backend.open_read(name_of(name), offset, length, size);
    if (!reader) {
      error = backend.error();
      return false;
    }
    out.clear();
    // With a buffer of 3 MiB + 7, reads do not fall on 5 MiB part boundaries; a negative count is
    // an error and zero is the end.
    std::string chunk(3 * MIB + 7, '\0');
    for (;;) {
      std::int64_t n = reader->read(&chunk[0], chunk.size());
      if (n < 0) {
        error = reader->error();
        return false;
      }
      if (n == 0) return true;
      out.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  // A raw client for checks the pool interface cannot make.
  std::unique_ptr<S3_Client> raw() const {
    // The client is configured on the bucket with no prefix and the default options, so it signs
    // requests as the pool does, while each request names its own bucket and key.
    std::unique_ptr<S3_Client> client(new S3_Client());
    S3_Pool_Backend::Config config;
    std::string error;
    EXPECT_TRUE(S3_Pool_Backend::configure("s3://" + bucket_, options(), config, error)) << error;
    EXPECT_TRUE(client->setup(config.settings, error)) << error;
    return client;
  }

  // Every key, version, delete marker and unfinished upload under the test's
  // prefix in `bucket`, one per line.
  std::string leftovers(const std::string& bucket) const {
    // "versions" lists every Version and DeleteMarker, and "uploads" lists every multipart upload
    // not yet finished or aborted; the "/" after the prefix keeps other tests' keys out, so an
    // empty result means this test left nothing behind.
    std::unique_ptr<S3_Client> client = raw();
    std::string found;
    for (const char* what : {"versions", "uploads"}) {
      S3_Client::Request request;
      request.method = "GET";
      request.bucket = bucket;
      request.query = {{what, ""}, {"prefix", prefix_ + "/"}};
      S3_Client::Reply reply = client->call(request);
      EXPECT_TRUE(reply.ok()) << reply.describe();
      for (const auto& e : s3_xml::elements(reply.body, {"Version", "DeleteMarker", "Upload"})) {
        std::string key;
        s3_xml::text(e.inner, "Key", key);
        found += e.name + " " + key + "\n";
      }
    }
    return found;
  }

  void clean(Pool_Backend& backend, const std::vector<std::string>& names) {
    for (const std::string& n : names) backend.remove(name_of(n));
  }

  std::string endpoint_, access_, secret_file_, bucket_, locked_, prefix_;
};

// Sizes around the part size (5 MiB here): empty, small, exactly one part,
// one byte over, and several parts with a partial last one.
TEST_F(S3_Pool_Test, WritesReadsAndRemovesOnBothKindsOfBucket) {
  // With 5 MiB parts, the largest size is sent as 5 MiB + 5 MiB + 2 MiB + 345 bytes.
  const std::size_t sizes[] = {0, 1, 5 * MIB, 5 * MIB + 1, 12 * MIB + 345};
  for (const std::string& bucket : {bucket_, locked_}) {
    std::unique_ptr<S3_Pool_Backend> backend = connect(bucket);
    // Only the Object Lock bucket is versioned, and the backend must have learned this while
    // connecting.
    ASSERT_EQ(bucket == locked_, backend->config().versioned);
    for (std::size_t size : sizes) {
      SCOPED_TRACE(bucket + " size " + std::to_string(size));
      const std::string name = "vm/disk_" + std::to_string(size);
      // Seeding with the size gives each size its own bytes, so a read that returned another
      // object's data would not match.
      const std::string data = random_bytes(size, static_cast<unsigned>(size));
      ASSERT_TRUE(put(*backend, name, data, true));
      std::string back, error;
      ASSERT_TRUE(get(*backend, name, back, error)) << error;
      EXPECT_TRUE(back == data);
      // Sizes of 10 or less are skipped because size - 10 would wrap around, and a length of 0
      // means "to the end"; for 5 MiB + 1 the range starts at byte 3 and stops 7 bytes short of
      // the end.
      if (size > 10) {
        ASSERT_TRUE(get(*backend, name, back, error, 3, size - 10)) << error;
        EXPECT_TRUE(back == data.substr(3, size - 10));
      }
      // A replacing commit is allowed when asked for.
      ASSERT_TRUE(put(*backend, name, "new", false));
      ASSERT_TRUE(get(*backend, name, back, error)) << error;
      EXPECT_EQ("new", back);
      ASSERT_TRUE(backend->remove(name_of(name))) << backend->error();
      EXPECT_FALSE(get(*backend, name, back, error));
      EXPECT_EQ("object '" + name + "' does not exist in the pool (s3://" + bucket + "/" + prefix_ + "/" + name + ")",
                error);
      // Removing twice must succeed, so removing an absent name is not an error.
      EXPECT_TRUE(backend->remove(name_of(name))) << "removing a missing object succeeds";
    }
    // On the versioned bucket, this expects remove to leave neither old versions nor delete
    // markers.
    EXPECT_EQ("", leftovers(bucket));
  }
}

TEST_F(S3_Pool_Test, NoReplaceKeepsAnExistingObject) {
  for (const std::string& bucket : {bucket_, locked_}) {
    // 100 bytes stays under one part, while 11 MiB spans three 5 MiB parts, so the existence check
    // covers both a single-part and a multipart commit.
    for (std::size_t size : {std::size_t(100), 11 * MIB}) {
      SCOPED_TRACE(bucket + " size " + std::to_string(size));
      std::unique_ptr<S3_Pool_Backend> backend = connect(bucket);
      const std::string first = random_bytes(size, 1), second = random_bytes(size, 2);
      ASSERT_TRUE(put(*backend, "set/obj", first, true));
      std::string error;
      // The second writer's bytes differ from the first's, so the read below shows which one was
      // kept.
      EXPECT_FALSE(put(*backend, "set/obj", second, true, &error));
      EXPECT_EQ("cannot finish object s3://" + bucket + "/" + prefix_ + "/set/obj (an object of that name exists)",
                error);
      std::string back;
      ASSERT_TRUE(get(*backend, "set/obj", back, error)) << error;
      EXPECT_TRUE(back == first);
      ASSERT_TRUE(backend->remove(name_of("set/obj"))) << backend->error();
      // The refused write must leave no version and no upload behind.
      EXPECT_EQ("", leftovers(bucket));
    }
  }
}

// Writers racing on one name, each with its own backend: exactly one wins
// each round, the object is the winner's, and the losers leave nothing.
TEST_F(S3_Pool_Test, NoReplaceRaceHasOneWinner) {
  const int WRITERS = 3, ROUNDS = 6;
  for (const std::string& bucket : {bucket_, locked_}) {
    for (std::size_t size : {std::size_t(1000), 6 * MIB}) {
      SCOPED_TRACE(bucket + " size " + std::to_string(size));
      std::vector<std::unique_ptr<S3_Pool_Backend>> backends;
      // Each writer has its own backend, so the race runs across separate connections rather than
      // through one client.
      for (int w = 0; w < WRITERS; ++w) backends.push_back(connect(bucket));
      for (int round = 0; round < ROUNDS; ++round) {
        const std::string name = "race/" + std::to_string(round);
        std::vector<std::string> data;
        // round * 10 + w gives every writer in every round its own seed; for example, round 2,
        // writer 1 uses seed 21.
        for (int w = 0; w < WRITERS; ++w) data.push_back(random_bytes(size, round * 10 + w));
        // These are ints rather than vector<bool>, because each thread writes only its own element
        // and vector<bool> packs elements into shared words.
        std::vector<int> won(WRITERS, 0);
        std::vector<std::thread> threads;
        for (int w = 0; w < WRITERS; ++w) {
          threads.emplace_back([&, w] { won[w] = put(*backends[w], name, data[w], true) ? 1 : 0; });
        }
        for (std::thread& t : threads) t.join();
        int winners = 0, winner = -1;
        for (int w = 0; w < WRITERS; ++w) {
          winners += won[w];
          if (won[w]) winner = w;
        }
        // However the threads interleave, exactly one commit must report success.
        ASSERT_EQ(1, winners) << "round " << round;
        std::string back, error;
        ASSERT_TRUE(get(*backends[0], name, back, error)) << error;
        EXPECT_TRUE(back == data[winner]) << "round " << round;
        const std::string left = leftovers(bucket);
        // Exactly one version may remain under the prefix: the losers' bytes leave no version,
        // delete marker or upload, even on the versioned bucket.
        EXPECT_EQ("Version " + prefix_ + "/" + name + "\n", left) << "round " << round;
        // Removing the winner before the next round keeps the leftovers check limited to the
        // current name.
        ASSERT_TRUE(backends[0]->remove(name_of(name))) << backends[0]->error();
      }
    }
  }
}

TEST_F(S3_Pool_Test, AbandonedWriteLeavesNothing) {
  for (const std::string& bucket : {bucket_, locked_}) {
    SCOPED_TRACE(bucket);
    std::unique_ptr<S3_Pool_Backend> backend = connect(bucket);
    // 11 MiB is more than two 5 MiB parts, so parts have already gone out before the writer is
    // abandoned or destroyed.
    const std::string data = random_bytes(11 * MIB, 3);
    {
      std::unique_ptr<Pool_Object_Writer> writer = backend->open_write(name_of("gone/abandoned"));
      ASSERT_TRUE(writer->write(data.data(), data.size()));
      writer->abandon();
      EXPECT_FALSE(writer->commit(true)) << "an abandoned writer is finished";
    }
    {
      // This writer goes out of scope at the brace without commit or abandon, and the empty
      // leftovers check expects its upload to be gone as well.
      std::unique_ptr<Pool_Object_Writer> writer = backend->open_write(name_of("gone/destroyed"));
      ASSERT_TRUE(writer->write(data.data(), data.size()));
    }
    EXPECT_EQ("", leftovers(bucket));
  }
}

// Parts go out while the next is filled: a part refused in flight (the
// upload aborted from outside, as a lifecycle rule or another tool may)
// fails the write or the commit with the part named, and nothing is left.
TEST_F(S3_Pool_Test, APartRefusedInFlightFailsTheObject) {
  std::unique_ptr<S3_Pool_Backend> backend = connect(bucket_);
  const std::string data = random_bytes(23 * MIB, 5);
  std::unique_ptr<Pool_Object_Writer> writer = backend->open_write(name_of("cut/obj"));
  ASSERT_TRUE(writer->write(data.data(), 6 * MIB));  // part 1 is on its way
  std::unique_ptr<S3_Client> client = raw();
  S3_Client::Request list;
  list.method = "GET";
  list.bucket = bucket_;
  // This lists the unfinished uploads under this test's prefix, which should hold only the open
  // writer's upload.
  list.query = {{"uploads", ""}, {"prefix", prefix_ + "/"}};
  S3_Client::Reply uploads = client->call(list);
  ASSERT_TRUE(uploads.ok()) << uploads.describe();
  int aborted = 0;
  for (const auto& e : s3_xml::elements(uploads.body, {"Upload"})) {
    std::string key, id;
    s3_xml::text(e.inner, "Key", key);
    s3_xml::text(e.inner, "UploadId", id);
    S3_Client::Request abort;
    abort.method = "DELETE";
    abort.bucket = bucket_;
    abort.key = key;
    abort.query = {{"uploadId", id}};
    // The upload is aborted through a second client, so every later part and the completion of
    // that upload are sent to an upload that no longer exists.
    ASSERT_TRUE(client->call(abort).ok());
    ++aborted;
  }
  // Finding exactly one upload shows that the writer started its multipart upload within the first
  // 6 MiB.
  ASSERT_EQ(1, aborted);
  // The remaining 17 MiB fill more parts; the failure may appear on a write or only at commit, so
  // both outcomes are accepted.
  bool written = writer->write(data.data() + 6 * MIB, data.size() - 6 * MIB);
  bool committed = written && writer->commit(true);
  EXPECT_FALSE(committed);
  EXPECT_NE(std::string::npos, writer->error().find("upload part ")) << writer->error();
  EXPECT_NE(std::string::npos, writer->error().find("s3://" + bucket_ + "/" + prefix_ + "/cut/obj"))
      << writer->error();
  // The writer is destroyed before the checks, and after that neither an object nor an upload may
  // remain.
  writer.reset();
  std::string back, error;
  EXPECT_FALSE(get(*backend, "cut/obj", back, error));
  EXPECT_EQ("", leftovers(bucket_));
}

TEST_F(S3_Pool_Test, ObjectLockKeepsObjectsUntilTheirRetentionEnds) {
  // object_lock_days 1 asks for each committed object to be retained for one day.
  std::unique_ptr<S3_Pool_Backend> backend = connect(locked_, {{"object_lock_days", 1}});
  const std::string data = random_bytes(6 * MIB, 4);
  ASSERT_TRUE(put(*backend, "locked/obj", data, true));
  // Retention refuses removal, and the error names the lock mode and when retention ends.
  EXPECT_FALSE(backend->remove(name_of("locked/obj")));
  const std::string& error = backend->error();
  EXPECT_NE(std::string::npos,
            error.find("cannot remove s3://" + locked_ + "/" + prefix_ + "/locked/obj: it is under Object Lock (COMPLIANCE) until "))
      << error;
  std::string back, read_error;
  ASSERT_TRUE(get(*backend, "locked/obj", back, read_error)) << read_error;
  EXPECT_TRUE(back == data);
  // The losing writer's version is dropped before it is ever locked.
  std::string lost;
  EXPECT_FALSE(put(*backend, "locked/obj", "other", true, &lost));
  // The locked object stays in the bucket until its day runs out; because each test uses a fresh
  // prefix, later runs do not see it.
  EXPECT_EQ("Version " + prefix_ + "/locked/obj\n", leftovers(locked_));

  // A bucket without Object Lock cannot keep the promise.
  std::unique_ptr<S3_Pool_Backend> plain = connect(bucket_, {{"object_lock_days", 1}}, false);
  // Connecting fails because the plain bucket has no Object Lock configuration, and the message
  // says how to create a suitable bucket.
  EXPECT_EQ("bucket \"" + bucket_ +
                "\" does not have Object Lock enabled (HTTP 404 ObjectLockConfigurationNotFoundError), which "
                "the pool option object_lock_days needs: create the bucket with Object Lock",
            plain->error());
}

TEST_F(S3_Pool_Test, RefusalsAndMissingThingsAreNamed) {
  // A wrong secret: refused, and the message holds no secret.
  const std::string wrong = ::testing::TempDir() + "/wrong-secret-" + uuid_string();
  // The pool reads the secret from a file, so the wrong key is written to a temporary file and
  // removed afterwards.
  std::ofstream(wrong) << "not-the-secret-key-0123456789\n";
  std::unique_ptr<S3_Pool_Backend> refused = connect(bucket_, {{"secret_key_file", wrong}}, false);
  // The refusal is reported on the versioning GET that connect sends, and the message points at
  // the two options to check.
  EXPECT_EQ("GET versioning of s3://" + bucket_ +
                ": access denied (HTTP 403 SignatureDoesNotMatch); check the pool's access_key and secret_key_file",
            refused->error());
  std::remove(wrong.c_str());

  // prefix_ is "test-" followed by a uuid, so substr(5, 8) takes the first 8 uuid characters and
  // gives each run its own bucket name that should not exist.
  std::unique_ptr<S3_Pool_Backend> missing = connect("no-such-bucket-" + prefix_.substr(5, 8), {}, false);
  EXPECT_EQ("bucket \"no-such-bucket-" + prefix_.substr(5, 8) + "\" does not exist at " + endpoint_,
            missing->error());

  std::unique_ptr<S3_Pool_Backend> backend = connect(bucket_);
  std::string back, error;
  EXPECT_FALSE(get(*backend, "never/written", back, error));
  EXPECT_EQ("object 'never/written' does not exist in the pool (s3://" + bucket_ + "/" + prefix_ + "/never/written)",
            error);
}

}  // namespace
