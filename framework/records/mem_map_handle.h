// A record of type T that lives at the start of a small memory-mapped file,
// shared between processes (the job process and its servants). The file is
// found by a configuration class Conf (its `prefix`, and for the short open
// its `basename`) together with an id and a base name, through Path_Conf.
//
// The handle owns the mapping and unmaps it when destroyed; the file stays.
// It keeps no descriptor: the file is closed once mapped.
// One handle is used by one thread at a time; the record itself may be read
// and written by several processes without a lock.
#ifndef FRAMEWORK_RECORDS_MEM_MAP_HANDLE_H
#define FRAMEWORK_RECORDS_MEM_MAP_HANDLE_H

#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include <ace/Log_Msg.h>
#include <ace/Mem_Map.h>

#include "framework/log/check.h"

namespace mem_map_details {

// Maps `path` as open() describes; fills `map`. -1 (logged) on failure.
int map_file(ACE_Mem_Map& map, const std::string& path, bool create, bool cloexec,
             std::size_t create_size, std::size_t min_size);

// The path of the record file; empty (logged) when it cannot be made.
std::string record_path(const char* prefix, const char* id, bool create, const char* basename,
                        mode_t mode);

}  // namespace mem_map_details

template <class T, class Conf, std::size_t SIZE>
class Mem_Map_Handle {
  static_assert(sizeof(T) <= SIZE, "record larger than its mapping");

 public:
  Mem_Map_Handle() = default;
  Mem_Map_Handle(const Mem_Map_Handle&) = delete;
  Mem_Map_Handle& operator=(const Mem_Map_Handle&) = delete;
  ~Mem_Map_Handle() { close(); }

  // Maps the record file `basename` of `id` under Conf::prefix: read-write,
  // created (SIZE bytes, directories with `mode`) when `create`, opened
  // close-on-exec when `cloexec`; the descriptor is closed once the file
  // is mapped. An existing file is mapped
  // whole and must hold at least sizeof(T) bytes. 0 on success, -1 (logged)
  // on failure. A handle that was open is closed first.
  int open(const char* id, const char* basename, bool create, bool cloexec, unsigned mode) {
    close();
    if (id == nullptr || *id == '\0') {
      CHECK_FAILURE_LOG("id is NULL or \"\"");
      return -1;
    }
    if (basename == nullptr || *basename == '\0') {
      CHECK_FAILURE_LOG("basename is NULL or \"\"");
      return -1;
    }
    std::string path =
        mem_map_details::record_path(Conf::prefix, id, create, basename, static_cast<mode_t>(mode));
    if (path.empty()) return -1;
    if (mem_map_details::map_file(map_, path, create, cloexec, SIZE, sizeof(T)) != 0) return -1;
    path_ = path;
    return 0;
  }

  // The same with Conf::basename as the base name.
  int open(const char* id, bool create, bool cloexec, unsigned mode) {
    return open(id, Conf::basename, create, cloexec, mode);
  }

  void close() {
    map_.close();
    path_.clear();
  }

  bool is_open() const { return map_.addr() != nullptr && map_.addr() != MAP_FAILED; }
  // The mapped record, or null when not open.
  T* get() const { return is_open() ? static_cast<T*>(map_.addr()) : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  const std::string& path() const { return path_; }

 private:
  ACE_Mem_Map map_;
  std::string path_;
};

#endif
