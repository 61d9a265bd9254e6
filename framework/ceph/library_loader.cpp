#include "framework/ceph/library_loader.h"

#include <dlfcn.h>

#include <ace/Log_Msg.h>

namespace ceph {
namespace details {

std::string library_file(const char* dir, const char* name, const char* default_name) {
  std::string file = (name != nullptr && *name != '\0') ? name : default_name;
  if (dir != nullptr && *dir != '\0' && file.find('/') == std::string::npos) {
    std::string d(dir);
    if (d.back() != '/') d += '/';
    file = d + file;
  }
  return file;
}

void* load_library(const std::string& file) {
  // RTLD_LOCAL keeps the symbols out of the global scope, so the module and
  // other plug-ins never bind to them by accident.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    ACE_ERROR((LM_ERROR, "Failed to load %s: %s.\n", file.c_str(), reason ? reason : "unknown error"));
  }
  return handle;
}

void* find_symbol(void* handle, const char* symbol, const std::string& file) {
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) {
    const char* reason = ::dlerror();
    ACE_ERROR((LM_ERROR, "Symbol %s not found in %s: %s.\n", symbol, file.c_str(),
               reason ? reason : "null address"));
  }
  return address;
}

}  // namespace details
}  // namespace ceph
