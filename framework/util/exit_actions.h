// Clean-up that must happen on every return path of an operation. Actions
// are armed as the operation goes, run in reverse order of arming when the
// Exit_Actions object dies, and each can be disarmed once it is not needed.
#ifndef FRAMEWORK_UTIL_EXIT_ACTIONS_H
#define FRAMEWORK_UTIL_EXIT_ACTIONS_H

#include <cstddef>
#include <functional>
#include <vector>

class Exit_Actions {
 public:
  using Handle = std::size_t;

  Exit_Actions() = default;
  Exit_Actions(const Exit_Actions&) = delete;
  Exit_Actions& operator=(const Exit_Actions&) = delete;
  ~Exit_Actions() { run(); }

  // Arms `action`; the handle disarms it.
  Handle arm(std::function<void()> action) {
    actions_.push_back(std::move(action));
    return actions_.size() - 1;
  }

  // Disarms one action; unknown or already disarmed handles are ignored.
  void disarm(Handle handle) {
    if (handle < actions_.size()) actions_[handle] = nullptr;
  }

  // Runs every armed action now, newest first, and forgets them all.
  void run() {
    while (!actions_.empty()) {
      std::function<void()> action = std::move(actions_.back());
      actions_.pop_back();
      if (action) {
        try {
          action();
        } catch (...) {
          // an exit action must not stop the others
        }
      }
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// A single exit action bound to a scope.
class Exit_Action {
 public:
  explicit Exit_Action(std::function<void()> action) : action_(std::move(action)) {}
  Exit_Action(const Exit_Action&) = delete;
  Exit_Action& operator=(const Exit_Action&) = delete;
  ~Exit_Action() {
    if (action_) {
      try {
        action_();
      } catch (...) {
      }
    }
  }
  void disarm() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

#endif
