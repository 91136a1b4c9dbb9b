// Pasting into the line editor through its whole input path (reads of at most 4,096 bytes, as from a
// pseudo-terminal, decoding, the key map, insertion and redraw): 20 KiB, 200 KiB and 2 MiB, each in a child
// process, with the time until the line holds the whole paste and the peak resident size, against a run
// that pastes nothing.
//
// The line editor's redraw of a 2,000-character line of mixed-width text (ASCII, CJK, combining marks, emoji)
// on an 80-column terminal, the work of one keystroke: a full redraw, a character typed in the middle (an
// insertion and its redraw) and a cursor step. The anchor is a plain copy of the line's bytes, the least a
// redraw can cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "internal/readline/readline.hpp"
#include "paste_bench.hpp"

namespace {

using internal::readline::Interface;

class NullTerminal : public internal::readline::Terminal {
 public:
  platform::Task<std::string> read_some(std::size_t) override { co_return std::string(); }
  platform::Task<void> write(std::string_view bytes) override {
    written += bytes.size();
    co_return;
  }
  std::pair<std::int32_t, std::int32_t> window_size() override { return {24, 80}; }
  void suspend() override {}
  std::size_t written = 0;
};

// 2,000 characters: ASCII words, CJK (two columns), e with a combining mark (two characters, one column)
// and an emoji.
std::string mixed_line() {
  const std::string pieces[] = {"word ", "\xE6\x97\xA5\xE6\x9C\xAC", "e\xCC\x81", "\xF0\x9F\x98\x80", "x"};
  const int chars[] = {5, 2, 2, 1, 1};
  std::string line;
  int count = 0;
  for (int i = 0; count < 2000; i = (i + 1) % 5) {
    line += pieces[i];
    count += chars[i];
  }
  return line;
}

std::unique_ptr<Interface> editor() {
  auto rl = std::make_unique<Interface>(std::make_unique<NullTerminal>());
  rl->set_prompt("$ ");
  rl->set_line(mixed_line());
  rl->cursor = static_cast<int>(rl->buffer.size() / 2);
  return rl;
}

void BM_CopyLineAnchor(benchmark::State& state) {
  std::string line = "$ " + mixed_line();
  std::string out;
  for (auto _ : state) {
    out.assign(line);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyLineAnchor);

void BM_Redraw2000(benchmark::State& state) {
  auto rl = editor();
  platform::block_on([](Interface& e, benchmark::State& s) -> platform::Task<void> {
    for (auto _ : s) co_await e.refresh_line();
  }(*rl, state));
}
BENCHMARK(BM_Redraw2000);

// Typing a character in the middle of the line: the insertion with its redraw, then a backspace with its
// redraw so that the line keeps its length (two keystrokes per iteration).
void BM_TypeAndDeleteInTheMiddle(benchmark::State& state) {
  auto rl = editor();
  platform::block_on([](Interface& e, benchmark::State& s) -> platform::Task<void> {
    for (auto _ : s) {
      co_await e.insert_string("a");
      co_await e.delete_left();
      if (e.undo_stack.size() > 1000) e.undo_stack.clear();
    }
  }(*rl, state));
}
BENCHMARK(BM_TypeAndDeleteInTheMiddle);

// A cursor step left and right in the middle (each a layout of the text before the cursor, twice).
void BM_CursorSteps(benchmark::State& state) {
  auto rl = editor();
  platform::block_on([](Interface& e, benchmark::State& s) -> platform::Task<void> {
    for (auto _ : s) {
      co_await e.move_cursor(-1);
      co_await e.move_cursor(1);
    }
  }(*rl, state));
}
BENCHMARK(BM_CursorSteps);

// A terminal with the paste waiting (see PasteFeed).
class PasteTerminal : public internal::readline::Terminal {
 public:
  explicit PasteTerminal(const paste_bench::Paste& p) : feed_(p) {}
  platform::Task<std::string> read_some(std::size_t max) override { return feed_.read_some(max); }
  platform::Task<void> write(std::string_view) override { co_return; }
  std::pair<std::int32_t, std::int32_t> window_size() override { return {24, 80}; }
  void suspend() override {}

 private:
  paste_bench::PasteFeed feed_;
};

bool paste_into_line_editor(const paste_bench::Paste& paste, double& ms) {
  Interface rl(std::make_unique<PasteTerminal>(paste));
  rl.set_prompt("$ ");
  double start = paste_bench::now_ms();
  platform::block_on([](Interface& e, const paste_bench::Paste& p) -> platform::Task<void> {
    platform::TaskGroup group;
    group.spawn_background(e.start());
    while (e.buffer.size() < p.size()) co_await platform::yield_now();
    group.cancel();
    try {
      co_await group.wait();
    } catch (...) {
    }
  }(rl, paste));
  ms = paste_bench::now_ms() - start;
  return paste.matches(rl.buffer);
}

}  // namespace

int main(int argc, char** argv) {
  paste_bench::register_pastes("BM_PasteIntoLineChat");
  return paste_bench::main(argc, argv, paste_into_line_editor);
}
