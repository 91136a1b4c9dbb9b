#pragma once
// A terminal that records what is written to it and plays back queued input, for driving the full-screen
// UI in tests and benchmarks.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "internal/tui/terminal.hpp"
#include "platform/error.hpp"

namespace internal::tui {

class FakeTerminalIo final : public TerminalIo {
 public:
  struct State {
    std::int32_t rows = 24, cols = 80;
    bool size_fails = false, raw_fails = false, raw = false;
    int restores = 0;
    // Writes refused with EAGAIN before the next one is accepted; an errno to fail the next write with.
    int eagain_before_accept = 0;
    int fail_errno = 0;
    int write_calls = 0;
    std::vector<std::string> writes;     // accepted writes, empty ones included
    platform::Queue<std::string> input;  // each element one read's bytes; "" is end of input
    std::string all() const {
      std::string s;
      for (const auto& w : writes) s += w;
      return s;
    }
  };

  explicit FakeTerminalIo(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::pair<std::int32_t, std::int32_t> window_size() override {
    if (s_->size_fails) throw platform::OsError(ENOTTY, "ioctl");
    return {s_->rows, s_->cols};
  }
  void enter_raw() override {
    if (s_->raw_fails) throw platform::OsError(ENOTTY, "tcgetattr");
    s_->raw = true;
  }
  void restore() override {
    s_->raw = false;
    ++s_->restores;
  }
  platform::Task<std::string> read_some(std::size_t max) override {
    std::string& front = pending_;
    if (front.empty()) front = co_await s_->input.pop();
    if (front.empty()) co_return std::string();
    std::string out = front.substr(0, max);
    front.erase(0, out.size());
    co_return out;
  }
  platform::Task<void> write_all(std::string_view bytes) override {
    ++s_->write_calls;
    if (s_->fail_errno) {
      int e = s_->fail_errno;
      s_->fail_errno = 0;
      throw platform::OsError(e, "write");
    }
    if (s_->eagain_before_accept > 0) {
      --s_->eagain_before_accept;
      throw platform::OsError(EAGAIN, "write");
    }
    s_->writes.emplace_back(bytes);
    co_return;
  }

 private:
  std::shared_ptr<State> s_;
  std::string pending_;
};

}  // namespace internal::tui
