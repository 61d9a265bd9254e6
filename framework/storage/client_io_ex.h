// The backup pool client. A pool is a URL; "file:///dir" keeps objects as
// files below dir. Object names are paths relative to the pool (a leading
// "/" means the pool's root): "." and ".." components and symbolic links
// anywhere below the pool are refused, so no name reaches outside it.
//
// Writing: an object opened for writing goes to a temporary name in its
// directory and is synced and renamed into place by close(). An object that
// is abandoned (removed, disconnected or destroyed before close, or closed
// after a failure) leaves nothing behind, neither under its name nor under
// the temporary one.
//
// Rate limits: reads and writes of a connection share one token bucket
// that follows the options' max_bytes_per_second at the time of each
// transfer. One connection per thread; different connections are
// independent.
#ifndef FRAMEWORK_STORAGE_CLIENT_IO_EX_H
#define FRAMEWORK_STORAGE_CLIENT_IO_EX_H

#include <cstdint>
#include <string>
#include <vector>

#include "framework/storage/client_io.h"
#include "framework/storage/token_bucket.h"

class Client_IO_Ex : public Client_IO {
 public:
  Client_IO_Ex() = default;
  ~Client_IO_Ex() override;
  Client_IO_Ex(const Client_IO_Ex&) = delete;
  Client_IO_Ex& operator=(const Client_IO_Ex&) = delete;

  // Connects to the pool at `pool_url`, whose directory must exist, unless
  // it lies below the pool root named by the options (POOL_ROOT_OPTION):
  // the missing folders between the root and it are then created, confined
  // to the root as object names are.
  bool connect(const std::string& pool_url, const Options& options);
  bool connected() const { return pool_fd_ >= 0; }
  // Abandons an unfinished write and leaves the pool.
  void disconnect();

  // Opens object `path` with mode MODE_READ (1) or MODE_WRITE (2). For
  // reading, `offset` is where reading starts and `length` how much may be
  // read (0: to the end). A write always starts a new object: both are 0.
  // Missing directories of a written object are created.
  bool open(const std::string& path, int mode, std::uint64_t offset = 0,
            std::uint64_t length = 0);
  bool is_open() const { return fd_ >= 0; }
  // Ends the open object; a written one is synced and put in place,
  // replacing an object of the same name unless no_replace is set.
  bool close();
  // Removes object `path`, abandoning it first when this connection is
  // writing it. Removing an object that is not there succeeds.
  bool remove(const std::string& path);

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
  // fsync of a directory (after a new entry in it): 0 or the errno. A
  // file system that cannot sync directories (EINVAL, ENOTSUP) is taken as
  // it is; any other error fails the step. Tests override it to fail.
  virtual int sync_directory_i(int dir_fd);

 private:
  // Opens the directory that holds `path` below the pool (creating it when
  // `create`) and gives its descriptor and the object's own name. A missing
  // directory sets *missing, when given, instead of recording an error.
  // connect() to a missing folder below the options' pool root.
  bool create_below_root_i(const std::string& pool_url);
  bool open_parent_i(const std::string& path, bool create, int& dir_fd, std::string& leaf,
                     bool* missing = nullptr);
  bool open_read_i(const std::string& path, int dir_fd, const std::string& leaf,
                   std::uint64_t offset, std::uint64_t length);
  bool open_write_i(const std::string& path, int dir_fd, const std::string& leaf);
  bool flush_i();
  bool write_all_i(const char* data, std::size_t length);
  void throttle_i(std::uint64_t bytes);
  void abandon_i();
  void reset_object_i();

  std::string pool_url_;
  int pool_fd_ = -1;
  bool no_replace_ = false;
  Token_Bucket bucket_;

  std::string path_;
  int mode_ = 0;
  int fd_ = -1;
  int dir_fd_ = -1;
  std::string leaf_;
  std::string temp_name_;
  std::uint64_t remaining_ = 0;  // bytes still readable
  std::vector<char> buffer_;
  std::size_t buffer_pos_ = 0;  // reading: next byte to hand out
  std::size_t buffer_end_ = 0;  // bytes in the buffer
};

#endif
