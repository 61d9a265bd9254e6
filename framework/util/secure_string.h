// A string for secrets (passwords, keys): its heap memory is wiped when it
// is released, and its inline buffer is wiped when the string dies.
#ifndef FRAMEWORK_UTIL_SECURE_STRING_H
#define FRAMEWORK_UTIL_SECURE_STRING_H

#include <cstddef>
#include <memory>
#include <string>

namespace secure_details {
void wipe(void* p, std::size_t n);
}

template <class T>
struct Wiping_Allocator {
  using value_type = T;
  Wiping_Allocator() noexcept = default;
  template <class U>
  Wiping_Allocator(const Wiping_Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_details::wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const Wiping_Allocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const Wiping_Allocator<U>&) const noexcept { return false; }
};

using secure_string_base = std::basic_string<char, std::char_traits<char>, Wiping_Allocator<char>>;

class secure_string : public secure_string_base {
 public:
  using secure_string_base::secure_string_base;
  secure_string() = default;
  secure_string(const secure_string&) = default;
  secure_string(secure_string&&) = default;
  secure_string(const secure_string_base& s) : secure_string_base(s) {}
  secure_string(const std::string& s) : secure_string_base(s.begin(), s.end()) {}
  secure_string& operator=(const secure_string&) = default;
  secure_string& operator=(secure_string&&) = default;
  secure_string& operator=(const std::string& s) {
    assign(s.begin(), s.end());
    return *this;
  }
  ~secure_string() { secure_details::wipe(&(*this)[0], capacity()); }

  // A plain copy, for APIs that take std::string; the caller owns its care.
  std::string str() const { return std::string(begin(), end()); }
};

#endif
