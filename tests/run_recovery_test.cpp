// A job run whose executor died, as the built `tarnwick` finds it afterwards: whichever process comes to it
// (the detached executor `proposal run`, a starting gateway, a command that loads the store), the run is
// settled once by the same rule, its record and its events agree, and no step is asked again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/proposal.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace run_recovery_e2e {

using namespace testsupport::e2e;

constexpr const char* kVerdict = R"({"verdict":"completed","summary":"Done."})";

// The process that comes to the run after its executor died.
enum class Road { DetachedExecutor, Gateway, CommandLoad };

const char* road_name(Road road) {
  switch (road) {
    case Road::DetachedExecutor:
      return "the detached executor (proposal run)";
    case Road::Gateway:
      return "a starting gateway";
    case Road::CommandLoad:
      return "a command's store load (proposal cancel)";
  }
  return "";
}

std::vector<std::string> event_types(const std::string& events_file) {
  std::vector<std::string> out;
  if (!fs::exists(events_file)) return out;
  std::string text = testsupport::read_file(events_file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) out.emplace_back(json::parse(line).at("event_type").as_string());
    start = end + 1;
  }
  return out;
}

json::value last_event(const std::string& events_file) {
  std::string text = testsupport::read_file(events_file);
  auto at = text.rfind('\n');
  return json::parse(at == std::string::npos ? text : text.substr(at + 1));
}

// A member of a JSON object, null when it is missing (so that a case goes on to its other checks).
json::value field(const json::value& v, const std::string& key) {
  const auto* o = v.if_object();
  const auto* member = o ? o->if_contains(key) : nullptr;
  return member ? *member : json::value();
}

// A JSON number as an integer; the smallest int64 for anything else.
std::int64_t number(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.as_uint64());
  return std::numeric_limits<std::int64_t>::min();
}

using testsupport::wait_until;

// The step's model answer, held until `go` is set: the test sets it once the process that asked was killed,
// so the step is under way at the kill whatever the machine's pace. Given at once from then on, so a road
// that wrongly asked again is seen in the request count rather than left hanging.
FakeReply verdict_held_until(const std::shared_ptr<std::atomic<bool>>& go) {
  FakeReply reply = testsupport::text_reply(kVerdict);
  reply.hold_until = [go] { return go->load(); };
  return reply;
}

// One home and working directory of a case, with the one-step proposal of profile "deck" written there.
struct Place {
  TempDir home, cwd;

  Place() {
    testsupport::write_git_identity(home.path());
    testsupport::write_file(
        cwd.file("tarnwick.jobs.json"),
        R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
        R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}})");
    testsupport::write_file(
        cwd.file("p.json"),
        R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
        R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
  }
  std::string jobs() const { return home.path() + "/.ostrane/products/tarnwick/jobs"; }
  // The import's detached launch runs a program that does nothing: the run stays Pending.
  RunOptions options() const { return testsupport::waiting_proposal_options(home.path(), cwd.path()); }
  // Imports and confirms the one-step proposal; gives the Pending run's id.
  std::string import_pending_run(const FakeHttpServer& model) const {
    testsupport::write_fake_providers(home.path(), model.url());
    return testsupport::import_confirmed_run(options());
  }
  // `tarnwick proposal run <id>` as a child process of its own (as the detached launch starts it).
  pid_t start_executor(const std::string& run_id) const {
    return testsupport::start_proposal_run(home.path(), cwd.path(), run_id);
  }
  // The process of `road` comes to the run; gives what it said (its output, or the gateway's log once it
  // logged `said`).
  std::string come_to(Road road, const std::string& run_id, const std::string& said) const {
    switch (road) {
      case Road::DetachedExecutor: {
        auto r = testsupport::run_tarnwick({"proposal", "run", run_id}, options());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Job run " + run_id + " is already terminal"), std::string::npos) << r.out;
        return r.out + r.err;
      }
      case Road::CommandLoad: {
        auto r = testsupport::run_tarnwick({"proposal", "cancel", run_id}, options());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        return r.out + r.err;
      }
      case Road::Gateway: {
        GatewayProcess gw(home.path(), cwd.path());
        EXPECT_NE(gw.port(), 0) << gw.read_log();
        EXPECT_TRUE(wait_until([&] { return gw.read_log().find(said) != std::string::npos; }))
            << gw.read_log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return gw.read_log();
      }
    }
    return "";
  }
  json::object record(const std::string& run_id) const {
    return json::parse(testsupport::read_file(jobs() + "/runs/" + run_id + "/meta.json")).as_object();
  }
};

// The run's step records, as their files hold them.
std::vector<json::object> step_records(const std::string& run_dir) {
  std::vector<json::object> out;
  if (!fs::exists(run_dir + "/steps")) return out;
  for (const auto& entry : fs::directory_iterator(run_dir + "/steps"))
    if (entry.path().extension() == ".json")
      out.push_back(json::parse(testsupport::read_file(entry.path().string())).as_object());
  return out;
}

// Every step record ended with its run: the run's status and finish time.
void expect_steps_ended_with(const std::string& run_dir, const json::object& meta) {
  auto steps = step_records(run_dir);
  EXPECT_FALSE(steps.empty());
  for (const auto& step : steps) {
    EXPECT_EQ(field(step, "status"), field(meta, "status")) << json::write(step);
    EXPECT_EQ(field(step, "finished_at"), field(meta, "finished_at")) << json::write(step);
  }
}

class RunRecovery : public ::testing::Test {};

// Epoch milliseconds now, in the low 32 bits the records keep.
std::uint32_t epoch_ms_low() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// When this test program started: every run these tests settle finished after it.
const std::uint32_t kProgramStarted = epoch_ms_low();

// The finish time a settle gives is a real job time, not 0: the records keep the low 32 bits of epoch
// milliseconds, so it lies between this program's start and now (modulo 2^32), however long the settle took.
void expect_recent(const json::object& meta) {
  ASSERT_TRUE(meta.contains("finished_at")) << json::write(meta);
  const auto finished = static_cast<std::uint32_t>(number(field(meta, "finished_at")));
  const auto now = epoch_ms_low();
  EXPECT_GE(static_cast<std::int32_t>(now - finished), 0) << json::write(meta);
  EXPECT_GE(static_cast<std::int32_t>(finished - kProgramStarted), 0) << json::write(meta);
}

// A Pending run that a starting gateway resumed, the gateway killed (SIGKILL) while the run's step waits
// for its model's slow answer: every road settles it Failed as interrupted, with its one end event after
// what the dead execution logged, and the step's model is not asked again.
TEST_F(RunRecovery, ARunInterruptedMidStepIsSettledByOneRuleOnEveryRoad) {
  for (Road road : {Road::DetachedExecutor, Road::Gateway, Road::CommandLoad}) {
    SCOPED_TRACE(road_name(road));
    Place place;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      const auto killed = std::make_shared<std::atomic<bool>>(false);
      model.set_default(verdict_held_until(killed));
      const std::string run_id = place.import_pending_run(model);
      const std::string events = place.jobs() + "/runs/" + run_id + "/events.jsonl";
      std::unique_ptr<GatewayProcess> gw;
      co_await platform::run_blocking_void(
          [&] { gw = std::make_unique<GatewayProcess>(place.home.path(), place.cwd.path()); });
      EXPECT_NE(gw->port(), 0) << gw->read_log();
      co_await model.wait_for_requests(1);                        // the gateway executes the step
      co_await platform::run_blocking_void([&] { gw.reset(); });  // SIGKILL, reaped
      *killed = true;
      EXPECT_EQ(event_types(events), (std::vector<std::string>{"job.started", "step.started"}));

      const std::string said = "Job run " + run_id + " was interrupted: the process executing it ended";
      std::string output;
      co_await platform::run_blocking_void([&] { output = place.come_to(road, run_id, said); });
      co_await platform::sleep_ms(500);

      EXPECT_NE(output.find(said), std::string::npos) << output;
      auto meta = place.record(run_id);
      EXPECT_EQ(field(meta, "status"), "Failed") << json::write(meta);
      EXPECT_EQ(field(meta, "summary"), "Job execution interrupted") << json::write(meta);
      EXPECT_EQ(field(meta, "error"), said.c_str()) << json::write(meta);
      expect_recent(meta);
      EXPECT_EQ(event_types(events), (std::vector<std::string>{"job.started", "step.started", "job.failed"}));
      expect_steps_ended_with(place.jobs() + "/runs/" + run_id, meta);
      EXPECT_EQ(model.requests().size(), 1U);  // the step was not asked again
    });
  }
}

// A run that a gateway started, the gateway killed (SIGKILL) while the step waits for its model, and the
// record then saved back from an older copy (the Pending record the import stored, written over the
// Running one as a save of that copy writes it): the record says Pending, its log says it started. The
// executor that takes the run's lock next does not start it again: it settles it by the rule for a run
// whose executor is gone, the step record ended with it, the model not asked again.
TEST_F(RunRecovery, ARunWhoseLogShowsItStartedIsNeverStartedAgainFromAnOlderRecord) {
  for (Road road : {Road::DetachedExecutor, Road::Gateway}) {
    SCOPED_TRACE(road_name(road));
    Place place;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      const auto killed = std::make_shared<std::atomic<bool>>(false);
      model.set_default(verdict_held_until(killed));
      const std::string run_id = place.import_pending_run(model);
      const std::string run_dir = place.jobs() + "/runs/" + run_id;
      const std::string events = run_dir + "/events.jsonl";
      const std::string older = testsupport::read_file(run_dir + "/meta.json");
      std::unique_ptr<GatewayProcess> gw;
      co_await platform::run_blocking_void(
          [&] { gw = std::make_unique<GatewayProcess>(place.home.path(), place.cwd.path()); });
      EXPECT_NE(gw->port(), 0) << gw->read_log();
      co_await model.wait_for_requests(1);
      co_await platform::run_blocking_void([&] { gw.reset(); });  // SIGKILL, reaped
      *killed = true;
      EXPECT_EQ(field(place.record(run_id), "status"), "Running");
      testsupport::write_file(run_dir + "/meta.json.older", older);
      fs::rename(run_dir + "/meta.json.older", run_dir + "/meta.json");
      EXPECT_EQ(field(place.record(run_id), "status"), "Pending");

      const std::string said = "Job run " + run_id + " was interrupted: the process executing it ended";
      std::string output;
      co_await platform::run_blocking_void([&] { output = place.come_to(road, run_id, said); });
      co_await platform::sleep_ms(500);

      EXPECT_NE(output.find(said), std::string::npos) << output;
      auto meta = place.record(run_id);
      EXPECT_EQ(field(meta, "status"), "Failed") << json::write(meta);
      EXPECT_EQ(field(meta, "summary"), "Job execution interrupted") << json::write(meta);
      EXPECT_EQ(event_types(events), (std::vector<std::string>{"job.started", "step.started", "job.failed"}))
          << testsupport::read_file(events);
      expect_steps_ended_with(run_dir, meta);
      EXPECT_EQ(model.requests().size(), 1U);  // the step was not asked again
    });
  }
}

// An executor (`proposal run`) killed (SIGKILL) after its run's only step ended and before the run's end:
// the store lock is taken from it as soon as the step's record says Succeeded, so that its next save, the
// run's end, waits, and it is killed waiting. Every road closes the run from its step records: Succeeded,
// with its end event ("job.completed", recovered) before its record, a real finish time, a log line, and
// nothing asked again. (The settle of delegate steps, which is for workflows with a delegate step, leaves
// it alone.)
TEST_F(RunRecovery, ARunWhoseExecutorDiedAfterItsStepsIsClosedFromThemOnEveryRoad) {
  for (Road road : {Road::DetachedExecutor, Road::Gateway, Road::CommandLoad}) {
    SCOPED_TRACE(road_name(road));
    Place place;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      model.set_default(testsupport::text_reply(kVerdict));
      const std::string run_id = place.import_pending_run(model);
      const std::string run_dir = place.jobs() + "/runs/" + run_id;
      // The run's one step record, under the name the store gives it.
      const std::string steps_dir = run_dir + "/steps";
      std::string step_file;
      const std::string events = run_dir + "/events.jsonl";

      std::atomic<bool> held{false}, let_go{false};
      std::thread taker([&] {
        // Polls for the step's Succeeded record, then takes the store lock as every process does.
        for (int i = 0; i < 60000; ++i) {
          std::string text;
          try {
            if (fs::exists(steps_dir))
              for (const auto& entry : fs::directory_iterator(steps_dir))
                if (entry.path().extension() == ".json") step_file = entry.path().string();
            if (!step_file.empty()) text = testsupport::read_file(step_file);
          } catch (const std::exception&) {
            text.clear();  // replaced while read: read again
          }
          if (text.find("\"status\":\"Succeeded\"") != std::string::npos) break;
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        int fd = ::open((place.jobs() + "/.store.lock").c_str(), O_RDWR | O_CLOEXEC);
        struct flock region{};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        while (fd >= 0 && ::fcntl(fd, F_SETLKW, &region) != 0) {
        }
        held = true;
        while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fd >= 0) ::close(fd);
      });
      pid_t executor = place.start_executor(run_id);
      for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 10 && !held; ++i)
        co_await platform::sleep_ms(10);
      EXPECT_TRUE(held);
      co_await platform::sleep_ms(1000);  // the executor now waits for the lock to save the run's end
      ::kill(executor, SIGKILL);
      co_await platform::run_blocking_void([&] { testsupport::wait_child(executor); });
      let_go = true;
      taker.join();
      auto left = place.record(run_id);
      EXPECT_EQ(field(left, "status"), "Running") << json::write(left);
      auto types = event_types(events);
      EXPECT_EQ(std::count(types.begin(), types.end(), "job.completed"), 0) << json::write(left);
      const auto step_finished = json::parse(testsupport::read_file(step_file)).at("finished_at").as_int64();

      const std::string said =
          "Job run " + run_id + " had ended its steps while its record still said Running";
      std::string output;
      co_await platform::run_blocking_void([&] { output = place.come_to(road, run_id, said); });

      EXPECT_NE(output.find(said), std::string::npos) << output;
      auto meta = place.record(run_id);
      EXPECT_EQ(field(meta, "status"), "Succeeded") << json::write(meta);
      EXPECT_EQ(field(meta, "summary"), "Recovered workflow completion from terminal step runs")
          << json::write(meta);
      EXPECT_EQ(number(field(meta, "finished_at")), step_finished) << json::write(meta);
      expect_recent(meta);
      types = event_types(events);
      EXPECT_EQ(std::count(types.begin(), types.end(), "job.completed"), 1) << testsupport::read_file(events);
      EXPECT_EQ(std::count(types.begin(), types.end(), "job.started"), 1) << testsupport::read_file(events);
      EXPECT_EQ(types.back(), "job.completed");
      auto end = last_event(events);
      EXPECT_EQ(field(field(end, "data"), "recovered"), true) << json::write(end);
      EXPECT_EQ(number(field(end, "timestamp")), step_finished);
      EXPECT_EQ(model.requests().size(), 1U);
    });
  }
}

// A run whose gateway was stopped with Ctrl-C (SIGINT) while its step waited for its model: its record still
// says Running and nobody executes it. `proposal status`, which takes no lock and writes nothing, shows it
// as the rule for such runs leaves it (Failed, interrupted, its step ended with it), and the record stays
// as it is for the next process that takes the run's lock.
TEST_F(RunRecovery, StatusShowsWhatTheRuleDecidesForARunWhoseGatewayWasStopped) {
  Place place;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    const auto stopped = std::make_shared<std::atomic<bool>>(false);
    model.set_default(verdict_held_until(stopped));
    const std::string run_id = place.import_pending_run(model);
    const std::string run_dir = place.jobs() + "/runs/" + run_id;
    std::unique_ptr<GatewayProcess> gw;
    co_await platform::run_blocking_void([&] {
      gw = std::make_unique<GatewayProcess>(place.home.path(), place.cwd.path(), std::vector<std::string>{},
                                            SIGINT);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    co_await model.wait_for_requests(1);
    co_await platform::run_blocking_void([&] { gw.reset(); });  // SIGINT, reaped
    *stopped = true;
    const std::string left = testsupport::read_file(run_dir + "/meta.json");
    EXPECT_EQ(field(json::parse(left), "status"), "Running") << left;

    testsupport::RunResult shown;
    co_await platform::run_blocking_void([&] {
      shown = testsupport::run_tarnwick({"proposal", "status", run_id, "--json"}, place.options());
    });
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    if (shown.status != 0) co_return;
    const json::value status = json::parse(shown.out);
    const json::value run = field(status, "run");
    EXPECT_EQ(field(run, "status"), "Failed") << shown.out;
    EXPECT_EQ(field(run, "summary"), "Job execution interrupted") << shown.out;
    EXPECT_EQ(field(run, "error"),
              ("Job run " + run_id + " was interrupted: the process executing it ended").c_str());
    const json::value steps = field(status, "steps");
    EXPECT_TRUE(steps.is_array() && steps.as_array().size() == 1U) << shown.out;
    const json::value first =
        steps.is_array() && !steps.as_array().empty() ? steps.as_array()[0] : json::value();
    EXPECT_EQ(field(first, "status"), "Failed") << shown.out;
    EXPECT_EQ(field(first, "finished_at"), field(run, "finished_at")) << shown.out;

    testsupport::RunResult text;
    co_await platform::run_blocking_void(
        [&] { text = testsupport::run_tarnwick({"proposal", "status", run_id}, place.options()); });
    EXPECT_NE(text.out.find("Status: \"Failed\""), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Step: first \"Failed\""), std::string::npos) << text.out;
    // Shown, not saved: the record and the log are as the gateway left them.
    EXPECT_EQ(testsupport::read_file(run_dir + "/meta.json"), left);
    EXPECT_EQ(event_types(run_dir + "/events.jsonl"),
              (std::vector<std::string>{"job.started", "step.started"}));
    EXPECT_EQ(model.requests().size(), 1U);
  });
}

}  // namespace run_recovery_e2e
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
