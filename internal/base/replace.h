// Replaceable operations: a module keeps each operating-system touch in a
// namespace-scope std::function that holds the platform operation. Tests swap one
// for the length of a scope with Replace to inject a failure.
#pragma once

#include <utility>

namespace quorvalin::base {

template <typename Fn>
class Replace {
 public:
  template <typename F>
  Replace(Fn& slot, F&& substitute) : slot_(slot), saved_(slot) {
    slot_ = std::forward<F>(substitute);
  }
  ~Replace() { slot_ = std::move(saved_); }
  Replace(const Replace&) = delete;
  Replace& operator=(const Replace&) = delete;

 private:
  Fn& slot_;
  Fn saved_;
};

template <typename Fn, typename F>
Replace(Fn&, F&&) -> Replace<Fn>;

}  // namespace quorvalin::base
