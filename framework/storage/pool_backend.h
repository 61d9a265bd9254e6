// One kind of backup pool: the store below Client_IO_Ex. A backend knows
// how to find, write and remove whole objects in its service; everything
// above it (names checked against the pool, buffering, rate limits,
// compression, the object format and its checksums) is shared by every
// kind and lives in Client_IO_Ex and the image writer and reader.
//
// The contract every backend keeps (the shared backend test suite checks
// it on each kind):
// - An object is visible under its name only when it is whole: a reader
//   never sees a half-written object, whatever happened to its writer.
// - commit(no_replace = true) is atomic: of two writers committing the
//   same name, exactly one succeeds, and an existing object is never
//   replaced.
// - An abandoned writer (abandon(), or destroyed before commit) leaves
//   nothing behind that carries the object's name.
// - Names are checked by Client_IO_Ex before they reach a backend (see
//   Pool_Object_Name); a backend maps them into its own space only below
//   the pool, so no name reaches outside it.
// - Reads are bounded: a reader hands out at most the bytes asked for at
//   open, and a short or damaged store is an error, never a short object.
// - Every wait on a remote service has a timeout.
//
// Errors: every failing call leaves its text in the backend's, reader's
// or writer's error(); Client_IO_Ex records and logs it once.
#ifndef FRAMEWORK_STORAGE_POOL_BACKEND_H
#define FRAMEWORK_STORAGE_POOL_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/client_io_base.h"

// An object name as given ("/vm//disk_0") and its checked components
// ("vm", "disk_0"): none empty, ".", ".." or holding '/' or NUL.
struct Pool_Object_Name {
  std::string text;
  std::vector<std::string> parts;

  // The components joined by '/': "vm/disk_0".
  std::string key() const;
  // Splits `text`; false with `why` for a name that is refused.
  static bool parse(const std::string& text, Pool_Object_Name& name, std::string& why);
};

class Pool_Object_Reader {
 public:
  virtual ~Pool_Object_Reader() = default;
  // Up to `length` bytes from where the last read ended: the count (less
  // only at the end of the range opened), 0 at its end, -1 on error.
  virtual std::int64_t read(void* buffer, std::size_t length) = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

class Pool_Object_Writer {
 public:
  // Destroying a writer that was not committed abandons it.
  virtual ~Pool_Object_Writer() = default;
  // Appends `length` bytes.
  virtual bool write(const void* data, std::size_t length) = 0;
  // Makes the object durable and visible under its name, replacing an
  // object of that name unless `no_replace`, which then fails and drops
  // the new one. The writer is finished either way.
  virtual bool commit(bool no_replace) = 0;
  // Drops what was written; nothing of it stays in the pool.
  virtual void abandon() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

class Pool_Backend {
 public:
  virtual ~Pool_Backend() = default;

  // Connects to the pool at `url` with the connection's options (the
  // pool's own options travel in Options::extra, see POOL_OPTIONS).
  virtual bool connect(const std::string& url, const Client_IO_Base::Options& options) = 0;
  // Opens `name` for reading from `offset`, at most `length` bytes (0: to
  // the end). `size` is the object's whole size.
  virtual std::unique_ptr<Pool_Object_Reader> open_read(const Pool_Object_Name& name,
                                                        std::uint64_t offset,
                                                        std::uint64_t length,
                                                        std::uint64_t& size) = 0;
  // Starts a new object `name`; nothing is visible before commit.
  virtual std::unique_ptr<Pool_Object_Writer> open_write(const Pool_Object_Name& name) = 0;
  // Removes `name`; an object that is not there is removed already.
  virtual bool remove(const Pool_Object_Name& name) = 0;
  // Every item stored below the pool's URL, by its name in the store:
  // objects and the kind's own pieces (parts, temporary files). For checks
  // and clean-up, not for finding backups (the catalog names them).
  virtual bool list_stored(std::vector<std::string>& names) = 0;
  // The transfer size that suits the service (reads are asked in it).
  virtual std::size_t io_size() const { return 1 << 20; }

  const std::string& error() const { return error_; }

  // The backend for `url`'s scheme ("file://", "rados://", "s3://"); null
  // with `error` for any other.
  static std::unique_ptr<Pool_Backend> make(const std::string& url, std::string& error);

  // The member of Options::extra that holds the pool's own options (the
  // "options" of its row: cluster, endpoint, user, key files).
  static const char* const POOL_OPTIONS;

 protected:
  std::string error_;
};

#endif
