/*
 * Stores each pool object as a file below one directory descriptor opened at connect, reaching
 * every name's directories with openat and O_NOFOLLOW from that descriptor. open_read walks to the
 * parent through open_parent_i, accepts only a regular file and hands a File_Reader a byte budget
 * for the range. open_write creates a hidden temporary beside the object's name, and File_Writer
 * fsyncs it, renames it into place and syncs the directory at commit, so a crash never leaves the
 * name pointing at a partial file. Directory syncs go through sync_directory, which tests can
 * replace; list_stored walks the whole tree.
 */
#include "framework/storage/pool_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <cerrno>
#include <cstring>

#include "framework/util/strings.h"

namespace {

const char FILE_SCHEME[] = "file://";

std::string errno_text(int err) { return std::strerror(err); }

// Closes only an open descriptor and always resets it to -1, so calling it twice on the same
// variable does nothing the second time.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether a directory sync's result lets the step go on: file systems
// that cannot sync a directory say so with EINVAL or ENOTSUP.
bool directory_synced(int err) { return err == 0 || err == EINVAL || err == ENOTSUP; }

// Puts `from` in place as `to` unless `to` exists (errno EEXIST): an
// object written once is never replaced by another with the same name.
bool rename_noreplace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS mean the kernel or file system lacks RENAME_NOREPLACE; any other errno,
  // EEXIST included, goes back to the caller as the result.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link refuses an existing name too.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir_fd, from.c_str(), 0);
  // Only the link decides success; the unlink of the temporary name is not checked.
  return true;
}

// Reads one regular file from the position open_read seeked to; `remaining` is the byte budget of
// the opened range, so no call reads past its end.
class File_Reader : public Pool_Object_Reader {
 public:
  File_Reader(int fd, std::uint64_t remaining, const std::string& name)
      : fd_(fd), remaining_(remaining), name_(name) {}
  ~File_Reader() override { close_fd(fd_); }

  std::int64_t read(void* buffer, std::size_t length) override {
    // Clamps the request to the budget, so a reader opened for 30 bytes answers a 1 MiB request
    // with at most 30.
    if (length > remaining_) length = static_cast<std::size_t>(remaining_);
    while (length > 0) {
      ssize_t n = ::read(fd_, buffer, length);
      // A signal interrupting the read is not an error; the same read is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "cannot read object '" + name_ + "': " + errno_text(errno);
        return -1;
      }
      // A zero-byte read ends the reader: remaining_ drops to 0 and every later call returns 0
      // without touching the file.
      remaining_ = n == 0 ? 0 : remaining_ - static_cast<std::uint64_t>(n);
      // One successful read per call, so the count can be lower than asked even before the end of
      // the range.
      return n;
    }
    return 0;
  }

 private:
  int fd_;
  std::uint64_t remaining_;
  std::string name_;
};

// Owns the temporary file's descriptor and its directory's descriptor; it keeps a reference to the
// backend for sync_directory at commit, so the backend must outlive it.
class File_Writer : public Pool_Object_Writer {
 public:
  File_Writer(const File_Pool_Backend& pool, int fd, int dir_fd, const std::string& temp,
              const std::string& leaf, const std::string& name)
      : pool_(pool), fd_(fd), dir_fd_(dir_fd), temp_(temp), leaf_(leaf), name_(name) {}
  // After a successful commit fd_ is -1 and temp_ is empty, so this abandon leaves the committed
  // file alone.
  ~File_Writer() override {
    abandon();
    close_fd(dir_fd_);
  }

  bool write(const void* data, std::size_t length) override {
    const char* p = static_cast<const char*>(data);
    // write may store fewer bytes than asked; the loop goes on with the rest until all are written
    // or one call fails.
    while (length > 0) {
      ssize_t n = ::write(fd_, p, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = "cannot write object '" + name_ + "': " + errno_text(errno);
        return false;
      }
      p += n;
      length -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
    // The disk starts writing what is written as it goes, so the sync at
    // commit waits for the last few MiB and not for the whole object. The
    // sync decides: a failure here changes nothing.
    if (written_ - started_ >= WRITEBACK_STEP) {
      ::sync_file_range(fd_, static_cast<off64_t>(started_), static_cast<off64_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      // Example: with nothing started, writes reaching 9 MiB ask writeback of bytes 0 to 9 MiB and
      // move started_ to 9 MiB; the next request waits for 17 MiB.
      started_ = written_;
    }
    return true;
  }

  // Steps in order: sync the file, close it, rename it into place, sync the directory; the first
  // step that fails names the error and the writer is abandoned.
  bool commit(bool no_replace) override {
    std::string step;
    int err = 0;
    // A negative descriptor means the writer was already committed or abandoned.
    if (fd_ < 0) {
      step = "write";
      err = EBADF;
    } else if (::fsync(fd_) != 0) {
      step = "sync";
      err = errno;
    } else if (::close(fd_) != 0) {
      step = "close";
      err = errno;
      fd_ = -1;
    } else {
      fd_ = -1;
      // Temporary and final names share one directory, so the rename stays within one file system;
      // plain renameat replaces any existing file.
      bool placed = no_replace ? rename_noreplace(dir_fd_, temp_, leaf_)
                               : ::renameat(dir_fd_, temp_.c_str(), dir_fd_, leaf_.c_str()) == 0;
      if (!placed) {
        err = errno;
        // errno is read at once, before other calls can change it; EEXIST can come from renameat2
        // or from the linkat fallback.
        step = no_replace && err == EEXIST ? "an object of that name exists" : "rename";
      } else if (!directory_synced(err = pool_.sync_directory(dir_fd_))) {
        // The rename may not survive a crash: the object is not kept.
        step = "sync directory";
        ::unlinkat(dir_fd_, leaf_.c_str(), 0);
      } else {
        // Clearing the temporary name is what stops abandon, in the destructor, from unlinking
        // anything.
        temp_.clear();
        err = 0;
      }
    }
    if (!step.empty()) {
      abandon();
      error_ = "cannot finish object '" + name_ + "' (" + step + "): " + errno_text(err);
      return false;
    }
    return true;
  }

  // Safe to repeat: the descriptor and temporary name are cleared, so a second call does nothing.
  void abandon() override {
    close_fd(fd_);
    if (dir_fd_ >= 0 && !temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
  }

 private:
  // 8 MiB: the amount written between two writeback requests.
  static const std::uint64_t WRITEBACK_STEP = 8 << 20;

  const File_Pool_Backend& pool_;
  int fd_;
  int dir_fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // writeback asked for up to here
  std::string temp_;
  std::string leaf_;
  std::string name_;
};

}  // namespace

// A null function means sync_directory uses plain fsync.
File_Pool_Backend::File_Pool_Backend(std::function<int(int)> sync_directory)
    : sync_directory_(std::move(sync_directory)) {}

File_Pool_Backend::~File_Pool_Backend() { close_fd(pool_fd_); }

int File_Pool_Backend::sync_directory(int dir_fd) const {
  if (sync_directory_) return sync_directory_(dir_fd);
  return ::fsync(dir_fd) == 0 ? 0 : errno;
}

bool File_Pool_Backend::connect(const std::string& url, const Client_IO_Base::Options& options) {
  // A second connect drops the earlier pool directory first.
  close_fd(pool_fd_);
  if (url.compare(0, sizeof FILE_SCHEME - 1, FILE_SCHEME) != 0 || url.size() < sizeof FILE_SCHEME ||
      url[sizeof FILE_SCHEME - 1] != '/') {
    error_ = "unsupported pool URL '" + url + "': expected file:///directory";
    return false;
  }
  std::string dir = url.substr(sizeof FILE_SCHEME - 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only a directory that does not exist is created, and only below the configured root.
    if (err == ENOENT && create_below_root_i(url, options)) return true;
    error_ = "cannot open pool directory '" + dir + "': " + errno_text(err);
    return false;
  }
  pool_fd_ = fd;
  return true;
}

bool File_Pool_Backend::create_below_root_i(const std::string& url, const Client_IO_Base::Options& options) {
  auto root_it = options.extra.find(Client_IO_Base::POOL_ROOT_OPTION);
  if (root_it == options.extra.end() || !root_it->second.is_string()) return false;
  std::string root = root_it->second.get<std::string>();
  while (root.size() > sizeof FILE_SCHEME && root.back() == '/') root.pop_back();
  // The URL must lie strictly below the root, split from it by '/', with something after the
  // slash.
  if (root.compare(0, sizeof FILE_SCHEME - 1, FILE_SCHEME) != 0 || url.compare(0, root.size(), root) != 0 ||
      url.size() <= root.size() + 1 || url[root.size()] != '/') {
    return false;
  }
  std::string root_dir = root.substr(sizeof FILE_SCHEME - 1);
  int fd = ::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The folders below the root are made and opened like an object's
  // directories, with the same refusals ("..", symbolic links); the leaf
  // name only ends the walk.
  Pool_Object_Name below;
  std::string why;
  // "-" is a placeholder leaf so that every real folder is a parent component; the parse also
  // refuses "..", empty and other bad components.
  if (!Pool_Object_Name::parse(url.substr(root.size()) + "/-", below, why)) {
    ::close(fd);
    return false;
  }
  // open_parent_i starts from pool_fd_, so the root's descriptor is put there for the walk.
  pool_fd_ = fd;
  int dir_fd = -1;
  bool ok = open_parent_i(below, true, dir_fd);
  // open_parent_i walked a duplicate, so the root's own descriptor is closed here whatever the
  // outcome.
  close_fd(pool_fd_);
  if (!ok) return false;
  pool_fd_ = dir_fd;
  return true;
}

// Walks every component but the last, one openat at a time from a duplicate of the pool
// descriptor, closing each directory once the next is open.
bool File_Pool_Backend::open_parent_i(const Pool_Object_Name& name, bool create, int& dir_fd, bool* missing) {
  const std::string& path = name.text;
  // A duplicate, so the walk can close the descriptor it started from without closing pool_fd_.
  int fd = ::dup(pool_fd_);
  if (fd < 0) {
    error_ = "cannot use the pool directory: " + errno_text(errno);
    return false;
  }
  for (std::size_t i = 0; i + 1 < name.parts.size(); ++i) {
    const std::string& part = name.parts[i];
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing directory is created only when asked; otherwise ENOENT falls through to the error
    // below.
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, part.c_str(), 0750) == 0) {
        // The new directory's entry must survive a crash like the object.
        int err = sync_directory(fd);
        if (!directory_synced(err)) {
          ::close(fd);
          error_ = "cannot sync the directory of new directory '" + part + "' of object '" + path + "': " +
                   errno_text(err);
          return false;
        }
      } else if (errno != EEXIST) {
        int err = errno;
        ::close(fd);
        error_ = "cannot create directory '" + part + "' of object '" + path + "': " + errno_text(err);
        return false;
      }
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // errno is saved before close and fstatat can change it.
    int err = errno;
    struct stat st;
    // Under O_NOFOLLOW with O_DIRECTORY a symbolic link fails with ELOOP or ENOTDIR; fstatat
    // confirms it is a link, so a plain file in the path gets the generic error instead.
    bool is_link = next < 0 && (err == ELOOP || err == ENOTDIR) &&
                   ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(fd);
    if (next < 0) {
      if (is_link) {
        error_ = "object name '" + path + "' is refused: '" + part + "' is a symbolic link";
      } else if (err == ENOENT) {
        // For remove: a missing directory means the object is not there, which is not an error for
        // it.
        if (missing) {
          *missing = true;
          return false;
        }
        error_ = "object '" + path + "' does not exist in the pool";
      } else {
        error_ = "cannot open directory '" + part + "' of object '" + path + "': " + errno_text(err);
      }
      return false;
    }
    fd = next;
  }
  dir_fd = fd;
  return true;
}

std::unique_ptr<Pool_Object_Reader> File_Pool_Backend::open_read(const Pool_Object_Name& name,
                                                                 std::uint64_t offset, std::uint64_t length,
                                                                 std::uint64_t& size) {
  const std::string& path = name.text;
  const std::string& leaf = name.parts.back();
  int dir_fd = -1;
  if (!open_parent_i(name, false, dir_fd)) return nullptr;
  // O_NONBLOCK: opening a FIFO or a device must not wait for a peer before
  // fstat can refuse it; a regular file is read blocking as usual.
  int fd = ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  ::close(dir_fd);
  if (fd < 0) {
    // ELOOP from O_NOFOLLOW on the leaf means it is a symbolic link.
    if (err == ELOOP) {
      error_ = "object name '" + path + "' is refused: '" + leaf + "' is a symbolic link";
    } else if (err == ENOENT) {
      error_ = "object '" + path + "' does not exist in the pool";
    } else {
      error_ = "cannot open object '" + path + "': " + errno_text(err);
    }
    return nullptr;
  }
  struct stat st;
  // Directories, FIFOs, devices and sockets are all refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error_ = "object '" + path + "' is not a regular file";
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored before the descriptor goes to the reader.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
    ::close(fd);
    error_ = "cannot open object '" + path + "': " + errno_text(err);
    return nullptr;
  }
  std::uint64_t whole = static_cast<std::uint64_t>(st.st_size);
  // Offset equal to the size is accepted: its reader returns 0 at once.
  if (offset > whole || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd);
    error_ = "cannot read object '" + path + "' from offset " + std::to_string(offset);
    return nullptr;
  }
  // Example: a 100-byte file from offset 40 gives 60 bytes with length 0, or 30 with length 30.
  std::uint64_t remaining = whole - offset;
  if (length != 0 && length < remaining) remaining = length;
  size = whole;
  return std::unique_ptr<Pool_Object_Reader>(new File_Reader(fd, remaining, path));
}

std::unique_ptr<Pool_Object_Writer> File_Pool_Backend::open_write(const Pool_Object_Name& name) {
  const std::string& path = name.text;
  const std::string& leaf = name.parts.back();
  int dir_fd = -1;
  if (!open_parent_i(name, true, dir_fd)) return nullptr;
  struct stat st;
  // A symbolic link already at the object's name is refused before any file is made.
  if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ::close(dir_fd);
    error_ = "object name '" + path + "' is refused: '" + leaf + "' is a symbolic link";
    return nullptr;
  }
  // The leading dot and ".part-" suffix keep the temporary apart from the object's name; eight
  // characters of a UUID separate concurrent writers.
  std::string temp = "." + leaf + ".part-" + uuid_string().substr(0, 8);
  // O_EXCL fails rather than share a temporary that already exists.
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    int err = errno;
    ::close(dir_fd);
    error_ = "cannot create object '" + path + "': " + errno_text(err);
    return nullptr;
  }
  // The writer takes both descriptors; the directory descriptor is closed by its destructor.
  return std::unique_ptr<Pool_Object_Writer>(new File_Writer(*this, fd, dir_fd, temp, leaf, path));
}

bool File_Pool_Backend::remove(const Pool_Object_Name& name) {
  int dir_fd = -1;
  bool missing = false;
  // A missing directory counts as removed; any other walk failure keeps its error and fails.
  if (!open_parent_i(name, false, dir_fd, &missing)) return missing;
  int rc = ::unlinkat(dir_fd, name.parts.back().c_str(), 0);
  int err = errno;
  ::close(dir_fd);
  // A file already gone is removed already.
  if (rc != 0 && err != ENOENT) {
    error_ = "cannot remove object '" + name.text + "': " + errno_text(err);
    return false;
  }
  return true;
}

namespace {

// Every file and link below directory `fd` (taken), as "dir/name".
bool list_below(int fd, const std::string& prefix, std::vector<std::string>& names, std::string& error) {
  // Takes ownership of `fd`: closedir closes it, and it is closed by hand when fdopendir fails.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    error = "cannot list the pool directory: " + errno_text(errno);
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    std::string leaf = e->d_name;
    if (leaf == "." || leaf == "..") continue;
    // Links are not followed, so only real subdirectories are descended into; any entry that
    // cannot be opened this way is listed as a name.
    int sub = ::openat(::dirfd(dir), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      // A failing subdirectory does not stop the listing; the result is false if any failed, and
      // `error` holds the last failure.
      ok = list_below(sub, prefix + leaf + "/", names, error) && ok;
    } else {
      names.push_back(prefix + leaf);
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

// list_below takes the descriptor it is given, so it gets a duplicate and pool_fd_ stays open.
bool File_Pool_Backend::list_stored(std::vector<std::string>& names) {
  int fd = ::dup(pool_fd_);
  if (fd < 0) {
    error_ = "cannot use the pool directory: " + errno_text(errno);
    return false;
  }
  return list_below(fd, "", names, error_);
}
