#include "scrivel/runtime/service.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/daemon_fixture.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

// The scripted turn is a lambda the daemon owns for the test's length; the test's own lambda coroutines are
// awaited in the statement that calls them (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
namespace {

TEST(RuntimeServiceOptions, LoopPayloadIdsAndStatus) {
  EXPECT_EQ(
      json::write(runtime_service_loop_payload("s1", json::object{})),
      R"({"consumer_id":"tarnwick-native-runtime-service","max_turns":8,"live_wait_ms":5000,"poll_ms":250,)"
      R"("runtime_service":true,"service_id":"scrivel-service-s1"})");
  auto clamped = runtime_service_loop_payload(
      "s1",
      json::parse(R"({"max_turns":99,"live_wait_ms":-5,"poll_ms":3,"service_id":"svc","consumer_id":"me"})"));
  EXPECT_EQ(json::write(clamped), R"({"consumer_id":"me","max_turns":32,"live_wait_ms":0,"poll_ms":25,)"
                                  R"("runtime_service":true,"service_id":"svc"})");
  EXPECT_EQ(runtime_service_loop_payload("s1", json::parse(R"({"max_turns":0})")).at("max_turns"),
            json::value(1));
  EXPECT_EQ(runtime_service_id("s1", json::parse(R"({"service_id":""})")), "scrivel-service-s1");

  struct Case {
    const char* record;
    const char* status;
  };
  const Case cases[] = {{R"({"failed_turn_count":1,"stopped_by":"cancelled"})", "failed"},
                        {R"({"stopped_by":"cancelled"})", "cancelled"},
                        {R"({"stopped_by":"approval"})", "waiting"},
                        {R"({"stopped_by":"idle"})", "done"},
                        {R"({"stopped_by":"max_turns"})", "done"},
                        {"{}", "done"}};
  for (const auto& c : cases) EXPECT_EQ(runtime_service_status(json::parse(c.record)), c.status) << c.record;
}

TEST(RuntimeServiceEvents, AttachOrdersTheServiceMembers) {
  auto event = json::parse(
      R"({"id":"e","protocol":"scrivel.v1","session_id":"s1","command_id":"svc","lane":"runtime",)"
      R"("kind":"runtime.service_finished","title":"T","status":"done","detail":"D",)"
      R"("created_at":1700000000000,"source":"tarnwick-native-scrivel"})");
  auto finished = runtime_service_finish_event(
      event, "/b", json::parse(R"({"service_id":"svc","max_turns":2})"),
      json::parse(R"({"ran_turn_count":2,"failed_turn_count":0,"stopped_by":"idle"})"));
  EXPECT_EQ(
      json::write(finished),
      R"({"id":"e","protocol":"scrivel.v1","session_id":"s1","command_id":"svc","lane":"runtime",)"
      R"("kind":"runtime.service_finished","title":"T","status":"done","detail":"D",)"
      R"("source":"tarnwick-native-scrivel","book_root":"/b","service_id":"svc","runtime_service":true,)"
      R"("consumer_id":"tarnwick-native-runtime-service","max_turns":2,"live_wait_ms":5000,"poll_ms":250,)"
      R"("created_at":1700000000000,"ran_turn_count":2,"failed_turn_count":0,"stopped_by":"idle"})");
  auto bare = runtime_service_attach(json::object{}, "/b", json::object{});
  EXPECT_EQ(bare.at("lane"), json::value("runtime"));
  EXPECT_EQ(bare.at("title"), json::value("Runtime service"));
  EXPECT_EQ(bare.at("status"), json::value("running"));
  EXPECT_EQ(bare.at("service_id"), json::value("scrivel-service-"));
}

TEST(RuntimeServiceState, FromTheLatestSelectedEvent) {
  auto events = json::parse(R"([
    {"kind":"runtime.service_started","service_id":"a","status":"running"},
    {"kind":"runtime.service_finished","service_id":"a","status":"waiting"},
    {"kind":"runtime.service_started","service_id":"b","status":"whatever"}])")
                    .as_array();
  struct Case {
    std::size_t count;
    const char* filter;
    const char* status;
    const char* service_id;
    std::size_t selected;
  };
  const Case cases[] = {{0, "", "idle", "", 0},   {3, "", "running", "b", 3}, {3, "a", "waiting", "a", 2},
                        {3, "z", "idle", "z", 0}, {2, "", "waiting", "a", 2}, {1, "", "running", "a", 1}};
  for (const auto& c : cases) {
    json::array some(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(c.count));
    auto state = runtime_service_state_payload("s1", "/b", some, c.filter);
    SCOPED_TRACE(std::to_string(c.count) + c.filter);
    EXPECT_EQ(state.at("status"), json::value(c.status));
    EXPECT_EQ(state.at("running"), json::value(std::string(c.status) == "running"));
    EXPECT_EQ(state.at("service_id"), json::value(c.service_id));
    EXPECT_EQ(state.at("event_count"), json::value(c.selected));
    EXPECT_EQ(state.at("latest_event").as_object().empty(), c.selected == 0);
  }
  auto unknown = runtime_service_state_payload(
      "s1", "/b", json::parse(R"([{"kind":"runtime.service_failed"}])").as_array(), "");
  EXPECT_EQ(unknown.at("status"), json::value("unknown"));
}

// A daemon whose runtime turn waits for the test's release, then answers an idle turn; or raises.
class RuntimeService : public testkit::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    daemon_->runtime_loop_turn = [this](std::string, std::string,
                                        json::value) -> platform::Task<json::object> {
      ++turns_;
      while (!released_) co_await release_.wait();
      if (fail_) throw platform::Failure("turn broke");
      co_return json::object{{"ran", false}};
    };
  }
  json::object start(platform::TaskGroup& group, const std::string& body = R"({"live_wait_ms":0})") {
    return block_on(service_launch(*daemon_, &group, "s1", book_, json::parse(body).as_object()));
  }
  // Lets the loop's turn answer and the supervisor end.
  void finish(platform::TaskGroup& group) {
    released_ = true;
    release_.notify_all();
    block_on([](ScrivelSessionBinding* binding) -> platform::Task<void> {
      while (binding->runtime_service_running) co_await platform::sleep_ms(5);
    }(daemon_->binding_for_session("s1").get()));
  }
  std::vector<std::string> service_statuses() const {
    std::vector<std::string> out;
    for (const auto& event : block_on(runtime_service_events("s1", book_)))
      out.push_back(std::string(event.at("kind").as_string()) + " " +
                    std::string(event.at("status").as_string()));
    return out;
  }
  static void end(platform::TaskGroup& group) {
    group.cancel();
    block_on(group.wait());
  }

  platform::Event release_;
  bool released_ = false;
  bool fail_ = false;
  int turns_ = 0;
};

TEST_F(RuntimeService, StartsOnceFinishesAndStartsAgain) {
  platform::TaskGroup group;
  auto first = start(group);
  EXPECT_EQ(first.at("status"), json::value("started"));
  EXPECT_EQ(first.at("started"), json::value(true));
  EXPECT_EQ(first.at("started_event").at("kind"), json::value("runtime.service_started"));
  EXPECT_EQ(first.at("started_event").at("command_id"), json::value("scrivel-service-s1"));
  auto binding = daemon_->binding_for_session("s1");
  EXPECT_TRUE(binding->runtime_service_running);

  auto second = start(group, R"({"service_id":"other","max_turns":99})");
  EXPECT_EQ(second.at("status"), json::value("running"));
  EXPECT_EQ(second.at("started"), json::value(false));
  EXPECT_EQ(second.at("started_event"), nullptr);
  EXPECT_EQ(second.at("service_id"), json::value("other"));
  EXPECT_EQ(second.at("loop_options").at("max_turns"), json::value(32));

  finish(group);
  EXPECT_EQ(turns_, 1);
  EXPECT_EQ(service_statuses(),
            (std::vector<std::string>{"runtime.service_started running", "runtime.service_finished done"}));
  auto finished = block_on(runtime_service_events("s1", book_)).back();
  EXPECT_EQ(finished.at("stopped_by"), json::value("idle"));
  EXPECT_EQ(finished.at("detail"),
            json::value("Tarnwick native runtime loop found no claimable Scrivel commands."));

  EXPECT_EQ(start(group, R"({"service_id":"svc2","live_wait_ms":0})").at("status"), json::value("started"));
  finish(group);
  EXPECT_EQ(service_statuses().size(), 4u);
  end(group);
}

TEST_F(RuntimeService, RefusesAnotherRootAndJournalsAFailure) {
  platform::TaskGroup group;
  daemon_->binding_for_session("s1")->book_root = "/elsewhere";
  try {
    start(group);
    ADD_FAILURE() << "started for another root";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.body(),
              R"({"error":{"code":-1,"message":"Scrivel session is bound to a different Pagrel root",)"
              R"("metadata":{"session_id":"s1","book_root":"/elsewhere","requested_book_root":")" +
                  book_ + R"("}}})");
  }
  EXPECT_FALSE(daemon_->binding_for_session("s1")->runtime_service_running);

  daemon_->binding_for_session("s1")->book_root = book_;
  fail_ = true;
  start(group);
  finish(group);
  auto statuses = service_statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], "runtime.service_failed failed");
  EXPECT_EQ(block_on(runtime_service_events("s1", book_)).back().at("detail"),
            json::value("Failure(turn broke)"));
  // The failure ended only the service: the group still takes a new one.
  fail_ = false;
  EXPECT_EQ(start(group).at("status"), json::value("started"));
  finish(group);
  end(group);
}

TEST_F(RuntimeService, StopCancelsWithoutAFinishedEvent) {
  platform::TaskGroup group;
  start(group);
  block_on([](int* turns) -> platform::Task<void> {
    while (*turns == 0) co_await platform::sleep_ms(5);
  }(&turns_));
  block_on(service_stop(*daemon_, "s1"));
  EXPECT_FALSE(daemon_->binding_for_session("s1")->runtime_service_running);
  EXPECT_EQ(service_statuses(), (std::vector<std::string>{"runtime.service_started running"}));
  auto state = runtime_service_state_payload("s1", book_, block_on(runtime_service_events("s1", book_)), "");
  EXPECT_EQ(state.at("status"), json::value("running"))
      << "the journal keeps the started event as the last word";
  EXPECT_EQ(start(group).at("status"), json::value("started"));
  finish(group);
  end(group);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
