#include "framework/records/mem_map_handle.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include <ace/Log_Msg.h>

#include "framework/agent/path_conf.h"

namespace mem_map_details {

std::string record_path(const char* prefix, const char* id, bool create, const char* basename,
                        mode_t mode) {
  Path_Conf conf(prefix, id, create, basename, mode);
  return conf.valid() ? conf.path() : std::string();
}

int map_file(ACE_Mem_Map& map, const std::string& path, bool create, bool cloexec,
             std::size_t create_size, std::size_t min_size) {
  // Opened close-on-exec when asked, so a servant spawned meanwhile does
  // not inherit the descriptor for the moment it is open.
  int flags = O_RDWR | (create ? O_CREAT : 0) | (cloexec ? O_CLOEXEC : 0);
  size_t length = create ? create_size : static_cast<size_t>(-1);
  if (map.map(path.c_str(), length, flags, 0640, PROT_READ | PROT_WRITE, MAP_SHARED) != 0) {
    int error = errno;
    map.close();
    errno = error;
    ACE_ERROR((LM_ERROR, "Failed to memory map %s, errno=%d, %m\n", path.c_str(), error));
    return -1;
  }
  if (map.size() < min_size) {
    map.close();
    errno = EINVAL;
    ACE_ERROR((LM_ERROR, "Failed to memory map %s, errno=%d, %m\n", path.c_str(), EINVAL));
    return -1;
  }
  // The mapping outlives its descriptor: a job maps one record per VM, and
  // a descriptor kept per record would run a job of many VMs out of them.
  map.close_handle();
  return 0;
}

}  // namespace mem_map_details
