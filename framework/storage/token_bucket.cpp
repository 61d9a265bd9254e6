#include "framework/storage/token_bucket.h"

#include <algorithm>

double Token_Bucket::take(std::uint64_t bytes, std::uint64_t rate, double now) {
  if (rate == 0) {
    started_ = false;
    return 0;
  }
  double capacity = static_cast<double>(rate);
  if (!started_ || rate != rate_) {
    // A new limit starts with a full bucket; a changed one keeps the debt.
    tokens_ = started_ ? std::min(tokens_, capacity) : capacity;
    started_ = true;
    rate_ = rate;
    last_ = now;
  }
  if (now > last_) {
    tokens_ = std::min(capacity, tokens_ + (now - last_) * capacity);
    last_ = now;
  }
  tokens_ -= static_cast<double>(bytes);
  double wait = tokens_ < 0 ? -tokens_ / capacity : 0;
  total_wait_ += wait;
  return wait;
}
