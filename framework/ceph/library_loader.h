// dlopen of one C library and lookup of its functions, shared by the two
// Ceph library wrappers. Libraries are never unloaded: the Ceph libraries
// start threads and register handlers that must outlive every caller.
#ifndef FRAMEWORK_CEPH_LIBRARY_LOADER_H
#define FRAMEWORK_CEPH_LIBRARY_LOADER_H

#include <string>

namespace ceph {
namespace details {

// The file to load: `name` (or `default_name` when null or empty), inside
// `dir` when that is given; a bare name is searched by the dynamic linker,
// so LD_LIBRARY_PATH decides the version.
std::string library_file(const char* dir, const char* name, const char* default_name);

// dlopen(file); null (logged "Failed to load <file>: <reason>.") on failure.
void* load_library(const std::string& file);

// dlsym(handle, symbol); null (logged "Symbol <symbol> not found in
// <file>: <reason>.") when the library lacks it.
void* find_symbol(void* handle, const char* symbol, const std::string& file);

}  // namespace details
}  // namespace ceph

#endif
