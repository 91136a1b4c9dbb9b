#pragma once
// One run of an operation at a time inside the process: a caller that arrives while a run is in flight waits
// for that run and shares its result or failure. Token refreshes use it so that a refresh token that the
// server rotates is spent once.

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "platform/loop/async.hpp"

namespace oauth {

template <class T>
class SingleFlight {
 public:
  platform::Task<T> run(std::function<platform::Task<T>()> fn) {
    if (auto shared = inflight_) {
      while (!shared->finished) co_await shared->done.wait();
      if (shared->error) std::rethrow_exception(shared->error);
      co_return *shared->value;
    }
    auto state = std::make_shared<State>();
    inflight_ = state;
    try {
      state->value.emplace(co_await fn());
    } catch (...) {
      // By hand: the waiters are told of a cancel too, and share it.
      state->error = std::current_exception();
    }
    state->finished = true;
    inflight_.reset();
    state->done.notify_all();
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }

 private:
  struct State {
    platform::Event done;
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::shared_ptr<State> inflight_;
};

}  // namespace oauth
