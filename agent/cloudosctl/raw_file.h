// A raw disk image that cloudosctl writes from backup objects. The file is
// always new (O_EXCL: an existing file is never touched) and is removed
// again unless finish() succeeds, so a failed run leaves nothing under the
// name. Data lands at its offsets; whole 4 KiB blocks of zeros become holes
// (punched, so they also clear what an earlier write put there), which keeps
// the image sparse where the disk is empty. One thread at a time.
#ifndef AGENT_CLOUDOSCTL_RAW_FILE_H
#define AGENT_CLOUDOSCTL_RAW_FILE_H

#include <cstdint>
#include <string>

namespace cloudosctl {

class Raw_File {
 public:
  Raw_File() = default;
  ~Raw_File();
  Raw_File(const Raw_File&) = delete;
  Raw_File& operator=(const Raw_File&) = delete;

  // Creates `path`, which must not exist. False with error() set.
  bool create(const std::string& path);
  // Writes `length` bytes of `data` at `offset`. False with error() set.
  bool write(const char* data, std::uint64_t length, std::uint64_t offset);
  // Sets the file's size to `size`, syncs and closes it: the file is kept.
  bool finish(std::uint64_t size);
  // Closes and removes an unfinished file (also done by the destructor).
  void discard();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  bool fail_i(const std::string& what);
  // Punches a hole over the range when the file system can (`done`);
  // false only on a real failure.
  bool punch_i(std::uint64_t length, std::uint64_t offset, bool& done);
  bool write_all_i(const char* data, std::uint64_t length, std::uint64_t offset);

  std::string path_;
  std::string error_;
  int fd_ = -1;
  bool punch_ = true;  // the file system punches holes
};

}  // namespace cloudosctl

#endif
