// A factory of objects of type T that the host obtains from the module:
// create() makes one, destroy() disposes of one made by the same creator
// (so allocation and release stay inside the module).
#ifndef FRAMEWORK_JOB_OBJECT_CREATOR_H
#define FRAMEWORK_JOB_OBJECT_CREATOR_H

template <class T>
class Object_Creator_T {
 public:
  using object_type = T;

  virtual ~Object_Creator_T() = default;
  // A new object, or null (errno ENOMEM) when it cannot be made.
  virtual T* create() = 0;
  // Destroys an object from create(); null is ignored.
  virtual void destroy(T* object) = 0;
};

#endif
