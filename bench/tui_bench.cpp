// Pasting into the full-screen chat's input through its whole input path (reads of at most 4,096 bytes, as
// from a pseudo-terminal, key decoding and routing, the editor, the frames): 20 KiB, 200 KiB and 2 MiB,
// each in a child process, with the time until the input holds the whole paste and the peak resident size,
// against a run that pastes nothing.
//
// Repainting the full-screen chat on a 200 x 60 terminal after one streamed delta of the assistant's reply
// (the reply grows by one word; the chat log holds 60 earlier messages and follows its end). The anchor is
// a full repaint of the same screen (every line rewritten, as after a resize), measured the same way. The
// counters give the bytes each frame writes.
//
// A typed key's frame in the full-screen chat (100 x 40) resumed on a conversation whose one user message
// holds 1 or 10 MiB (lines of words, CJK and an emoji, each wrapped to two rows) and a reply: the key goes
// into the input and the frame is built and written. The anchor is the frame after a resize (the width
// changes by one column every frame), which lays out every message afresh as every frame did before the
// layouts were kept (once per message where it did so up to three times: a lower bound of that frame).
#include <benchmark/benchmark.h>

#include "internal/tui/fake_terminal.hpp"
#include "internal/tui/tui.hpp"
#include "paste_bench.hpp"
#include "platform/text/utf.hpp"

namespace {

using internal::tui::TUI;

struct Screen {
  std::shared_ptr<internal::tui::FakeTerminalIo::State> io =
      std::make_shared<internal::tui::FakeTerminalIo::State>();
  std::unique_ptr<TUI> ui;
  std::string reply = "Here is the answer";

  Screen() {
    io->cols = 200;
    io->rows = 60;
    ui = TUI::new_(std::make_unique<internal::tui::FakeTerminalIo>(io));
    for (int i = 0; i < 30; ++i) {
      ui->chat_log.add_user(
          "question " + std::to_string(i) + ": how does the frame renderer decide what to write?", 200, 56);
      ui->chat_log.update_assistant(
          "It compares every line of the new frame with the line of the last frame.\n"
          "Only lines that differ are written, each after a cursor move and an erase.");
      ui->chat_log.finalize_current_assistant();
    }
    ui->chat_log.update_assistant(reply);
    platform::block_on(ui->render());
  }

  // One streamed delta and the frame after it; returns the bytes written.
  std::size_t delta_frame(bool full) {
    reply += " word";
    ui->chat_log.update_assistant(reply);
    ui->chat_log.maybe_scroll_to_bottom(200, 56);
    ui->full_repaint = full;
    ui->request_render();
    io->writes.clear();
    platform::block_on(ui->render());
    std::size_t n = 0;
    for (const auto& w : io->writes) n += w.size();
    // Keep the reply on one line so every frame changes the same number of rows.
    if (reply.size() > 180) reply = "Here is the answer";
    return n;
  }
};

void run(benchmark::State& state, bool full) {
  Screen s;
  std::size_t bytes = 0;
  for (auto _ : state) bytes += s.delta_frame(full);
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_RepaintAfterDelta(benchmark::State& state) { run(state, false); }
void BM_FullRepaint_Anchor(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FullRepaint_Anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepaintAfterDelta)->Unit(benchmark::kMicrosecond);

struct Resumed {
  std::shared_ptr<internal::tui::FakeTerminalIo::State> io =
      std::make_shared<internal::tui::FakeTerminalIo::State>();
  std::unique_ptr<TUI> ui;

  explicit Resumed(std::size_t mib) {
    io->cols = 100;
    io->rows = 40;
    ui = TUI::new_(std::make_unique<internal::tui::FakeTerminalIo>(io));
    std::string big;
    for (int i = 0; big.size() < (mib << 20); ++i)
      big += "line " + std::to_string(i) +
             " of the big message: words words words \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 and more "
             "words that run past the width of the terminal's chat area\n";
    ui->chat_log.add_user(std::move(big), 100, 36);
    ui->chat_log.update_assistant("the answer to the big message");
    ui->chat_log.finalize_current_assistant();
    platform::block_on(ui->render());
  }

  void key_frame(bool resize) {
    if (resize) io->cols = io->cols == 100 ? 101 : 100;
    ui->editor.insert_char(U'x');
    if (ui->editor.text.size() > 50) ui->editor.clear();
    ui->request_render();
    io->writes.clear();
    platform::block_on(ui->render());
  }
};

void run_resumed(benchmark::State& state, bool resize) {
  Resumed r(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) r.key_frame(resize);
}

void BM_KeyFrameOnResumedMessage(benchmark::State& state) { run_resumed(state, false); }
void BM_KeyFrameOnResumedMessage_ResizeAnchor(benchmark::State& state) { run_resumed(state, true); }

BENCHMARK(BM_KeyFrameOnResumedMessage_ResizeAnchor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyFrameOnResumedMessage)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// A terminal with the paste waiting (see PasteFeed).
class PasteIo : public internal::tui::TerminalIo {
 public:
  explicit PasteIo(const paste_bench::Paste& p) : feed_(p) {}
  std::pair<std::int32_t, std::int32_t> window_size() override { return {24, 80}; }
  void enter_raw() override {}
  void restore() override {}
  platform::Task<std::string> read_some(std::size_t max) override { return feed_.read_some(max); }
  platform::Task<void> write_all(std::string_view) override { co_return; }

 private:
  paste_bench::PasteFeed feed_;
};

bool paste_into_full_screen(const paste_bench::Paste& paste, double& ms) {
  auto ui = TUI::new_(std::make_unique<PasteIo>(paste));
  double start = paste_bench::now_ms();
  platform::block_on([](TUI& t, const paste_bench::Paste& p) -> platform::Task<void> {
    co_await t.start();
    platform::TaskGroup group;
    group.spawn_background(t.run_event_loop());
    while (t.editor.text.size() < p.units()) co_await platform::yield_now();
    group.cancel();
    try {
      co_await group.wait();
    } catch (...) {
    }
  }(*ui, paste));
  ms = paste_bench::now_ms() - start;
  return paste.matches(ui->editor.text, platform::utf::to_utf16(paste_bench::kPiece));
}

}  // namespace

int main(int argc, char** argv) {
  paste_bench::register_pastes("BM_PasteIntoFullScreenChat");
  return paste_bench::main(argc, argv, paste_into_full_screen);
}
