/*
 * Writes a new raw file piece by piece at given offsets, turning whole zero blocks aligned to the
 * file into punched holes and writing everything else with pwrite. create() opens the file
 * exclusively, write() may then be called any number of times, and finish() sets the final size,
 * syncs and closes. Until finish() succeeds, fd_ is non-negative, and discard(), also run by the
 * destructor, closes and unlinks the file. punch_ starts true and turns false for good once the
 * file system reports hole punching unsupported; from then on zero blocks are written as data.
 */
#include "agent/cloudosctl/raw_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cloudosctl {

namespace {

// The unit in which zeros are told from data: a file system block.
const std::uint64_t GRANULE = 4096;

bool all_zero(const char* data, std::uint64_t length) {
  static const char zeros[GRANULE] = {0};
  while (length > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof zeros));
    if (std::memcmp(data, zeros, n) != 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

}  // namespace

Raw_File::~Raw_File() { discard(); }

bool Raw_File::fail_i(const std::string& what) {
  // Called right after the failing system call, so errno still holds its reason.
  error_ = what + " '" + path_ + "': " + std::strerror(errno);
  return false;
}

bool Raw_File::create(const std::string& path) {
  // Any earlier unfinished file of this object is removed before a new one is made.
  discard();
  path_ = path;
  error_.clear();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd_ < 0) return fail_i("cannot create");
  return true;
}

bool Raw_File::punch_i(std::uint64_t length, std::uint64_t offset, bool& done) {
  done = false;
  if (!punch_) return true;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    done = true;
    return true;
  }
  // Punching being unsupported is not an error: done stays false and the caller writes the zeros
  // itself.
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    punch_ = false;  // zeros are written from now on
    return true;
  }
  return fail_i("cannot clear " + std::to_string(length) + " bytes at offset " +
                std::to_string(offset) + " of");
}

bool Raw_File::write(const char* data, std::uint64_t length, std::uint64_t offset) {
  if (fd_ < 0) {
    error_ = "no file open";
    return false;
  }
  // Runs of whole zero granules (aligned to the file) become holes; the
  // rest is written as it is.
  while (length > 0) {
    std::uint64_t run = 0;
    bool zero = true;
    while (run < length) {
      std::uint64_t at = offset + run;
      // n reaches the next granule boundary or the end of the data. For example, offset 4000 with
      // length 10000 gives a 96-byte piece (data, since it is not a whole granule), then whole
      // granules at 4096 and 8192, then a 1712-byte tail. A run ends where zero-ness changes.
      std::uint64_t n = std::min<std::uint64_t>(GRANULE - at % GRANULE, length - run);
      bool granule_zero = n == GRANULE && all_zero(data + run, n);
      if (run == 0) zero = granule_zero;
      if (granule_zero != zero) break;
      run += n;
    }
    bool punched = false;
    if (zero && !punch_i(run, offset, punched)) return false;
    if (!punched && !write_all_i(data, run, offset)) return false;
    data += run;
    offset += run;
    length -= run;
  }
  return true;
}

bool Raw_File::write_all_i(const char* data, std::uint64_t length, std::uint64_t offset) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes for a non-empty range would loop forever, so it is reported as EIO.
      if (n == 0) errno = EIO;
      return fail_i("cannot write at offset " + std::to_string(offset) + " of");
    }
    data += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool Raw_File::finish(std::uint64_t size) {
  if (fd_ < 0) {
    error_ = "no file open";
    return false;
  }
  // ftruncate also extends the file, so holes at the end count towards size.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail_i("cannot set the size of");
  if (::fsync(fd_) != 0) return fail_i("cannot sync");
  int fd = fd_;
  // fd_ is cleared before close so that discard() and the destructor never close it again; for the
  // same reason, a failed close unlinks the file here.
  fd_ = -1;
  if (::close(fd) != 0) {
    fail_i("cannot close");
    ::unlink(path_.c_str());
    return false;
  }
  return true;
}

void Raw_File::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace cloudosctl
