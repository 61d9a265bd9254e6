#include "framework/storage/client_io_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <cerrno>
#include <cstring>
#include <ctime>
#include <chrono>
#include <thread>

#include "framework/util/plain_name.h"
#include "framework/util/strings.h"

namespace {

const std::size_t BUFFER_SIZE = 1 << 20;
const char FILE_SCHEME[] = "file://";

std::string errno_text(int err) { return std::strerror(err); }

// The components of an object name; false with `why` for a refused name.
bool split_name(const std::string& path, std::vector<std::string>& parts, std::string& why) {
  if (path.find('\0') != std::string::npos) {
    why = "it contains a NUL character";
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && !is_plain_name(part)) {
      why = "component '" + part + "' is not allowed";
      return false;
    }
    if (!part.empty()) parts.push_back(part);
    start = slash + 1;
  }
  if (parts.empty() || path.back() == '/') {
    why = "it does not name an object";
    return false;
  }
  return true;
}

// Whether two names denote the same object ("/a//b" and "a/b" do).
bool same_name(const std::string& a, const std::string& b) {
  std::vector<std::string> pa, pb;
  std::string why;
  return split_name(a, pa, why) && split_name(b, pb, why) && pa == pb;
}

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Puts `from` in place as `to` unless `to` exists (errno EEXIST): an
// object written once is never replaced by another with the same name.
bool rename_noreplace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link refuses an existing name too.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir_fd, from.c_str(), 0);
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether a directory sync's result lets the step go on: file systems
// that cannot sync a directory say so with EINVAL or ENOTSUP.
bool directory_synced(int err) { return err == 0 || err == EINVAL || err == ENOTSUP; }

}  // namespace

int Client_IO_Ex::sync_directory_i(int dir_fd) { return ::fsync(dir_fd) == 0 ? 0 : errno; }

Client_IO_Ex::~Client_IO_Ex() { disconnect(); }

bool Client_IO_Ex::connect(const std::string& pool_url, const Options& options) {
  disconnect();
  reset_error_i();
  pool_url_ = pool_url;
  options_ = options;
  bucket_ = Token_Bucket();
  if (pool_url.compare(0, sizeof FILE_SCHEME - 1, FILE_SCHEME) != 0 ||
      pool_url.size() < sizeof FILE_SCHEME || pool_url[sizeof FILE_SCHEME - 1] != '/') {
    set_error("unsupported pool URL '" + pool_url + "': expected file:///directory");
    return false;
  }
  std::string dir = pool_url.substr(sizeof FILE_SCHEME - 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && create_below_root_i(pool_url)) return true;
    set_error("cannot open pool directory '" + dir + "': " + errno_text(err));
    return false;
  }
  pool_fd_ = fd;
  return true;
}

bool Client_IO_Ex::create_below_root_i(const std::string& pool_url) {
  auto root_it = options_.extra.find(POOL_ROOT_OPTION);
  if (root_it == options_.extra.end() || !root_it->second.is_string()) return false;
  std::string root = root_it->second.get<std::string>();
  while (root.size() > sizeof FILE_SCHEME && root.back() == '/') root.pop_back();
  if (root.compare(0, sizeof FILE_SCHEME - 1, FILE_SCHEME) != 0 ||
      pool_url.compare(0, root.size(), root) != 0 || pool_url.size() <= root.size() + 1 ||
      pool_url[root.size()] != '/') {
    return false;
  }
  std::string root_dir = root.substr(sizeof FILE_SCHEME - 1);
  int fd = ::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The folders below the root are made and opened like an object's
  // directories, with the same refusals ("..", symbolic links); the leaf
  // name only ends the walk.
  pool_fd_ = fd;
  int dir_fd = -1;
  std::string leaf;
  bool ok = open_parent_i(pool_url.substr(root.size()) + "/-", true, dir_fd, leaf);
  close_fd(pool_fd_);
  if (!ok) return false;
  pool_fd_ = dir_fd;
  return true;
}

void Client_IO_Ex::disconnect() {
  if (is_open()) {
    if (mode_ == MODE_WRITE) abandon_i();
    reset_object_i();
  }
  close_fd(pool_fd_);
}

bool Client_IO_Ex::open_parent_i(const std::string& path, bool create, int& dir_fd,
                                 std::string& leaf, bool* missing) {
  std::vector<std::string> parts;
  std::string why;
  if (!split_name(path, parts, why)) {
    set_error("object name '" + path + "' is refused: " + why);
    return false;
  }
  int fd = ::dup(pool_fd_);
  if (fd < 0) {
    set_error("cannot use the pool directory: " + errno_text(errno));
    return false;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, part.c_str(), 0750) == 0) {
        // The new directory's entry must survive a crash like the object.
        int err = sync_directory_i(fd);
        if (!directory_synced(err)) {
          ::close(fd);
          set_error("cannot sync the directory of new directory '" + part + "' of object '" +
                    path + "': " + errno_text(err));
          return false;
        }
      } else if (errno != EEXIST) {
        int err = errno;
        ::close(fd);
        set_error("cannot create directory '" + part + "' of object '" + path + "': " +
                  errno_text(err));
        return false;
      }
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int err = errno;
    struct stat st;
    bool is_link = next < 0 && (err == ELOOP || err == ENOTDIR) &&
                   ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(fd);
    if (next < 0) {
      if (is_link) {
        set_error("object name '" + path + "' is refused: '" + part + "' is a symbolic link");
      } else if (err == ENOENT) {
        if (missing) {
          *missing = true;
          return false;
        }
        set_error("object '" + path + "' does not exist in the pool");
      } else {
        set_error("cannot open directory '" + part + "' of object '" + path + "': " +
                  errno_text(err));
      }
      return false;
    }
    fd = next;
  }
  dir_fd = fd;
  leaf = parts.back();
  return true;
}

bool Client_IO_Ex::open(const std::string& path, int mode, std::uint64_t offset,
                        std::uint64_t length) {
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
  int dir_fd = -1;
  std::string leaf;
  if (!open_parent_i(path, mode == MODE_WRITE, dir_fd, leaf)) return false;
  bool opened = mode == MODE_READ ? open_read_i(path, dir_fd, leaf, offset, length)
                                  : open_write_i(path, dir_fd, leaf);
  if (!opened) return false;
  path_ = path;
  leaf_ = leaf;
  mode_ = mode;
  buffer_.resize(BUFFER_SIZE);
  buffer_pos_ = buffer_end_ = 0;
  return true;
}

// Takes `dir_fd` in every case.
bool Client_IO_Ex::open_read_i(const std::string& path, int dir_fd, const std::string& leaf,
                               std::uint64_t offset, std::uint64_t length) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a peer before
  // fstat can refuse it; a regular file is read blocking as usual.
  int fd = ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  ::close(dir_fd);
  if (fd < 0) {
    if (err == ELOOP) {
      set_error("object name '" + path + "' is refused: '" + leaf + "' is a symbolic link");
    } else if (err == ENOENT) {
      set_error("object '" + path + "' does not exist in the pool");
    } else {
      set_error("cannot open object '" + path + "': " + errno_text(err));
    }
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    set_error("object '" + path + "' is not a regular file");
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
    ::close(fd);
    set_error("cannot open object '" + path + "': " + errno_text(err));
    return false;
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (offset > size || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd);
    set_error("cannot read object '" + path + "' from offset " + std::to_string(offset));
    return false;
  }
  remaining_ = size - offset;
  if (length != 0 && length < remaining_) remaining_ = length;
  storage_size_ = size;
  fd_ = fd;
  return true;
}

// Takes `dir_fd`: kept open until close for the rename, else closed.
bool Client_IO_Ex::open_write_i(const std::string& path, int dir_fd, const std::string& leaf) {
  struct stat st;
  if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ::close(dir_fd);
    set_error("object name '" + path + "' is refused: '" + leaf + "' is a symbolic link");
    return false;
  }
  std::string temp = "." + leaf + ".part-" + uuid_string().substr(0, 8);
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0640);
  if (fd < 0) {
    int err = errno;
    ::close(dir_fd);
    set_error("cannot create object '" + path + "': " + errno_text(err));
    return false;
  }
  storage_size_ = 0;
  fd_ = fd;
  dir_fd_ = dir_fd;
  temp_name_ = temp;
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
  if (failed()) {
    std::string earlier = error();
    abandon_i();
    reset_object_i();
    set_error("object '" + path_ + "' is not kept after an earlier failure: " + earlier);
    return false;
  }
  std::string step;
  int err = 0;
  if (!flush_i()) {
    step = "write";
    err = EIO;
  } else if (::fsync(fd_) != 0) {
    step = "sync";
    err = errno;
  } else if (::close(fd_) != 0) {
    step = "close";
    err = errno;
    fd_ = -1;
  } else {
    fd_ = -1;
    bool placed = no_replace_ ? rename_noreplace(dir_fd_, temp_name_, leaf_)
                              : ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, leaf_.c_str()) == 0;
    if (!placed) {
      err = errno;
      step = no_replace_ && err == EEXIST ? "an object of that name exists" : "rename";
    } else if (!directory_synced(err = sync_directory_i(dir_fd_))) {
      // The rename may not survive a crash: the object is not kept.
      step = "sync directory";
      ::unlinkat(dir_fd_, leaf_.c_str(), 0);
    } else {
      err = 0;
    }
  }
  std::string path = path_;
  if (!step.empty()) {
    abandon_i();
    reset_object_i();
    set_error("cannot finish object '" + path + "' (" + step + "): " + errno_text(err));
    return false;
  }
  temp_name_.clear();
  reset_object_i();
  return true;
}

bool Client_IO_Ex::remove(const std::string& path) {
  if (!connected()) {
    set_error("cannot remove '" + path + "': not connected to a pool");
    return false;
  }
  if (is_open() && same_name(path, path_)) {
    if (mode_ == MODE_WRITE) abandon_i();
    reset_object_i();
  }
  int dir_fd = -1;
  std::string leaf;
  bool missing = false;
  if (!open_parent_i(path, false, dir_fd, leaf, &missing)) return missing;
  int rc = ::unlinkat(dir_fd, leaf.c_str(), 0);
  int err = errno;
  ::close(dir_fd);
  if (rc != 0 && err != ENOENT) {
    set_error("cannot remove object '" + path + "': " + errno_text(err));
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
      if (remaining_ == 0) break;
      std::size_t want = remaining_ < buffer_.size() ? remaining_ : buffer_.size();
      throttle_i(want);
      ssize_t n = ::read(fd_, buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        set_error("cannot read object '" + path_ + "': " + errno_text(errno));
        return -1;
      }
      if (n == 0) {
        remaining_ = 0;
        break;
      }
      buffer_pos_ = 0;
      buffer_end_ = static_cast<std::size_t>(n);
      remaining_ -= static_cast<std::uint64_t>(n);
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
  buffer_end_ = 0;
  return write_all_i(buffer_.data(), n);
}

bool Client_IO_Ex::write_all_i(const char* data, std::size_t length) {
  throttle_i(length);
  while (length > 0) {
    ssize_t n = ::write(fd_, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error("cannot write object '" + path_ + "': " + errno_text(errno));
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    storage_size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void Client_IO_Ex::throttle_i(std::uint64_t bytes) {
  std::uint64_t rate = options_.max_bytes_per_second(std::time(nullptr));
  double wait = bucket_.take(bytes, rate, monotonic_seconds());
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

void Client_IO_Ex::abandon_i() {
  close_fd(fd_);
  if (dir_fd_ >= 0 && !temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  temp_name_.clear();
}

void Client_IO_Ex::reset_object_i() {
  close_fd(fd_);
  close_fd(dir_fd_);
  mode_ = 0;
  leaf_.clear();
  temp_name_.clear();
  remaining_ = 0;
  buffer_pos_ = buffer_end_ = 0;
  std::vector<char>().swap(buffer_);
}
