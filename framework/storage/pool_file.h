// "file:///dir": a pool that is a directory; objects are files below it.
// A written object goes to a temporary name in its directory and is
// synced and renamed into place at commit (without replacing an existing
// one when asked, by renameat2's RENAME_NOREPLACE), so no half-written
// file ever carries an object's name. Every directory of a name is opened
// below the pool's own descriptor without following symbolic links.
#ifndef FRAMEWORK_STORAGE_POOL_FILE_H
#define FRAMEWORK_STORAGE_POOL_FILE_H

#include <functional>

#include "framework/storage/pool_backend.h"

class File_Pool_Backend : public Pool_Backend {
 public:
  // `sync_directory` syncs a directory after a new entry in it: 0 or the
  // errno (tests make it fail).
  explicit File_Pool_Backend(std::function<int(int)> sync_directory = nullptr);
  ~File_Pool_Backend() override;

  // Connects to the directory of `url`, which must exist unless it lies
  // below the pool root named by the options (POOL_ROOT_OPTION): the
  // missing folders between the root and it are then created, confined to
  // the root as object names are.
  bool connect(const std::string& url, const Client_IO_Base::Options& options) override;
  std::unique_ptr<Pool_Object_Reader> open_read(const Pool_Object_Name& name, std::uint64_t offset,
                                                std::uint64_t length, std::uint64_t& size) override;
  std::unique_ptr<Pool_Object_Writer> open_write(const Pool_Object_Name& name) override;
  bool remove(const Pool_Object_Name& name) override;
  bool list_stored(std::vector<std::string>& names) override;

  // fsync of a directory: 0 or the errno.
  int sync_directory(int dir_fd) const;

 private:
  bool create_below_root_i(const std::string& url, const Client_IO_Base::Options& options);
  // Opens the directory that holds `name` below the pool (creating it when
  // `create`) and gives its descriptor. A missing directory sets *missing,
  // when given, instead of recording an error.
  bool open_parent_i(const Pool_Object_Name& name, bool create, int& dir_fd, bool* missing = nullptr);

  std::function<int(int)> sync_directory_;
  int pool_fd_ = -1;
};

#endif
