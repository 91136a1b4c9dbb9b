// The restore of stored channel states and the manager's own sends, against a channel that records its
// starts and refuses the accounts it is told to.
#include "gateway/server/chat/channel_manager.hpp"

#include <gtest/gtest.h>

#include "channel/testing.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace gateway::server;
using platform::Task;

// Stands in for a real channel under the id "rec", so the tests can see which starts and sends
// reach it.
class StartRecorder final : public channel::testing::QuietChannel<> {
 public:
  StartRecorder() : QuietChannel("rec") {}
  std::vector<std::string> started;
  // Account ids whose start is to fail; set before the restore runs.
  std::vector<std::string> refused;
  int sends = 0;

  // The refusal is checked before recording, so started lists successful starts alone.
  Task<channel::Result<void>> start(std::string account_id, boost::json::value) override {
    for (const auto& r : refused)
      if (r == account_id) co_return channel::ChannelError::connection_failed("no route");
    started.push_back(account_id);
    co_return channel::Result<void>();
  }
  Task<channel::Result<channel::SendResult>> send(std::string, channel::Message,
                                                  std::optional<std::string>) override {
    ++sends;
    co_return channel::SendResult{};
  }
};

// Builds a stored state with the default channel configuration; each pair gives an account id and
// whether it is marked for start.
PersistedChannelState state(std::string id, const std::vector<std::pair<std::string, bool>>& accounts) {
  PersistedChannelState s{std::move(id), channel::default_config(), {}};
  for (auto& [account, auto_start] : accounts)
    s.accounts.push_back({account, boost::json::object(), auto_start});
  return s;
}

TEST(ChannelManager, RestoreLogsRefusalsAndGoesOn) {
  testsupport::TempDir dir;
  support::LogFile log(dir.file("log.jsonl"));
  ChannelManager manager;
  auto recorder = std::make_shared<StartRecorder>();
  recorder->refused = {"a1"};
  manager.registry().register_channel(recorder);
  platform::block_on([&]() -> Task<void> {
    // An empty list is a valid restore and must log nothing.
    co_await manager.restore_states(log.logger(), {});
    EXPECT_TRUE(log.lines().empty());
    // "nosuch" fails at its configuration, so its account "x" is never tried. On "rec", "a1" is
    // refused, "a2" is not marked for start and "a3" still starts after the earlier failures.
    co_await manager.restore_states(
        log.logger(),
        {state("nosuch", {{"x", true}}), state("rec", {{"a1", true}, {"a2", false}, {"a3", true}})});
    auto sent = co_await manager.send_message("nosuch", "chat", channel::Message{}, "acct");
    // The error is read only if the send failed; an unexpected success gives an empty string and
    // fails the comparison.
    EXPECT_EQ(sent.ok() ? "" : sent.error().display(), "Channel not found: nosuch");
  }());
  EXPECT_EQ(recorder->started, (std::vector<std::string>{"a3"}));
  // The failed send did not end up at the one registered channel.
  EXPECT_EQ(recorder->sends, 0);
  // One line per refusal, in the order of the states; "a2" was skipped on purpose and leaves none.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Warn: Failed to restore channel config for nosuch: Channel not found: nosuch",
                             "Warn: Failed to restore channel account rec/a1: no route"}));
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
