#include "framework/storage/client_io_ex.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "framework/storage/pool_file.h"

namespace {

const std::size_t WRITE_BUFFER_SIZE = 1 << 20;

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time feeds the token bucket, so wall-clock jumps do not shorten or lengthen waits.
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int Client_IO_Ex::sync_directory_i(int dir_fd) { return ::fsync(dir_fd) == 0 ? 0 : errno; }

Client_IO_Ex::~Client_IO_Ex() { disconnect(); }

bool Client_IO_Ex::connect(const std::string& pool_url, const Options& options) {
  // Leaving the previous pool first abandons any object still being written; the bucket is reset
  // too, so one pool's wait history does not carry over.
  disconnect();
  reset_error_i();
  pool_url_ = pool_url;
  options_ = options;
  bucket_ = Token_Bucket();
  std::unique_ptr<Pool_Backend> backend;
  if (pool_url.compare(0, 7, "file://") == 0) {
    // The lambda routes directory syncs through the virtual sync_directory_i, so a subclass can
    // make them fail.
    backend.reset(new File_Pool_Backend([this](int fd) { return sync_directory_i(fd); }));
  } else {
    std::string error;
    backend = Pool_Backend::make(pool_url, error);
    if (!backend) {
      set_error(error);
      return false;
    }
  }
  if (!backend->connect(pool_url, options)) {
    set_error(backend->error());
    return false;
  }
  backend_ = std::move(backend);
  return true;
}

void Client_IO_Ex::disconnect() {
  if (is_open()) {
    if (mode_ == MODE_WRITE) abandon_i();
    reset_object_i();
  }
  backend_.reset();
}

bool Client_IO_Ex::open(const std::string& path, int mode, std::uint64_t offset, std::uint64_t length) {
  reset_error_i();
  if (!connected()) {
    set_error("cannot open '" + path + "': not connected to a pool");
    return false;
  }
  if (is_open()) {
    set_error("cannot open '" + path + "': object '" + path_ + "' is still open");
    return false;
  }
  if (mode != MODE_READ && mode != MODE_WRITE) {
    set_error("cannot open '" + path + "': unknown mode " + std::to_string(mode));
    return false;
  }
  if (mode == MODE_WRITE && (offset != 0 || length != 0)) {
    set_error("cannot open '" + path + "' for writing at an offset");
    return false;
  }
  Pool_Object_Name name;
  std::string why;
  if (!Pool_Object_Name::parse(path, name, why)) {
    set_error("object name '" + path + "' is refused: " + why);
    return false;
  }
  if (mode == MODE_READ) {
    std::uint64_t size = 0;
    reader_ = backend_->open_read(name, offset, length, size);
    if (!reader_) {
      set_error(backend_->error());
      return false;
    }
    storage_size_ = size;
    // Reads stage data in chunks of the backend's preferred I/O size; writes use the fixed 1 MiB
    // buffer.
    buffer_.resize(backend_->io_size());
  } else {
    writer_ = backend_->open_write(name);
    if (!writer_) {
      set_error(backend_->error());
      return false;
    }
    storage_size_ = 0;
    buffer_.resize(WRITE_BUFFER_SIZE);
  }
  path_ = path;
  mode_ = mode;
  buffer_pos_ = buffer_end_ = 0;
  return true;
}

bool Client_IO_Ex::close() {
  if (!is_open()) {
    set_error("cannot close: no object is open");
    return false;
  }
  if (mode_ == MODE_READ) {
    reset_object_i();
    return true;
  }
  // The earlier text is copied so its reason survives into the new message, which names the object
  // that is dropped.
  if (failed()) {
    std::string earlier = error();
    abandon_i();
    reset_object_i();
    set_error("object '" + path_ + "' is not kept after an earlier failure: " + earlier);
    return false;
  }
  if (!flush_i()) {
    std::string earlier = error();
    abandon_i();
    reset_object_i();
    set_error("cannot finish object '" + path_ + "' (write): " + earlier);
    return false;
  }
  // commit makes the object visible under its name; with no_replace_ set it must fail rather than
  // replace an existing one.
  if (!writer_->commit(no_replace_)) {
    std::string text = writer_->error();
    abandon_i();
    reset_object_i();
    set_error(text);
    return false;
  }
  reset_object_i();
  return true;
}

bool Client_IO_Ex::remove(const std::string& path) {
  if (!connected()) {
    set_error("cannot remove '" + path + "': not connected to a pool");
    return false;
  }
  Pool_Object_Name name;
  std::string why;
  if (!Pool_Object_Name::parse(path, name, why)) {
    set_error("object name '" + path + "' is refused: " + why);
    return false;
  }
  if (is_open()) {
    Pool_Object_Name open_name;
    // Only an open object with the same name components is dropped, so removing another object
    // leaves the current one open.
    if (Pool_Object_Name::parse(path_, open_name, why) && open_name.parts == name.parts) {
      if (mode_ == MODE_WRITE) abandon_i();
      reset_object_i();
    }
  }
  if (!backend_->remove(name)) {
    set_error(backend_->error());
    return false;
  }
  return true;
}

bool Client_IO_Ex::list_stored(std::vector<std::string>& names) {
  if (!connected()) {
    set_error("cannot list the pool: not connected to a pool");
    return false;
  }
  if (!backend_->list_stored(names)) {
    set_error(backend_->error());
    return false;
  }
  return true;
}

std::int64_t Client_IO_Ex::read(void* buffer, std::size_t length) {
  if (!is_open() || mode_ != MODE_READ) {
    set_error("cannot read: no object is open for reading");
    return -1;
  }
  char* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    if (buffer_pos_ == buffer_end_) {
      std::int64_t n = reader_->read(buffer_.data(), buffer_.size());
      if (n < 0) {
        set_error(reader_->error());
        return -1;
      }
      // An exhausted reader ends the loop early, so the count is short only at the end of the
      // object.
      if (n == 0) break;
      // Throttling counts bytes fetched from the pool, not bytes handed to the caller.
      throttle_i(static_cast<std::uint64_t>(n));
      buffer_pos_ = 0;
      buffer_end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = buffer_end_ - buffer_pos_;
    if (take > length - done) take = length - done;
    std::memcpy(out + done, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    done += take;
  }
  return static_cast<std::int64_t>(done);
}

bool Client_IO_Ex::write(const void* data, std::size_t length) {
  if (!is_open() || mode_ != MODE_WRITE) {
    set_error("cannot write: no object is open for writing");
    return false;
  }
  if (failed()) return false;
  const char* in = static_cast<const char*>(data);
  // With 700 KiB held, a 500 KiB write overflows the 1 MiB buffer: the 700 KiB is flushed, then
  // the 500 KiB copied in; a write of 1 MiB or more bypasses the buffer.
  if (buffer_end_ + length > buffer_.size()) {
    if (!flush_i()) return false;
    if (length >= buffer_.size()) return write_all_i(in, length);
  }
  std::memcpy(buffer_.data() + buffer_end_, in, length);
  buffer_end_ += length;
  return true;
}

bool Client_IO_Ex::flush_i() {
  if (buffer_end_ == 0) return true;
  std::size_t n = buffer_end_;
  // buffer_end_ is cleared before writing, so a failed write does not leave the same bytes queued
  // to be sent again.
  buffer_end_ = 0;
  return write_all_i(buffer_.data(), n);
}

bool Client_IO_Ex::write_all_i(const char* data, std::size_t length) {
  throttle_i(length);
  if (!writer_->write(data, length)) {
    set_error(writer_->error());
    return false;
  }
  storage_size_ += length;
  return true;
}

void Client_IO_Ex::throttle_i(std::uint64_t bytes) {
  std::uint64_t rate = options_.max_bytes_per_second(std::time(nullptr));
  double wait = bucket_.take(bytes, rate, monotonic_seconds());
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void Client_IO_Ex::abandon_i() {
  if (writer_) writer_->abandon();
}

void Client_IO_Ex::reset_object_i() {
  reader_.reset();
  writer_.reset();
  mode_ = 0;
  buffer_pos_ = buffer_end_ = 0;
  // Swapping with an empty vector releases the buffer's memory, which clear() would keep.
  std::vector<char>().swap(buffer_);
}
