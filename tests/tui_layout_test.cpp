// The full-screen chat (in tmux, against a loopback fake model provider) resumed on a conversation that
// holds a 10 MiB message: the message is laid out once, when the chat first shows it; after that a frame
// lays out no line of it again and styles only the lines it shows. tarnwick-watched reports each frame's
// layout work (src/internal/tui/layout_report.cpp), which the test reads instead of timing the chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/testing.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/stall_reports.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using testsupport::TmuxSession;

Task<bool> shows(const TmuxSession& t, std::string text) {
  co_return co_await platform::run_blocking([&t, text] { return t.wait_for(text); });
}

struct ReportedFrame {
  std::uint64_t laid_out = 0, rendered = 0;
};

// The report's frames, in order.
std::vector<ReportedFrame> reported_frames(const std::string& report) {
  std::vector<ReportedFrame> out;
  std::istringstream in(testsupport::read_file(report));
  std::string laid, rendered;
  ReportedFrame f;
  while (in >> laid >> f.laid_out >> rendered >> f.rendered) out.push_back(f);
  return out;
}

TEST(TuiLayout, AKeyOnAResumedTenMiBMessageLaysOutNoMoreThanTheLinesInView) {
  TempDir home, ws;
  // 10 MiB in lines of 80 columns and more (wrapped at the chat's width), words, CJK and an emoji.
  std::string big;
  for (int i = 0; big.size() < (std::size_t{10} << 20); ++i)
    big += "line " + std::to_string(i) +
           " of the big message: words words words \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 and more "
           "words that run past the width of the terminal's chat area\n";
  big += "the big message ends here";
  testsupport::write_file(ws.path() + "/big.txt", big);
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    testsupport::write_fake_providers(home.path(), s.url() + "/v1");
    s.push(testsupport::text_reply("the answer to the big message"));
    RunOptions o = testsupport::home_options(home.path(), ws.path());
    o.timeout_ms = 120000;
    auto r = co_await run_tarnwick_off_loop({"exec", "--model", "fake/m", "--prompt-file", "big.txt"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(home.path() + "/.ostrane/products/tarnwick/conversations"))
      if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
    CO_ASSERT_TRUE(ids.size() == 1u);

    const std::string report = ws.path() + "/layout.txt";
    constexpr int kRows = 40;
    TmuxSession tmux("cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                         "TARNWICK_TUI_LAYOUT_REPORT_FD=3 " + testsupport::watched_tarnwick_bin() +
                         " tui -m fake/m -r " + ids[0] + " 3>" + report + "; echo \"exited $?\"; sleep 600",
                     home.path(), 100, kRows);
    EXPECT_TRUE(co_await shows(tmux, "the answer to the big message")) << tmux.capture();
    EXPECT_TRUE(co_await shows(tmux, "[idle] idle | connected")) << tmux.capture();
    EXPECT_NE(tmux.capture().find("the big message ends here"), std::string::npos) << tmux.capture();
    const std::vector<ReportedFrame> shown = reported_frames(report);
    std::uint64_t laid_out = 0;
    for (const ReportedFrame& f : shown) laid_out += f.laid_out;
    // The message's lines, each laid out once: two rows for each of its 82 000 lines.
    EXPECT_GT(laid_out, 100000u);
    EXPECT_LT(laid_out, 300000u);

    for (const std::string& typed : {"x", "xy"}) {
      tmux.type(typed.substr(typed.size() - 1));
      EXPECT_TRUE(co_await shows(tmux, "> " + typed)) << tmux.capture();
    }
    const std::vector<ReportedFrame> all = reported_frames(report);
    EXPECT_GT(all.size(), shown.size());  // the keys' frames
    for (std::size_t i = shown.size(); i < all.size(); ++i) {
      EXPECT_EQ(all[i].laid_out, 0u) << "frame " << i;
      EXPECT_LE(all[i].rendered, static_cast<std::uint64_t>(kRows)) << "frame " << i;
    }
    tmux.keys({"C-c"});
    EXPECT_TRUE(co_await shows(tmux, "exited ")) << tmux.capture();
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
