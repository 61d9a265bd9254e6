// A creator (Object_Creator_T<T>) of objects of type P, a kind of T: the
// module exports one per parser so that the host makes and destroys
// parsers through the module.
#ifndef JOB_OBJECT_CREATOR_IMPL_H
#define JOB_OBJECT_CREATOR_IMPL_H

#include <cerrno>
#include <new>

#include "framework/job/object_creator.h"

namespace cloudos {

template <class Base, class P>
class Object_Creator_Impl_T : public Base {
 public:
  using object_type = typename Base::object_type;

  object_type* create() override {
    P* object = nullptr;
    try {
      object = new (std::nothrow) P;
    } catch (const std::bad_alloc&) {
      object = nullptr;
    }
    if (object == nullptr) errno = ENOMEM;
    return object;
  }

  void destroy(object_type* object) override { delete object; }
};

}  // namespace cloudos

#endif
