// A chat resumed with -r in both terminal front ends (the line chat and the full-screen chat, in tmux,
// against a loopback fake model provider): the earlier exchange, both sides of it, shows once at the start
// and never again as the chat goes on.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing.hpp"
#include "platform/loop/async.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using agent::testing::text_reply;
using agent::testing::tool_reply;
using namespace testsupport::e2e;
using testsupport::TmuxSession;

Task<bool> wait_for(const TmuxSession& t, std::string text,
                    int timeout_ms = testsupport::kLoadedMachineBoundMs) {
  co_return co_await platform::run_blocking([&t, text, timeout_ms] { return t.wait_for(text, timeout_ms); });
}

std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each of `parts` once on the screen, in this order.
void expect_once_in_order(const std::string& screen, const std::vector<std::string>& parts,
                          const std::string& when) {
  std::size_t last = 0;
  for (const std::string& part : parts) {
    EXPECT_EQ(times_in(screen, part), 1u) << when << ": " << part << "\n" << screen;
    const std::size_t at = screen.find(part);
    if (at == std::string::npos) continue;
    EXPECT_GE(at, last) << when << ": " << part << " out of order\n" << screen;
    last = at;
  }
}

class ResumedChat : public ::testing::Test {
 protected:
  TempDir home, ws;

  std::string script(const FakeHttpServer& s, const std::string& args) {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("F", s.url() + "/v1"));
    return "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
           testsupport::tarnwick_bin() + " " + args + "; echo \"exited $?\"; sleep 600";
  }

  // A line chat of two exchanges, the first with a tool call; the id of its conversation.
  Task<std::string> earlier_chat(FakeHttpServer& s) {
    TmuxSession tmux(script(s, "-m F/m"), home.path(), 100, 40);
    EXPECT_TRUE(co_await wait_for(tmux, "$"));
    s.push(tool_reply({{"c1", "execute_command", R"({"command":"echo from-the-tool"})"}}));
    s.push(text_reply({"answer ", "one"}));
    tmux.type("first question");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "answer one")) << tmux.capture();
    s.push(text_reply({"answer ", "two"}));
    tmux.type("second question");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "answer two")) << tmux.capture();
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(home.path() + "/.ostrane/products/tarnwick/conversations"))
      if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
    EXPECT_EQ(ids.size(), 1u);
    co_return ids.empty() ? std::string() : ids.front();
  }
};

TEST_F(ResumedChat, TheLineChatShowsTheEarlierExchangeOnceAtTheStart) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    const std::string id = co_await earlier_chat(s);
    CO_ASSERT_TRUE(!id.empty());
    TmuxSession tmux(script(s, "-m F/m -r " + id), home.path(), 100, 40);
    const std::vector<std::string> earlier = {"$ first question", "% execute_command {", "> [\"Completed\"",
                                              "answer one",       "$ second question",   "answer two"};
    EXPECT_TRUE(co_await wait_for(tmux, "answer two\n$")) << tmux.capture();
    expect_once_in_order(tmux.capture(), earlier, "at the start");

    s.push(text_reply({"answer three"}));
    tmux.type("third question");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "answer three\n$")) << tmux.capture();
    std::vector<std::string> all = earlier;
    all.insert(all.end(), {"$ third question", "answer three"});
    expect_once_in_order(tmux.capture(), all, "after a new message");
    // The model was sent the whole conversation.
    auto request = co_await s.wait_for_requests(4);
    EXPECT_NE(request.body.find("first question"), std::string::npos);
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
  });
}

TEST_F(ResumedChat, TheFullScreenChatShowsTheUsersMessagesToo) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    const std::string id = co_await earlier_chat(s);
    CO_ASSERT_TRUE(!id.empty());
    TmuxSession tmux(script(s, "tui -m F/m -r " + id), home.path(), 100, 40);
    const std::vector<std::string> earlier = {" You\n  first question", "execute_command", "answer one",
                                              " You\n  second question", "answer two"};
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << tmux.capture();
    EXPECT_TRUE(co_await wait_for(tmux, "answer two")) << tmux.capture();
    expect_once_in_order(tmux.capture(), earlier, "at the start");

    s.push(text_reply({"answer three"}));
    tmux.type("third question");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "answer three")) << tmux.capture();
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << tmux.capture();
    std::vector<std::string> all = earlier;
    all.insert(all.end(), {" You\n  third question", "answer three"});
    expect_once_in_order(tmux.capture(), all, "after a new message");
    tmux.type("/exit");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
