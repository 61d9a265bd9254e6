// The backup pool client. A pool is a URL; its scheme chooses the backend
// that stores the objects ("file:///dir": files below dir; "rados://": a
// Ceph pool; "s3://": a bucket; see pool_backend.h for what each keeps).
// Object names are paths relative to the pool (a leading "/" means the
// pool's root): "." and ".." components are refused here for every kind,
// and a backend never maps a name outside its pool.
//
// Writing: an object opened for writing becomes visible under its name
// only when close() commits it whole. An object that is abandoned
// (removed, disconnected or destroyed before close, or closed after a
// failure) leaves nothing behind.
//
// Rate limits: reads and writes of a connection share one token bucket
// that follows the options' max_bytes_per_second at the time of each
// transfer. One connection per thread; different connections are
// independent.
#ifndef FRAMEWORK_STORAGE_CLIENT_IO_EX_H
#define FRAMEWORK_STORAGE_CLIENT_IO_EX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/client_io.h"
#include "framework/storage/pool_backend.h"
#include "framework/storage/token_bucket.h"

class Client_IO_Ex : public Client_IO {
 public:
  Client_IO_Ex() = default;
  ~Client_IO_Ex() override;
  Client_IO_Ex(const Client_IO_Ex&) = delete;
  Client_IO_Ex& operator=(const Client_IO_Ex&) = delete;

  // Connects to the pool at `pool_url`. A folder pool's directory must
  // exist, unless it lies below the pool root named by the options
  // (POOL_ROOT_OPTION): the missing folders between the root and it are
  // then created, confined to the root as object names are.
  bool connect(const std::string& pool_url, const Options& options);
  bool connected() const { return backend_ != nullptr; }
  // Abandons an unfinished write and leaves the pool.
  void disconnect();

  // Opens object `path` with mode MODE_READ (1) or MODE_WRITE (2). For
  // reading, `offset` is where reading starts and `length` how much may be
  // read (0: to the end). A write always starts a new object: both are 0.
  // Missing directories of a written object are created.
  bool open(const std::string& path, int mode, std::uint64_t offset = 0,
            std::uint64_t length = 0);
  bool is_open() const { return reader_ || writer_; }
  // Ends the open object; a written one is made durable and put in place,
  // replacing an object of the same name unless no_replace is set.
  bool close();
  // Removes object `path`, abandoning it first when this connection is
  // writing it. Removing an object that is not there succeeds.
  bool remove(const std::string& path);

  // Every item stored below the pool URL, by its name in the store
  // (objects and the kind's own pieces): for checks and clean-up.
  bool list_stored(std::vector<std::string>& names);

  std::int64_t read(void* buffer, std::size_t length) override;
  bool write(const void* data, std::size_t length) override;
  bool writing() const override { return is_open() && mode_ == MODE_WRITE; }

  // With `on`, close() never replaces an existing object: it fails and
  // drops the new one instead (writers of backup sets, whose objects must
  // never overwrite another set's). Off by default.
  void no_replace(bool on) { no_replace_ = on; }

  const std::string& pool_url() const { return pool_url_; }
  const std::string& path() const { return path_; }
  // The connection's rate-limit state (how long it has waited so far).
  const Token_Bucket& bucket() const { return bucket_; }

 protected:
  // fsync of a folder pool's directory (after a new entry in it): 0 or the
  // errno. A file system that cannot sync directories (EINVAL, ENOTSUP) is
  // taken as it is; any other error fails the step. Tests override it to
  // fail.
  virtual int sync_directory_i(int dir_fd);

 private:
  bool flush_i();
  bool write_all_i(const char* data, std::size_t length);
  void throttle_i(std::uint64_t bytes);
  void abandon_i();
  void reset_object_i();

  std::string pool_url_;
  std::unique_ptr<Pool_Backend> backend_;
  bool no_replace_ = false;
  Token_Bucket bucket_;

  std::string path_;
  int mode_ = 0;
  std::unique_ptr<Pool_Object_Reader> reader_;
  std::unique_ptr<Pool_Object_Writer> writer_;
  std::vector<char> buffer_;
  std::size_t buffer_pos_ = 0;  // reading: next byte to hand out
  std::size_t buffer_end_ = 0;  // bytes in the buffer
};

#endif
