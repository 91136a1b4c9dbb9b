/*
 * Drives command queueing against a real Daemon over a temporary home: a test builds a body, sends
 * it through queue or refused, then reads back the journal, session.json or the binding in memory.
 * The fixture owns the home, the book root and the clock, and start can replace the daemon while
 * the files stay, which is how a restart is played. Bodies go straight to queue_command_response,
 * so accept_command is not exercised. The last test needs no daemon and checks the plain rules on
 * parsed JSON.
 */
#include "scrivel/intake/command_intake.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/session/lifecycle.hpp"
#include "scrivel/session/store.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// Each reading is one higher than the last, from 1000 on, so no two readings are equal and none
// depends on the real time.
class StepClock final : public trelmont::clock::Clock {
 public:
  std::int64_t now() const override { return next_++; }

 private:
  // Mutable because now() is const in the interface and still has to advance.
  mutable std::int64_t next_ = 1000;
};

// A daemon over a temporary home whose provider file lists the model fake/m; no key in the environment, so
// nothing else resolves.
class CommandIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"OPENROUTER_API_KEY", "OPENAI_API_KEY"}) ::unsetenv(name);
    std::filesystem::create_directories(home_.path() + "/.ostrane/products/tarnwick");
    testsupport::write_file(home_.path() + "/.ostrane/products/tarnwick/providers.json",
                            R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k",)"
                            R"("models":[{"id":"m"}]}}})");
    start();
  }
  void start() {
    // The old daemon is destroyed first: a plain assignment would create the new one while the old
    // one still lived over the same home.
    daemon_.reset();
    daemon_ = block_on(Daemon::create("/proc/self/exe", 0, home_.path(), home_.path(), home_.path()));
    ASSERT_TRUE(daemon_);
    // Set again for every new daemon. The counter belongs to the fixture, so times go on rising
    // over a restart.
    daemon_->clock = &clock_;
  }
  json::object body(const std::string& id, const json::object& extra = {}) const {
    json::object b{{"protocol", "scrivel.v1"},
                   {"session_id", "s1"},
                   {"book_root", book_},
                   {"packet", {{"command_id", id}, {"workspace_id", "w1"}}}};
    // A member of extra replaces the whole top-level member of that name or is added: "book_root"
    // overrides the default, and a "packet" would drop the command_id with it.
    for (const auto& member : extra) b[member.key()] = member.value();
    return b;
  }
  json::object queue(json::object b, const std::string& session = "s1") {
    // Runs the coroutine to its end, so the files can be read as soon as this returns. An
    // HttpError passes through to the caller.
    return block_on(queue_command_response(*daemon_, session, std::move(b), "tarnwick-native-command-queue"));
  }
  // The status and the compact body of a refused queueing.
  std::pair<int, json::value> refused(json::object b) {
    try {
      queue(std::move(b));
    } catch (const HttpError& e) {
      return {e.status(), json::parse(e.body())};
    }
    // Status 0 means the command was accepted, which matches no expected refusal.
    return {0, nullptr};
  }
  json::array journal() const {
    return block_on(read_session_journal_path(session_journal_path(book_, "s1")));
  }

  // The order matters: book_ is built from home_, and members are destroyed in reverse, so the
  // daemon goes before the clock it points to and before its folder.
  testsupport::TempDir home_;
  std::string book_ = home_.path() + "/books/b1";
  StepClock clock_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(CommandIntake, QueuesRecordEventAndSnapshot) {
  auto out = queue(body("c1", {{"text", "  hello  "}, {"model", "fake/m"}}));
  EXPECT_EQ(json::write(out.at("binding").at("model")), R"("fake/m")");
  std::vector<std::string> keys;
  // Compared as a list, so the order of the members is checked as well as their presence.
  for (const auto& member : out) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "protocol", "session_id", "command_id", "queued",
                                            "control", "message", "queue_source", "runtime_turn_endpoint",
                                            "binding", "events"}));
  EXPECT_EQ(out.at("message"), json::value("Tarnwick queued `prompt` for native runtime-turn execution"));
  EXPECT_EQ(out.at("runtime_turn_endpoint"),
            json::value("/v1/code/sessions/s1/runtime-turn?book_root=<path>"));
  const auto& binding = out.at("binding");
  EXPECT_EQ(binding.at("command_count"), json::value(1));
  // The binding holds the trimmed prompt, while the journal below keeps "  hello  " as it was
  // sent.
  EXPECT_EQ(binding.at("first_user_prompt"), json::value("hello"));
  EXPECT_EQ(binding.at("workspace_id"), json::value("w1"));
  EXPECT_EQ(binding.at("last_command_id"), json::value("c1"));

  auto records = journal();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("record_kind"), json::value("command"));
  EXPECT_EQ(records[0].at("payload").at("command").at("text"), json::value("  hello  "));
  const auto& event = records[1].at("payload");
  // The event in the answer is the journalled one, equal in every member.
  EXPECT_EQ(event, out.at("events").at(0));
  EXPECT_EQ(event.at("kind"), json::value("command.queued_for_runtime_turn"));
  EXPECT_EQ(event.at("detail"),
            json::value("Queued `prompt` for Tarnwick native runtime-turn execution without spawning a "
                        "generic task."));
  // The id ends in the binding's last_updated, taken from the answer so that the test does not
  // depend on how often the clock was read before.
  EXPECT_EQ(event.at("id"), json::value("tarnwick-s1-c1-command.queued_for_runtime_turn-" +
                                        std::to_string(binding.at("last_updated").as_int64())));
  auto snapshot = json::parse(testsupport::read_file(session_snapshot_path(book_, "s1")));
  // The sequence counts records, not commands: one command gives its record and its event, hence 2
  // beside a command_count of 1.
  EXPECT_EQ(snapshot.at("journal_sequence"), json::value(2));
  EXPECT_EQ(snapshot.at("model"), json::value("fake/m"));
}

// Which commands take the session's model, and which must name one.
TEST_F(CommandIntake, SessionModelInheritance) {
  queue(body("c1", {{"model", "fake/m"}}));
  queue(body("c2", {{"command", "steer"}, {"text", "more"}}));
  // Index 2 is the record of c2, after the record and the event of c1. The model c1 named has been
  // written into it.
  EXPECT_EQ(journal()[2].at("payload").at("command").at("model"), json::value("fake/m"));

  // A cancel does not inherit, so even in a session with a model it is refused with an empty
  // requested_model.
  auto [status, error] = refused(body("c3", {{"command", "cancel"}}));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(json::write(error), R"({"error":{"code":-1,"message":"Scrivel requires a model selected from )"
                                R"(the provider catalog","metadata":{"requested_model":""}}})");
  // A model in the payload is the command's own: nothing is written into the command.
  queue(body("c4", {{"command", "steer"}, {"payload", {{"model", "fake/m"}}}}));
  // Index 4 is c4: c1 and c2 took two records each and the refused c3 wrote none.
  EXPECT_FALSE(journal()[4].at("payload").at("command").as_object().contains("model"));
}

TEST_F(CommandIntake, Refusals) {
  struct Case {
    json::object body;
    int status;
    std::string expected;
  };
  // Binds s1 to book_ first; without it the 409 case would have no bound root to differ from.
  queue(body("c0", {{"model", "fake/m"}}));
  // The leading blank makes " fake/m" no selector at all, while "fake/none" is well formed but not
  // in the catalogue, hence the two messages. Roots are told apart by their text: one trailing
  // slash is enough for the 409.
  std::vector<Case> cases = {
      {body("c1", {{"model", " fake/m"}}), 400,
       R"({"error":{"code":-1,"message":"Scrivel requires a model selected from the provider catalog",)"
       R"("metadata":{"requested_model":" fake/m"}}})"},
      {body("c2", {{"model", "fake/none"}}), 400,
       R"({"error":{"code":-1,"message":"Scrivel model is not available",)"
       R"("metadata":{"requested_model":"fake/none"}}})"},
      {body("c3", {{"model", "fake/m"}, {"book_root", "books/b1"}}), 400,
       R"({"error":{"code":-1,"message":"Scrivel book_root must be an absolute path",)"
       R"("metadata":{"session_id":"s1","book_root":"books/b1"}}})"},
      {body("c4", {{"model", "fake/m"}, {"book_root", book_ + "/"}}), 409,
       R"({"error":{"code":-1,"message":"Scrivel session is already bound to a different Pagrel root",)"
       R"("metadata":{"session_id":"s1","bound_book_root":")" +
           book_ + R"(","requested_book_root":")" + book_ + R"(/"}}})"},
  };
  for (auto& c : cases) {
    auto [status, error] = refused(c.body);
    EXPECT_EQ(status, c.status) << c.expected;
    EXPECT_EQ(json::write(error), c.expected);
  }
  // Still only the record and event of c0: a refusal happens before anything is journalled or
  // counted.
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_EQ(daemon_->scrivel_bindings.find("s1")->command_count, 1);
}

// The same command id again: answered, but neither journalled, counted nor announced a second time.
TEST_F(CommandIntake, DuplicateCommandIdIsNotCountedTwice) {
  queue(body("c1", {{"model", "fake/m"}}));
  auto again = queue(body("c1", {{"model", "fake/m"}}));
  EXPECT_EQ(again.at("events"), json::value(json::array()));
  EXPECT_EQ(again.at("binding").at("command_count"), json::value(1));
  // Journalling the repeat would have made four.
  EXPECT_EQ(journal().size(), 2u);
}

// After a restart the binding takes model, title and first prompt back from the files, and the journal's
// sequences go on.
TEST_F(CommandIntake, RestartRefillsTheBinding) {
  queue(body("c1", {{"model", "fake/m"}, {"text", "first"}}));
  start();
  // c2 names no model, so it can be accepted only if the session's model came back from the files.
  auto out = queue(body("c2", {{"text", "second"}}));
  EXPECT_EQ(out.at("binding").at("model"), json::value("fake/m"));
  EXPECT_EQ(out.at("binding").at("first_user_prompt"), json::value("first"));
  // The count is not refilled: it starts again with the new daemon, so c2 makes it 1 although the
  // journal holds two commands.
  EXPECT_EQ(out.at("binding").at("command_count"), json::value(1));
  auto records = journal();
  ASSERT_EQ(records.size(), 4u);
  // The first daemon wrote sequences 1 and 2, so c2 gets 3 and its event 4.
  EXPECT_EQ(records[3].at("sequence"), json::value(4));
  EXPECT_EQ(records[2].at("payload").at("command").at("model"), json::value("fake/m"));
}

// The coroutine below is awaited by the test that owns the daemon (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> discard(platform::Task<json::object> task) { (void)co_await std::move(task); }

// The queueing is spawned first, so that it is under way when the archive is asked for. The wait
// keeps this frame, and the daemon reference with it, until both tasks have ended.
platform::Task<void> archive_while_queueing(Daemon& daemon, std::string book, json::object command) {
  platform::TaskGroup group;
  group.spawn(
      discard(queue_command_response(daemon, "s1", std::move(command), "tarnwick-native-command-queue")));
  group.spawn(discard(
      manage_session_response(daemon, "s1", json::object{{"action", "archive"}, {"book_root", book}})));
  co_await group.wait();
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// An archive asked for while a command is being queued waits for it: the whole session, the new command
// included, moves, and nothing of it stays behind in the active store.
TEST_F(CommandIntake, ArchiveWaitsForTheCommandBeingQueued) {
  // c1 creates the session beforehand, so the archive has something to move whatever c2 does.
  queue(body("c1", {{"model", "fake/m"}}));
  block_on(archive_while_queueing(*daemon_, book_, body("c2", {{"model", "fake/m"}})));
  auto archived = block_on(read_session_journal_path(session_journal_path_by_safe_id(book_, "s1", true)));
  // Two records for each command; c2 at index 2 shows that it was journalled before the move.
  ASSERT_EQ(archived.size(), 4u);
  EXPECT_EQ(archived[2].at("command_id"), json::value("c2"));
  EXPECT_FALSE(std::filesystem::exists(session_dir(book_, "s1")));
  // The binding in memory goes together with the files.
  EXPECT_FALSE(daemon_->scrivel_bindings.find("s1"));
}

TEST(CommandIntakeRules, WebSearchAndControl) {
  struct Case {
    const char* body;
    bool web_search;
  };
  // Only a boolean decides: "yes" is passed over and the payload is asked, while a top-level false
  // is an answer and hides the payload's true. A body that is no object gives false.
  for (auto c : {Case{R"({"web_search":true,"payload":{"web_search":false}})", true},
                 Case{R"({"payload":{"web_search":true}})", true},
                 Case{R"({"web_search":"yes","payload":{"web_search":true}})", true},
                 Case{R"({"web_search":false,"payload":{"web_search":true}})", false}, Case{"[]", false}})
    EXPECT_EQ(command_web_search(json::parse(c.body)), c.web_search) << c.body;
  for (const auto& [kind, control] : std::vector<std::pair<std::string, std::string>>{
           {"steer", "steer"}, {"cancel", "cancel"}, {"package", "prompt"}, {"approve_tool", "prompt"}})
    EXPECT_EQ(command_control(kind), control);
  // Only the ends count: a trailing tab is refused, the blank inside "a b" is kept.
  EXPECT_FALSE(runtime_model_selector("m\t"));
  EXPECT_FALSE(runtime_model_selector(""));
  EXPECT_EQ(runtime_model_selector("a b"), "a b");
}

}  // namespace
