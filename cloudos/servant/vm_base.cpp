#include "cloudos/servant/vm_base.h"

#include "framework/ceph/librados_wrapper.h"
#include "framework/ceph/librbd_wrapper.h"

namespace cloudos {

bool open_ceph_libraries() {
  return ceph::Librados_Wrapper::instance().open(nullptr, nullptr) &&
         ceph::Librbd_Wrapper::instance().open(nullptr, nullptr);
}

}  // namespace cloudos
