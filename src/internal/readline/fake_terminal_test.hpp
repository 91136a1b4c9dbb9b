#pragma once
// A terminal for the line editor's tests: input comes from queued chunks (an empty chunk is the end of
// input), every write is recorded, the size is settable, and a write or size query can be made to fail.

#include <memory>
#include <string>
#include <vector>

#include "internal/readline/readline.hpp"
#include "trelmont/errno/errno.hpp"

namespace internal::readline::testing {

struct FakeState {
  platform::Queue<std::string> input;
  std::vector<std::string> writes;
  std::int32_t rows = 24, cols = 80;
  bool fail_size = false;
  bool fail_write = false;
  int suspends = 0;
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // Each read takes a turn of the event loop, as a read of a real terminal does.
  platform::Task<std::string> read_some(std::size_t) override {
    co_await platform::yield_now();
    co_return co_await s_->input.pop();
  }
  platform::Task<void> write(std::string_view bytes) override {
    if (s_->fail_write) throw trelmont::errno_::Errno(5);
    s_->writes.emplace_back(bytes);
    co_return;
  }
  std::pair<std::int32_t, std::int32_t> window_size() override {
    if (s_->fail_size) throw trelmont::errno_::Errno(25);
    return {s_->rows, s_->cols};
  }
  void suspend() override { ++s_->suspends; }
  // A queued chunk is input the terminal holds.
  bool input_waiting() override { return !s_->input.empty(); }

 private:
  std::shared_ptr<FakeState> s_;
};

struct Editor {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::unique_ptr<Interface> rl = std::make_unique<Interface>(std::make_unique<FakeTerminal>(state));
  trelmont::clock::ManualClock clock{1'000'000};
  Editor() { rl->clock = &clock; }
  // Decodes `bytes` into key presses and handles each, as the editor's two tasks do.
  void keys(const std::string& bytes) {
    platform::block_on([](Editor& e, std::string b) -> platform::Task<void> {
      std::size_t pos = 0;
      auto read = [&]() -> platform::Task<unsigned char> {
        if (pos >= b.size()) throw Eof();
        co_return static_cast<unsigned char>(b[pos++]);
      };
      while (pos < b.size()) {
        KeyPress press = co_await decode_key(read);
        co_await e.rl->handle_keypress(press);
      }
    }(*this, bytes));
  }
  void run(platform::Task<void> t) { platform::block_on(std::move(t)); }
  void clear() { state->writes.clear(); }
};

}  // namespace internal::readline::testing
