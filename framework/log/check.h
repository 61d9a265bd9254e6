// Reports of violated preconditions. Each logs at LM_EMERGENCY
// "Unexpected error in %N:%l, <condition>:\n%?\n" (file, line, condition,
// stack trace) and returns the given failure value. In a comparison every
// operand is followed by its value in parentheses when the value's text
// differs from the operand's text: n_worker_threads(0) < 1.
#ifndef FRAMEWORK_LOG_CHECK_H
#define FRAMEWORK_LOG_CHECK_H

#include <sstream>
#include <string>
#include <type_traits>

#include <ace/Log_Msg.h>

namespace check_details {

template <class T>
std::string value_text(const T& value) {
  std::ostringstream out;
  if constexpr (std::is_same<T, bool>::value) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_same<T, char>::value || std::is_same<T, unsigned char>::value ||
                       std::is_same<T, signed char>::value) {
    out << static_cast<int>(value);
  } else {
    out << value;
  }
  return out.str();
}

// "(value)" when the operand's text is not already its value, else "".
template <class T>
std::string annotate(const char* operand, const T& value) {
  std::string text = value_text(value);
  return text == operand ? std::string() : "(" + text + ")";
}

}  // namespace check_details

// The condition is an argument, never part of the format: a '%' in it (a
// modulo, say) is printed as it stands.
#define CHECK_FAILURE_LOG(condition_text) \
  ACE_ERROR((LM_EMERGENCY, "Unexpected error in %N:%l, %s:\n%?\n", condition_text))

// Comparison check: logs "a%s <negated op> b%s" when !(a op b).
#define CHECK_CMP_RETURN(a, op, b, negop, ret)                                             \
  do {                                                                                     \
    const auto& check_a_ = (a);                                                            \
    const auto& check_b_ = (b);                                                            \
    if (!(check_a_ op check_b_)) {                                                         \
      ACE_ERROR((LM_EMERGENCY, "Unexpected error in %N:%l, %s%s %s %s%s:\n%?\n", #a,        \
                 check_details::annotate(#a, check_a_).c_str(), #negop, #b,                \
                 check_details::annotate(#b, check_b_).c_str()));                          \
      return ret;                                                                          \
    }                                                                                      \
  } while (0)

#define CHECK_GE_RETURN(a, b, ret) CHECK_CMP_RETURN(a, >=, b, <, ret)
#define CHECK_GT_RETURN(a, b, ret) CHECK_CMP_RETURN(a, >, b, <=, ret)
#define CHECK_LE_RETURN(a, b, ret) CHECK_CMP_RETURN(a, <=, b, >, ret)
#define CHECK_LT_RETURN(a, b, ret) CHECK_CMP_RETURN(a, <, b, >=, ret)
#define CHECK_EQ_RETURN(a, b, ret) CHECK_CMP_RETURN(a, ==, b, !=, ret)
#define CHECK_NE_RETURN(a, b, ret) CHECK_CMP_RETURN(a, !=, b, ==, ret)

// "p is NULL" when the pointer (raw or smart) is null.
#define CHECK_NOT_NULL_RETURN(p, ret)      \
  do {                                     \
    if (!(p)) {                            \
      CHECK_FAILURE_LOG(#p " is NULL");    \
      return ret;                          \
    }                                      \
  } while (0)

// "s is empty" when the container or string is empty.
#define CHECK_NOT_EMPTY_RETURN(s, ret)     \
  do {                                     \
    if ((s).empty()) {                     \
      CHECK_FAILURE_LOG(#s " is empty");   \
      return ret;                          \
    }                                      \
  } while (0)

// "x is true" when x holds.
#define CHECK_FALSE_RETURN(x, ret)         \
  do {                                     \
    if (x) {                               \
      CHECK_FAILURE_LOG(#x " is true");    \
      return ret;                          \
    }                                      \
  } while (0)

// "x is false" when x does not hold.
#define CHECK_TRUE_RETURN(x, ret)          \
  do {                                     \
    if (!(x)) {                            \
      CHECK_FAILURE_LOG(#x " is false");   \
      return ret;                          \
    }                                      \
  } while (0)

#endif
