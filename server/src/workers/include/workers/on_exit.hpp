// A scope guard: what must happen however a scope is left (a return, an exception, the unwinding
// of an aborted task's frame).
#pragma once

#include <utility>

namespace quillon_backend::workers {

// Calls `f` when it goes out of scope. Not copyable, not movable.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { f_(); }

 private:
  F f_;
};

}  // namespace quillon_backend::workers
