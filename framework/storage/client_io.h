// One stream to an object of a backup pool: what the image writer and
// reader need from a connection. Client_IO_Ex is the pool client; tests may
// put a thin wrapper here to make one call fail.
//
// Errors: every failure is recorded as error() and logged once where it is
// found. Image readers and writers report their own failures through the
// connection (set_error), so a caller always finds the reason in error().
// An error while an object is open for writing marks it failed(), and a
// failed object is never kept under its name. One thread at a time.
#ifndef FRAMEWORK_STORAGE_CLIENT_IO_H
#define FRAMEWORK_STORAGE_CLIENT_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/storage/client_io_base.h"

class Client_IO : public Client_IO_Base {
 public:
  enum Open_Mode { MODE_READ = 1, MODE_WRITE = 2 };

  // Reads up to `length` bytes of the open object, sequentially. Returns
  // the count (less than `length` only at the end), 0 at the end, -1 on error.
  virtual std::int64_t read(void* buffer, std::size_t length) = 0;
  // Appends `length` bytes to the object open for writing.
  virtual bool write(const void* data, std::size_t length) = 0;
  // Whether an object is open for writing.
  virtual bool writing() const = 0;

  // Bytes the object takes in the pool: its size when opened for reading,
  // the bytes written so far when writing. Stays valid after close.
  std::uint64_t storage_size() const { return storage_size_; }
  // Text of the last failure, "" when there was none.
  const std::string& error() const { return error_; }
  // Whether something failed since the object was opened.
  bool failed() const { return failed_; }
  // The options of the connection (compression, rate limits).
  const Options& options() const { return options_; }

  // Records `text` as the last failure and logs it at LM_ERROR.
  void set_error(const std::string& text);

 protected:
  // Forgets the failure state when a new object is opened.
  void reset_error_i();

  std::uint64_t storage_size_ = 0;
  Options options_;

 private:
  std::string error_;
  bool failed_ = false;
};

#endif
