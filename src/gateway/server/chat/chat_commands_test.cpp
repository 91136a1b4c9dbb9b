// The chat command families through the gateway's message handler: plan mode and proposals against a
// scripted loopback fake model, memory notes per chat scope, the ACP commands with a fake backend script,
// and the command policy gate; plus the pure pieces (notes, queries, bindings, run replies).
#include "gateway/server/chat/chat_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "acp/launch.hpp"
#include "acp/runtime.hpp"
#include "agent/testing.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/testing.hpp"
#include "job/app/app.hpp"
#include "job/proposal/e2e.hpp"
#include "job/proposal/intake.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "security/security.hpp"
#include "support/loop_wait.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace gateway::server;
using agent::testing::text_reply;
using gateway::server::testing::local_options;
using gateway::server::testing::serve_during;
using gateway::server::testing::write_fake_backend;
using platform::Task;
using testsupport::FakeHttpServer;
namespace json = platform::json;

// Ids run "in-1", "in-2" and so on from one counter that lives as long as the process, so no two
// messages built here share an id. Without a thread argument the message belongs to the chat
// itself, which the tests treat as a different scope from any of its threads.
channel::Message inbound(std::string text, std::string chat = "chat-1",
                         std::optional<std::string> thread = std::nullopt) {
  static int counter = 0;
  channel::Message m;
  m.id = "in-" + std::to_string(++counter);
  m.chat_id = std::move(chat);
  m.sender_id = "user-1";
  m.text = std::move(text);
  m.thread_id = std::move(thread);
  return m;
}

// The reply carries the id of the answered message and nothing else about it. It is sent from
// chat-1 outside any thread, so a reply from another chat has to be built by hand.
channel::Message reply_to(std::string text, const channel::Message& answered) {
  auto m = inbound(std::move(text));
  m.reply_to_id = answered.id;
  return m;
}

// The planner's answer: a plan of two steps under the title.
testsupport::FakeReply plan_reply(const std::string& title) {
  // The step ids are fixed and the title is repeated in the summary and in both step titles, so a
  // test can recognise in a card which scripted plan it was made from.
  json::object plan;
  plan["title"] = title;
  plan["summary"] = "Plan for " + title;
  json::array steps;
  for (const char* id : {"gather", "report"}) {
    json::object step;
    step["id"] = id;
    step["title"] = std::string(id) + " " + title;
    step["prompt"] = "Do the " + std::string(id) + " part";
    steps.push_back(std::move(step));
  }
  plan["steps"] = std::move(steps);
  return text_reply({json::write(plan)});
}

// Each test has its own home and work directory and does its work inside run(). A derived fixture
// changes the configuration by filling extra_config in its SetUp, which is early enough because
// the file is written only when run() calls configure().
class ChatCommands : public ::testing::Test {
 protected:
  support::TempHome home;
  testsupport::TempDir work;
  std::string extra_config;  // more members of tarnwick.json, each with a trailing comma

  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("CI");
    // Git takes its commit identity from this file. With the system configuration switched off as
    // well, the result does not depend on how the machine running the tests is set up.
    support::write_file(home.path() + "/.gitconfig",
                        "[user]\n\tname = Test\n\temail = test@example.invalid\n");
  }

  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }

  // Needs the address of the fake model, so it can run only once that server is listening, and it
  // must run before the gateway is created.
  void configure(const std::string& base_url) {
    support::write_fake_provider(home.path(), base_url);
    // extra_config is pasted directly after the opening brace, which is why its members need the
    // trailing comma: `"commands":{"native":"off"},` gives
    // `{"commands":{"native":"off"},"agents":...}`, and the empty default gives `{"agents":...}`.
    // The last brace of the raw string closes the whole object.
    support::write_file(product() + "/tarnwick.json",
                        "{" + extra_config + R"("agents":{"defaults":{"model":{"primary":"fake/m"}}}})");
  }

  // A backend that prints its last argument back, fails on "fail" and waits (until SIGTERM) on "wait".
  std::string fake_backend() {
    // These are arms of a shell `case`, with the message in `$m`. `exec` replaces the shell by
    // `sleep`, so a SIGTERM sent to the process ends it at once; without it the signal would reach
    // the shell while `sleep` ran on as its child.
    return write_fake_backend(work.path() + "/fake-backend",
                              "  wait) echo started; exec sleep 30;;\n"
                              "  *) echo \"agent says: $m\";;\n");
  }

  // Serves a gateway whose chats chat-1 and chat-2 of weixin/acct are paired while `body` runs.
  void run(const std::function<Task<void>(Gateway&, FakeHttpServer&)>& body) {
    // The order matters: the fake model gives the address, the configuration is written with it,
    // the gateway is created from that configuration, and both chats are paired before the body
    // sends its first message. The body gets plain references, which hold because the server and
    // the gateway outlive the awaited serve_during().
    support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
      configure(server.url() + "/v1");
      auto gw = co_await Gateway::create(local_options(home.path(), work.path()));
      for (const char* chat : {"chat-1", "chat-2"})
        co_await gw->security().approve_pairing("weixin", "acct", chat, 0);
      // The inner lambda returns the body's task instead of awaiting it, and its captures stay
      // valid because this coroutine is suspended here until serving has ended.
      co_await serve_during(gw, [&] { return body(*gw, server); });
    });
  }
};

// Hands the message straight to the handler under the same channel and account that run() paired,
// and returns the gateway's answer. The answer's id is what a later reply_to() points at. The
// message is taken by value so that the coroutine frame owns it across suspensions.
Task<channel::Message> say(Gateway& gw, channel::Message m) {
  co_return co_await gw.chat_http().handle_message("weixin", "acct", std::move(m));
}

// Expected in three situations below: before a plan was started, in another thread of the chat,
// and after the plan was promoted.
const char* const kNoPlan =
    "No active `/plan` mode found for this thread. Start one with `/plan <job description>`.";

// Follows one plan through its life: started, refined by a note, shown again, promoted. The number
// of model requests is compared along the way to tell the steps that plan from those that only
// read what is stored.
TEST_F(ChatCommands, PlanModeRefinesAPlanAndPromotesItToAStoredProposal) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    EXPECT_EQ((co_await say(gw, inbound("/plan  \t"))).text, "Usage: /plan <job description>");
    EXPECT_EQ((co_await say(gw, inbound("/preview"))).text, kNoPlan);
    // The usage answer and the missing plan are both settled without asking the model.
    EXPECT_EQ(model.requests().size(), 0u);

    // A scripted reply is queued just before each message that should cause planning. A step
    // without a push is expected to make no request.
    model.push(plan_reply("Weekly report"));
    auto preview = co_await say(gw, inbound("/plan Write the weekly report\noutput format: slides"));
    EXPECT_NE(preview.text.find("Weekly report"), std::string::npos) << preview.text;
    // This is the third message of the test, after "/plan" and "/preview". The number counts from
    // the start of the process, so it holds only while nothing before this test has called
    // inbound().
    EXPECT_EQ(preview.reply_to_id, "in-" + std::to_string(3));
    // Plan mode is stored in the chat's session entry, so the test has to build the same key as
    // the handler, including the configured scope for direct messages.
    const auto key = channel_session_key("weixin", "acct", "chat-1", std::nullopt, gw.security().dm_scope());
    // The pointer is used only up to the next message; later checks look the entry up again, so
    // they read the state that the latest command left behind.
    const auto* entry = gw.sessions().get(key);
    EXPECT_TRUE(entry && entry->plan_mode);
    EXPECT_EQ(entry->cwd, gw.cwd());
    // The format line is split off: the request text keeps the first line and drops "output
    // format: slides".
    EXPECT_EQ(entry->plan_mode->request_text, "Write the weekly report");

    // A plain message is a note: planned again with the notes, the text kept as it came.
    model.push(plan_reply("Weekly report v2"));
    auto noted = co_await say(gw, inbound("  include the ${HOME} numbers \n"));
    EXPECT_NE(noted.text.find("Weekly report v2"), std::string::npos) << noted.text;
    // Blanks and the newline around the note are trimmed, while `${HOME}` stays as typed and is
    // not expanded.
    EXPECT_EQ(gw.sessions().get(key)->plan_mode->notes,
              std::vector<std::string>{"include the ${HOME} numbers"});
    // The note contains nothing that JSON has to escape, so a plain substring search in the raw
    // request body finds it.
    EXPECT_NE(model.requests().back().body.find("include the ${HOME} numbers"), std::string::npos);

    // Another family's slash command is answered by that family, not taken as a note.
    EXPECT_EQ((co_await say(gw, inbound("/acp-targets"))).text, "No ACP targets configured.");
    EXPECT_EQ(gw.sessions().get(key)->plan_mode->notes.size(), 1u);

    // "/preview" alone shows the same candidate and plans nothing.
    const auto calls = model.requests().size();
    auto again = co_await say(gw, inbound("/preview"));
    EXPECT_EQ(again.text, noted.text);
    EXPECT_EQ(model.requests().size(), calls);

    // Another thread of the chat has no plan mode; a slash command that is no command is left alone.
    EXPECT_EQ((co_await say(gw, inbound("/preview", "chat-1", "t-9"))).text, kNoPlan);

    // Promotion stores the candidate that was last shown. The unchanged request count proves that
    // it is not planned again, and the session leaves plan mode in the same step.
    auto card = co_await say(gw, inbound("/promote"));
    EXPECT_TRUE(card.text.starts_with("Job proposal `")) << card.text;
    EXPECT_EQ(model.requests().size(), calls);
    EXPECT_FALSE(gw.sessions().get(key)->plan_mode);
    EXPECT_EQ((co_await say(gw, inbound("/preview"))).text, kNoPlan);

    auto* app = co_await gw.chat_http().chat_job_app();
    // Google Test's own ASSERT macros leave by a plain `return`, which a coroutine does not allow;
    // hence the CO_ variants wherever the following lines depend on the condition.
    CO_ASSERT_EQ(app->runtime().store.job_proposals.size(), 1u);
    const auto stored = app->runtime().store.job_proposals.values().front();
    // The proposal remembers the id of the message that showed it. This link is what lets a reply
    // to the card stand in for the proposal id.
    EXPECT_EQ(stored.presented_message_id, card.id);
    // The title comes from the user's request, not from the model, whose last plan was called
    // "Weekly report v2".
    EXPECT_EQ(stored.title, "Write the weekly report");
    EXPECT_EQ(stored.status, job::JobProposalStatus::Draft);
    EXPECT_NE(card.text.find(stored.id), std::string::npos);
    EXPECT_EQ(stored.recipient, "chat-1");
    // The notification preference of the chat scope is Normal.
    const auto prefs = app->runtime().store.notification_preferences.values();
    CO_ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(prefs[0].verbosity, job::NotificationVerbosity::Normal);
  });
}

// Covers both ways of naming a proposal, by id and by replying to its card, and the rule that only
// the newest card counts. The steps build on each other: the card is revised, the revision
// confirmed, and the confirmed proposal rejected.
TEST_F(ChatCommands, ProposalsArePresentedThenRevisedRejectedAndConfirmedByIdOrByReply) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    // The same answer is expected for no target at all, for an id that does not exist and for a
    // reply to a card that has been replaced.
    const char* const kUnknownConfirm =
        "Unknown proposal. Use `/confirm <proposal_id>` or reply `confirm` to a proposal message.";
    EXPECT_EQ((co_await say(gw, inbound("/plan-job   "))).text, "Usage: /plan-job <job description>");
    EXPECT_EQ((co_await say(gw, inbound("/e2e"))).text, "Usage: /e2e <job description>");
    EXPECT_EQ((co_await say(gw, inbound("/confirm"))).text, kUnknownConfirm);
    // A revision needs guidance besides the id, so one word alone gets the usage text.
    EXPECT_EQ((co_await say(gw, inbound("/revise only-an-id"))).text,
              "Usage: /revise <proposal_id> <extra guidance>");

    model.push(plan_reply("Count words"));
    auto card = co_await say(gw, inbound("/plan-job Count the words of the notes"));
    CO_ASSERT_TRUE(card.text.starts_with("Job proposal `"));
    auto* app = co_await gw.chat_http().chat_job_app();
    // Bound by reference to the live store, so each check further down sees what the command
    // before it changed.
    auto& proposals = app->runtime().store.job_proposals;
    CO_ASSERT_EQ(proposals.size(), 1u);
    const std::string id = proposals.values().front().id;
    EXPECT_EQ(proposals.values().front().presented_message_id, card.id);

    // An explicit id that does not exist is never replaced by the card replied to.
    EXPECT_EQ((co_await say(gw, reply_to("/confirm no-such-id", card))).text, kUnknownConfirm);

    // A revision by reply presents a new card; the old card no longer finds the proposal.
    model.push(plan_reply("Count words again"));
    // In a reply the command needs neither slash nor id: the card supplies the proposal and the
    // words after "revise" are the guidance. The new card still shows the same id, so the revision
    // changes the proposal in place and does not add a second one.
    auto revised = co_await say(gw, reply_to("revise shorter", card));
    CO_ASSERT_TRUE(revised.text.starts_with("Job proposal `" + id));
    EXPECT_EQ(proposals.values().front().presented_message_id, revised.id);
    // Confirming through the outdated card must fail, since its reader saw a plan that no longer
    // applies. The same word sent to the new card succeeds next, which also shows that upper case
    // is accepted.
    EXPECT_EQ((co_await say(gw, reply_to("CONFIRM", card))).text, kUnknownConfirm);

    auto confirmed = co_await say(gw, reply_to("CONFIRM", revised));
    EXPECT_TRUE(confirmed.text.starts_with("Confirmed proposal `" + id + "`.")) << confirmed.text;
    const auto& after = *proposals.find(id);
    EXPECT_EQ(after.status, job::JobProposalStatus::Confirmed);
    // The job id is derived from the proposal id, so the job can be traced back to its proposal.
    EXPECT_EQ(after.job_id, "job.proposal." + id);
    // Confirming also creates a first run. Its id is recorded on the proposal, named in the answer
    // and present in the run store.
    CO_ASSERT_TRUE(after.last_run_id);
    EXPECT_NE(confirmed.text.find(*after.last_run_id), std::string::npos);
    EXPECT_NE(app->runtime().store.runs.find(*after.last_run_id), nullptr);

    // A second confirmation starts nothing; it only reports the current status.
    EXPECT_EQ((co_await say(gw, inbound("/confirm " + id))).text,
              "Proposal " + id + " is already \"Confirmed\"");
    // A confirmed proposal can still be rejected, and its latest card still leads to it.
    EXPECT_EQ((co_await say(gw, reply_to("reject", revised))).text, "Rejected proposal `" + id + "`.");
    EXPECT_EQ(proposals.find(id)->status, job::JobProposalStatus::Rejected);
  });
}

// Sends one request through both commands with the same scripted plan, so any difference between
// the cards comes from the command and not from the model.
TEST_F(ChatCommands, EndToEndProposalsGetTheirPipelineAndKeepTheRequestedFormat) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    model.push(plan_reply("Deck"));
    auto e2e = co_await say(gw, inbound("/e2e Present the Q3 results\noutput format: slides"));
    EXPECT_NE(e2e.text.find("context_preprocess"), std::string::npos) << e2e.text;
    model.push(plan_reply("Deck"));
    auto plain = co_await say(gw, inbound("/plan-job Present the Q3 results\noutput format: slides"));
    // The ordinary job lacks the preprocessing step of the end-to-end pipeline, yet its card still
    // shows the requested format.
    EXPECT_EQ(plain.text.find("context_preprocess"), std::string::npos) << plain.text;
    EXPECT_NE(plain.text.find("slides"), std::string::npos) << plain.text;
    auto* app = co_await gw.chat_http().chat_job_app();
    const auto proposals = app->runtime().store.job_proposals.values();
    CO_ASSERT_EQ(proposals.size(), 2u);
    // The indexes expect the proposals in the order in which they were created.
    EXPECT_TRUE(job::proposal_is_e2e(proposals[0]));
    EXPECT_FALSE(job::proposal_is_e2e(proposals[1]));
    EXPECT_EQ(proposals[1].request_text, "Present the Q3 results");
    // The planner was asked with the request, without its format line.
    EXPECT_EQ(model.requests().back().body.find("output format: slides"), std::string::npos);
  });
}

channel::Message with_files(channel::Message m, std::vector<channel::Attachment> files) {
  m.attachments = std::move(files);
  return m;
}

// Starter files belong to the pair of chat and thread. They are collected from earlier messages as
// well as from the command itself, and the same file counts once, recognised by its id.
TEST_F(ChatCommands, FilesSentEarlierInAThreadBecomeStarterFilesOfTheJobsPlannedThere) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    const channel::Attachment report{"f-1", "application/pdf", "weixin://f-1", "report.pdf", 2048};
    const channel::Attachment sales{"f-2", "text/csv", "weixin://f-2", "sales.csv", 12};
    // The files come first, without a request; nothing is planned for them.
    auto first = with_files(inbound("", "chat-1", "t-1"), {report});
    // Copied before the message is moved away, because the stored intake is later expected to name
    // this id.
    const std::string first_id = first.id;
    co_await say(gw, std::move(first));
    EXPECT_EQ(model.requests().size(), 0u);

    // The command brings one more file and the first one again (under another name): the thread's
    // files in the order first received, with the values they first had.
    model.push(plan_reply("Summary"));
    // The thread already holds f-1. The command lists f-2 first and then f-1 again as "copy.pdf"
    // with size 1, yet the card shows report.pdf before sales.csv: the repeated file changes
    // neither its place nor its name.
    auto card =
        co_await say(gw, with_files(inbound("/plan-job Summarise the files", "chat-1", "t-1"),
                                    {sales, {"f-1", "application/pdf", "weixin://f-1", "copy.pdf", 1}}));
    EXPECT_NE(card.text.find("Included starter files:\n- report.pdf\n- sales.csv\n"), std::string::npos)
        << card.text;
    model.push(plan_reply("Summary"));
    // The same words in thread t-2 find no files, although the chat is the same.
    auto elsewhere = co_await say(gw, inbound("/plan-job Summarise the files", "chat-1", "t-2"));
    EXPECT_EQ(elsewhere.text.find("Included starter files:"), std::string::npos) << elsewhere.text;
    model.push(plan_reply("Deck"));
    // This message carries no attachment itself, so both files expected in the third proposal can
    // come only from the thread.
    co_await say(gw, inbound("/e2e Present the files", "chat-1", "t-1"));

    auto* app = co_await gw.chat_http().chat_job_app();
    const auto proposals = app->runtime().store.job_proposals.values();
    CO_ASSERT_EQ(proposals.size(), 3u);
    const std::vector<std::string> both{"report.pdf", "sales.csv"};
    EXPECT_EQ(job::proposal_starter_file_labels(proposals[0]), both);
    EXPECT_EQ(proposals[1].thread_id, "t-2");
    EXPECT_TRUE(job::proposal_starter_file_labels(proposals[1]).empty());
    EXPECT_EQ(job::proposal_starter_file_labels(proposals[2]), both);
    // The intake keeps each file's source, which the run later fetches.
    const auto* intake = proposals[0].profile_metadata.as_object().if_contains("job_intake");
    CO_ASSERT_TRUE(intake != nullptr);
    // Each file also names the message that carried it: the platform serves a file as that message's.
    EXPECT_EQ(json::write(intake->at("starter_attachments").at(0)),
              R"({"id":"f-1","mime_type":"application/pdf","url":"weixin://f-1","filename":"report.pdf",)"
              R"("size":2048,"message_id":")" +
                  first_id + R"("})");

    // A plan in the thread starts from the same files; a plan in another chat does not.
    model.push(plan_reply("Draft"));
    auto preview = co_await say(gw, inbound("/plan Draft from the files", "chat-1", "t-1"));
    EXPECT_NE(preview.text.find("- report.pdf\n- sales.csv"), std::string::npos) << preview.text;
    model.push(plan_reply("Draft"));
    // The thread id is again t-1 but the chat is chat-2, which shows that a thread id on its own
    // does not select the files.
    auto other = co_await say(gw, inbound("/plan Draft from the files", "chat-2", "t-1"));
    EXPECT_EQ(other.text.find("Included starter files:"), std::string::npos) << other.text;
  });
}

// Notes are written and read without the model. A query from the chat itself covers its threads,
// while a query from a thread finds only what was saved in that thread.
TEST_F(ChatCommands, MemoriesAreKeptPerChatAndThread) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    EXPECT_EQ((co_await say(gw, inbound("/remember   "))).text, "Usage: /remember <note>");
    EXPECT_EQ((co_await say(gw, inbound("/memory-search \n"))).text, "Usage: /memory-search <question>");
    // Longer than a title can be: the content must keep all 200 characters while the title stops
    // at 48.
    const std::string long_note(200, 'x');
    auto saved = co_await say(gw, inbound("/remember " + long_note, "chat-1", "t-1"));
    CO_ASSERT_TRUE(saved.text.starts_with("Saved memory `"));
    EXPECT_TRUE(saved.text.ends_with("\nTitle: " + std::string(48, 'x'))) << saved.text;
    (void)co_await say(gw, inbound("/remember  deploy staging on friday {{date}} "));

    const auto& memories = gw.job_store().memories.values();
    CO_ASSERT_EQ(memories.size(), 2u);
    EXPECT_EQ(memories[0].content, long_note);
    EXPECT_EQ(memories[0].thread_id, "t-1");
    // Outer blanks are trimmed, and the braces are stored as typed and not treated as a template.
    EXPECT_EQ(memories[1].content, "deploy staging on friday {{date}}");
    // The scope runs from the channel through the account to the recipient. The thread is not part
    // of it; it has its own field, as the first note shows.
    EXPECT_EQ(memories[1].scope, (std::vector<std::string>{"channel:weixin", "channel:weixin:account:acct",
                                                           "recipient:chat-1"}));

    // Each listed note adds one newline to the answer, so counting newlines counts notes: two from
    // the chat, one from thread t-1.
    auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_EQ(count((co_await say(gw, inbound("/memories"))).text), 2);                   // the whole chat
    EXPECT_EQ(count((co_await say(gw, inbound("/memories", "chat-1", "t-1"))).text), 1);  // its thread
    // The note saved outside any thread does not show up in a thread, so t-2 has nothing to list.
    EXPECT_EQ((co_await say(gw, inbound("/memories", "chat-1", "t-2"))).text,
              "No active memories for this chat scope.");
    EXPECT_EQ((co_await say(gw, inbound("/memories", "chat-2"))).text,
              "No active memories for this chat scope.");

    auto found = co_await say(gw, inbound("/memory-search staging"));
    EXPECT_TRUE(found.text.starts_with("Memory matches for: staging\n")) << found.text;
    EXPECT_EQ((co_await say(gw, inbound("/memory-search staging", "chat-2"))).text,
              "No matching memories found for: staging");
    EXPECT_EQ(model.requests().size(), 0u);
  });
}

// A job that notifies chat-1 (in `thread` when given) with one run of it, stored in the gateway's job
// runtime; the run waits for input when `waiting`.
Task<job::JobRun> stored_job_run(Gateway& gw, std::string job_id, std::string run_id,
                                 std::optional<std::string> thread, bool waiting, job::JobTime at) {
  // The job is stored in the gateway's own job runtime, where the chat commands look for it. The
  // ids are taken by value and stay in the coroutine frame, since they are used again after the
  // first suspension.
  auto* app = co_await gw.chat_http().chat_job_app();
  job::JobDefinition definition;
  definition.id = job_id;
  definition.kind = "job.test";
  json::object notify{{"channel", "weixin"}, {"account_id", "acct"}, {"to", "chat-1"}};
  // The member is left out when there is no thread. The notification target decides which chat,
  // and which thread of it, the run belongs to.
  if (thread) notify["thread_id"] = *thread;
  definition.config = json::object{{"notify", std::move(notify)}};
  // The definition is registered before the run that refers to it is created.
  co_await app->runtime().register_definition(definition);
  (void)co_await app->runtime().create_run(run_id, job_id, job::TriggerSource::manual(), at);
  // The run is marked as started before it is marked as waiting, so it passes through the same
  // states as one that really ran. Otherwise it stays pending.
  if (waiting) {
    (void)co_await app->runtime().mark_run_started(run_id, at);
    (void)co_await app->runtime().mark_run_waiting_for_input(run_id, at);
  }
  co_return *app->runtime().store.runs.find(run_id);
}

TEST_F(ChatCommands, JobStatusStopAndNotifyCommands) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    struct Case {
      std::string text, reply;
    };
    // Covers blank and unknown arguments before any job exists. " /jobs " shows that outer blanks
    // are ignored. Without an id, "/job-status" reports an unknown empty id, while the workspace
    // and stop commands answer with their usage.
    const Case usage[] = {
        {" /jobs ", "No pending or running jobs."},
        {"/job-runs", "No pending or running jobs."},
        {"/job-status", "Unknown job or run id: "},
        {"/job-status nope", "Unknown job or run id: nope"},
        {"/job-workspace", "Usage: /job-workspace <job_id|run_id>"},
        {"/job-stop  ", "Usage: /job-stop <job_id|run_id>"},
        {"/job-force-stop", "Usage: /job-force-stop <job_id|run_id>"},
        {"/job-stop nope", "Unknown job or run id: nope"},
        {"/job-notify loud", "Usage: /job-notify <off|normal|verbose>"},
    };
    for (const auto& c : usage) EXPECT_EQ((co_await say(gw, inbound(c.text))).text, c.reply) << c.text;
    auto* app = co_await gw.chat_http().chat_job_app();
    // The refused "/job-notify loud" must not have stored a preference.
    EXPECT_TRUE(app->runtime().store.notification_preferences.empty());

    EXPECT_EQ((co_await say(gw, inbound("/job-notify VERBOSE"))).text,
              "Job notifications set to \"Verbose\" for this chat scope.");
    (void)co_await say(gw, inbound("/job-notify off", "chat-1", "t-1"));
    const auto prefs = app->runtime().store.notification_preferences.values();
    // The preference of a thread is kept beside that of its chat: switching t-1 off leaves the
    // chat on Verbose.
    CO_ASSERT_EQ(prefs.size(), 2u);
    EXPECT_EQ(prefs[0].verbosity, job::NotificationVerbosity::Verbose);
    EXPECT_EQ(prefs[1].verbosity, job::NotificationVerbosity::Off);
    EXPECT_EQ(prefs[1].thread_id, "t-1");

    (void)co_await stored_job_run(gw, "job-a", "run-a", std::nullopt, false, 100);
    EXPECT_NE((co_await say(gw, inbound("/jobs"))).text.find("job-a"), std::string::npos);
    EXPECT_NE((co_await say(gw, inbound("/job-status job-a"))).text.find("run-a"), std::string::npos);

    // The force stop asks for an approval, shows it again until it is approved, then uses it up.
    auto asked = co_await say(gw, inbound("/job-force-stop job-a"));
    // An approval is found by its action, its subject and the scope of the chat. The subject is
    // the text the user typed, "job-a", and not the run it leads to.
    const auto pending = gw.security().matching_pending_approval(
        "job.force_stop", "job-a", security::approval_scope_key("weixin", "acct", "chat-1", std::nullopt));
    CO_ASSERT_TRUE(pending.has_value());
    EXPECT_NE(asked.text.find(pending->token), std::string::npos) << asked.text;
    // The identical answer means the same token: repeating the command reuses the pending
    // approval, and the run is not touched meanwhile.
    EXPECT_EQ((co_await say(gw, inbound("/job-force-stop job-a"))).text, asked.text);
    EXPECT_EQ(app->runtime().store.runs.find("run-a")->status, job::RunStatus::Pending);
    (void)co_await say(gw, inbound("/approve " + pending->token));
    // The approval covers neither the run id nor another thread of the chat.
    EXPECT_NE((co_await say(gw, inbound("/job-force-stop run-a"))).text.find("approv"), std::string::npos);
    // These two attempts must not use up the approval given for job-a in the chat itself, because
    // the next command still relies on it.
    EXPECT_NE((co_await say(gw, inbound("/job-force-stop job-a", "chat-1", "t-1"))).text.find("approv"),
              std::string::npos);
    EXPECT_EQ((co_await say(gw, inbound("/job-force-stop job-a"))).text,
              "Force-stop requested for `job-a` (`run-a`).");
    EXPECT_EQ(app->runtime().store.runs.find("run-a")->status, job::RunStatus::Cancelled);
    auto again = co_await say(gw, inbound("/job-force-stop job-a"));
    // The approval was good for one stop. The old token is not offered again after it has been
    // used.
    EXPECT_EQ(again.text.find(pending->token), std::string::npos) << again.text;
    EXPECT_EQ(model.requests().size(), 0u);
  });
}

// Chat isolation: chat-2 can neither see nor act on chat-1's proposal and run, by id or by reply; a job
// that notifies no chat is every chat's; chat-1 keeps all of its own.
TEST_F(ChatCommands, AnotherChatCanNeitherSeeNorActOnAChatsProposalsAndRuns) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    model.push(plan_reply("Count words"));
    auto card = co_await say(gw, inbound("/plan-job Count the words of the notes"));
    auto* app = co_await gw.chat_http().chat_job_app();
    auto& store = app->runtime().store;
    CO_ASSERT_EQ(store.job_proposals.size(), 1u);
    const std::string id = store.job_proposals.values().front().id;
    (void)co_await stored_job_run(gw, "job-a", "run-a", std::nullopt, false, 100);
    job::JobDefinition open;
    open.id = "job-open";
    open.kind = "job.test";
    co_await app->runtime().register_definition(open);
    (void)co_await app->runtime().create_run("run-open", "job-open", job::TriggerSource::manual(), 100);

    const std::string proposal_refusal = "Proposal `" + id + "` belongs to another chat";
    // The refusal names the run even when the command named the job, so "job-a" and "run-a" share
    // one expected text.
    const std::string run_refusal = "Job run `run-a` belongs to another chat";
    // Sends from chat-2 a reply that carries the id of chat-1's card. A matching card id must not
    // be enough to reach the proposal.
    auto by_reply = [&](std::string text) {
      auto m = inbound(std::move(text), "chat-2");
      m.reply_to_id = card.id;
      return m;
    };
    // The messages are built up front and moved out one by one, so the array cannot be const.
    struct Case {
      channel::Message message;
      std::string reply;
    } refused[] = {
        {inbound("/confirm " + id, "chat-2"), proposal_refusal},
        {by_reply("confirm"), proposal_refusal},
        {inbound("/reject " + id, "chat-2"), proposal_refusal},
        {by_reply("reject"), proposal_refusal},
        {inbound("/revise " + id + " make it longer", "chat-2"), proposal_refusal},
        {inbound("/job-status job-a", "chat-2"), run_refusal},
        {inbound("/job-status run-a", "chat-2"), run_refusal},
        {inbound("/job-workspace job-a", "chat-2"), run_refusal},
        {inbound("/job-workspace run-a", "chat-2"), run_refusal},
        {inbound("/job-stop run-a", "chat-2"), run_refusal},
    };
    for (auto& c : refused) {
      // Copied before the message is moved, so that a failure can still say which command it was.
      const std::string text = c.message.text;
      EXPECT_EQ((co_await say(gw, std::move(c.message))).text, c.reply) << text;
    }
    // The list leaves out foreign runs silently, where the commands that name a run answer with a
    // refusal.
    auto listed = (co_await say(gw, inbound("/jobs", "chat-2"))).text;
    EXPECT_EQ(listed.find("job-a"), std::string::npos) << listed;
    EXPECT_NE(listed.find("job-open"), std::string::npos) << listed;
    // The wording of a refusal proves little by itself; the proposal and the run must also be
    // unchanged.
    EXPECT_EQ(store.job_proposals.find(id)->status, job::JobProposalStatus::Draft);
    EXPECT_EQ(store.runs.find("run-a")->status, job::RunStatus::Pending);
    EXPECT_EQ(model.requests().size(), 1u);  // the plan only: no revision was planned

    // The chat that owns them still sees and acts on them.
    auto own = (co_await say(gw, inbound("/jobs"))).text;
    EXPECT_NE(own.find("job-a"), std::string::npos) << own;
    EXPECT_NE(own.find("job-open"), std::string::npos) << own;
    auto workspace = (co_await say(gw, inbound("/job-workspace run-a"))).text;
    // The counterpart to the refusals above: the owner gets past the ownership check, whatever
    // else the answer says.
    EXPECT_EQ(workspace.find("belongs to another chat"), std::string::npos) << workspace;
    EXPECT_EQ((co_await say(gw, inbound("/reject " + id))).text, "Rejected proposal `" + id + "`.");
  });
}

// Two runs wait in one chat, one of them in a thread. A reply resumes the run of its own thread
// first, falls back to the one of the chat, and uses each wait once.
TEST_F(ChatCommands, AWaitingRunIsResumedOnceByAReplyInItsChat) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    std::vector<std::pair<std::string, json::value>> launched;
    // Replaces the launcher, so a resumed run is only recorded, not executed. Missing input would
    // be recorded as JSON null.
    gw.chat_http().chat_job_runs().launch_run = [&launched](std::string run_id,
                                                            std::optional<json::value> input) -> Task<void> {
      launched.emplace_back(std::move(run_id), input.value_or(nullptr));
      co_return;
    };
    const std::string elsewhere(kResumeElsewhere);
    EXPECT_EQ((co_await say(gw, inbound("/resume"))).text, elsewhere);
    (void)co_await stored_job_run(gw, "job-main", "run-main", std::nullopt, true, 200);
    (void)co_await stored_job_run(gw, "job-thread", "run-thread", std::string("t-1"), true, 100);

    EXPECT_EQ((co_await say(gw, inbound("/resume", "chat-2"))).text, elsewhere);
    // run-main has the later time, 200 against 100, but the message comes from t-1 and so must
    // reach run-thread: the thread decides before the time does.
    auto m = inbound("/resume   Use the Q3 numbers  ", "chat-1", "t-1");
    m.attachments.push_back(channel::Attachment{"f-1", "text/csv", "weixin://f-1", std::nullopt, 12});
    // Passed as a copy, because the id of the message is needed below for the expected input.
    auto resumed = co_await say(gw, m);
    EXPECT_EQ(
        resumed.text,
        "Resume input received from `/resume` reply.\nResumed waiting job `job-thread`.\nRun: `run-thread`\n"
        "Attachments: 1");
    CO_ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].first, "run-thread");
    // The input is compared as exact text. The content is trimmed, the missing file name becomes
    // an empty string, the size is written as the string "12", and the timestamp is 0 because
    // inbound() sets none.
    EXPECT_EQ(
        json::write(launched[0].second),
        R"({"resume_message_id":")" + m.id +
            R"(","resume_reply_to":null,"resume_content":"Use the Q3 numbers","resume_content_type":"text",)"
            R"("resume_thread_id":"t-1","resume_timestamp":0,"attachments":[{"id":"f-1","mime_type":"text/csv",)"
            R"("url":"weixin://f-1","filename":"","size":"12"}]})");

    // The same wait is not resumed twice: the thread's second reply falls back to the chat's other run.
    auto second = co_await say(gw, inbound("/resume", "chat-1", "t-1"));
    EXPECT_NE(second.text.find("`run-main`"), std::string::npos) << second.text;
    // Both waits have been used, so the answer is the same as at the start, when no run was
    // waiting.
    EXPECT_EQ((co_await say(gw, inbound("/resume"))).text, elsewhere);
    EXPECT_EQ(launched.size(), 2u);
    EXPECT_EQ(model.requests().size(), 0u);
  });
}

// Adds two targets, of which "fake" runs the script. The base SetUp runs first, and the script's
// path goes into the JSON unescaped, so it must not contain quotes or backslashes.
class ChatAcpCommands : public ChatCommands {
 protected:
  void SetUp() override {
    ChatCommands::SetUp();
    extra_config = R"("acp":{"targets":{"fake":{"backend":"codex","command":")" + fake_backend() +
                   R"("},"odd":{"backend":"other"}}},)";
  }
};

// Takes one session through its states in order: none, attached, run, failed, detached, attached
// again. Each step relies on the state the previous one left.
TEST_F(ChatAcpCommands, AttachRunDetachAndBoundSessionText) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    EXPECT_TRUE((co_await say(gw, inbound("/acp-targets"))).text.starts_with("ACP targets:\n"));
    // Words after "/acp-status" are ignored, and so are the outer blanks.
    EXPECT_EQ((co_await say(gw, inbound(" /acp-status anything "))).text,
              "No ACP session is bound to this chat.\nUse /acp-attach <target_id>.");
    EXPECT_EQ((co_await say(gw, inbound("/acp-attach  "))).text, "Usage: /acp-attach <target_id>");
    EXPECT_EQ((co_await say(gw, inbound("/acp-run"))).text, "Usage: /acp-run <message>");
    EXPECT_EQ((co_await say(gw, inbound("/acp-run hi"))).text, std::string(kNoAcpSessionForRun));
    EXPECT_EQ((co_await say(gw, inbound("/acp-attach nope"))).text, "Unknown ACP target: nope");

    auto attached = co_await say(gw, inbound("/acp-attach fake"));
    CO_ASSERT_TRUE(attached.text.starts_with("ACP session attached.\nSession: "));
    const auto sessions = gw.acp_runtime().list_sessions();
    CO_ASSERT_EQ(sessions.size(), 1u);
    // The binding records the exact chat, with null for a missing thread. This is how later
    // messages find their session.
    EXPECT_EQ(json::write(sessions[0].metadata),
              R"({"channel_id":"weixin","account_id":"acct","recipient":"chat-1","thread_id":null})");
    // Attaching again keeps the one session.
    (void)co_await say(gw, inbound("/acp-attach fake"));
    EXPECT_EQ(gw.acp_runtime().list_sessions().size(), 1u);

    // The text reaches the backend as one argument, shell characters and all.
    EXPECT_EQ((co_await say(gw, inbound("/acp-run fix it; touch pwned $(id)"))).text,
              "agent says: fix it; touch pwned $(id)");
    struct stat st{};
    // The call to stat has to fail: had a shell interpreted the text, `touch` would have created
    // this file.
    EXPECT_NE(::stat((work.path() + "/pwned").c_str(), &st), 0);
    // Plain text in a chat with one bound session goes to the session, not to the model.
    EXPECT_EQ((co_await say(gw, inbound("hello agent"))).text, "agent says: hello agent");
    EXPECT_EQ(model.requests().size(), 0u);
    EXPECT_TRUE((co_await say(gw, inbound("/acp-status"))).text.starts_with("ACP sessions for "));

    // A failed run leaves the session failed: no longer routable until attached again.
    EXPECT_TRUE((co_await say(gw, inbound("/acp-run fail"))).text.starts_with("ACP run failed: "));
    EXPECT_EQ((co_await say(gw, inbound("/acp-run hi"))).text, std::string(kNoAcpSessionForRun));
    EXPECT_EQ((co_await say(gw, inbound("/acp-detach someone-elses"))).text,
              "ACP session not found for this chat: someone-elses");
    // The failed session no longer takes messages, but it is still bound to the chat, so detaching
    // without an id finds and removes it.
    EXPECT_TRUE(
        (co_await say(gw, inbound("/acp-detach"))).text.starts_with("ACP session detached.\nSession: "));
    EXPECT_TRUE(gw.acp_runtime().list_sessions().empty());

    // A message past the bound of one argument is refused before a backend starts.
    (void)co_await say(gw, inbound("/acp-attach fake"));
    // One byte over the limit. The session was attached just before, so the refusal is due to the
    // length and not to a missing session.
    auto too_long = co_await say(gw, inbound("/acp-run " + std::string(acp::kMaxMessageBytes + 1, 'y')));
    EXPECT_TRUE(too_long.text.starts_with("ACP run failed: ACP message is too long: ")) << too_long.text;
  });
}

// Detaching has two outcomes: an idle session is removed at once, a running one is first asked to
// stop. This test holds a run open to reach the second.
TEST_F(ChatAcpCommands, DetachDuringARunCancelsItAndRemovesTheSession) {
  run([&](Gateway& gw, FakeHttpServer&) -> Task<void> {
    (void)co_await say(gw, inbound("/acp-attach fake"));
    platform::TaskGroup group;
    channel::Message answer;
    // The lambda captures nothing and takes what it needs as parameters, which are stored in the
    // coroutine frame. Captures would live in the temporary lambda, which is gone after this
    // statement while the task still runs. Both referenced objects outlive the task because the
    // group is awaited below.
    group.spawn([](Gateway& g, channel::Message& out) -> Task<void> {
      out = co_await say(g, inbound("/acp-run wait"));
    }(gw, answer));
    // Without this wait the detach could arrive before the run has begun, and would then meet an
    // idle session.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&gw] {
      return !gw.acp_http().active_acp_processes().empty();
    })) << "the run never started its backend";
    auto detach = co_await say(gw, inbound("/acp-detach"));
    EXPECT_TRUE(detach.text.starts_with("ACP session detach requested.\nSession: ")) << detach.text;
    EXPECT_NE(detach.text.find("\nStatus: detaching"), std::string::npos);
    // The answer is written by the spawned task, so it may be read only after the group has
    // finished. By then the cancelled run has also removed its session.
    co_await group.wait();
    EXPECT_EQ(answer.text, "ACP run cancelled.");
    EXPECT_TRUE(gw.acp_runtime().list_sessions().empty());
  });
}

// Switches native commands off by configuration only; chats, pairing and the fake model are the
// same as in the base fixture.
class ChatCommandsPolicyOff : public ChatCommands {
 protected:
  void SetUp() override {
    ChatCommands::SetUp();
    extra_config = R"("commands":{"native":"off"},)";
  }
};

// The gate comes before the parsing of the command: valid commands of each family get the same
// refusal and leave no note and no session behind.
TEST_F(ChatCommandsPolicyOff, NativeCommandsAreRefusedAndChangeNothing) {
  run([&](Gateway& gw, FakeHttpServer& model) -> Task<void> {
    for (const char* text : {"/remember a note", "/memories", "/plan x", "/plan-job x", "/acp-targets",
                             "/acp-attach fake", "/acp-run hi"})
      EXPECT_EQ((co_await say(gw, inbound(text))).text, std::string(kNativeCommandsDisabled)) << text;
    EXPECT_TRUE(gw.job_store().memories.values().empty());
    EXPECT_TRUE(gw.acp_runtime().list_sessions().empty());
    // "/resume" is not held back by the policy: it gets its ordinary answer for a chat without a
    // waiting run.
    EXPECT_EQ((co_await say(gw, inbound("/resume"))).text, std::string(kResumeElsewhere));
    EXPECT_EQ(model.requests().size(), 0u);
  });
}

// ---- pure pieces ----

TEST(ChatCommandPieces, ChatNoteTitleIsTheFirst48UnitsTrimmedWithoutHalfAPair) {
  channel::Message m = inbound("", "c", std::string("t"));
  struct Case {
    std::string note, title;
  };
  // Four bytes in UTF-8 but a surrogate pair in UTF-16, which is the unit the title limit is
  // counted in.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // In the second case the limit of 48 falls inside the emoji, after 47 letters and half a pair,
  // so the whole emoji is dropped. In the third, the first 48 units are 40 letters and 8 blanks,
  // and trimming after the cut leaves the 40 letters.
  const Case cases[] = {
      {"  short note \n", "short note"},
      {std::string(47, 'a') + emoji + "tail", std::string(47, 'a')},
      {std::string(40, 'a') + "        b" + std::string(60, 'c'), std::string(40, 'a')},
  };
  for (const auto& c : cases) {
    auto r = chat_memory_write_request("weixin", "acct", m, c.note, "/w");
    EXPECT_EQ(r.title, c.title) << c.note;
    // Only the title is shortened; the content is the whole note, trimmed.
    EXPECT_EQ(r.content, trim_chat_text(c.note));
    EXPECT_EQ(r.thread_id, "t");
    EXPECT_EQ(r.tags, (std::vector<std::string>{"chat", "remember"}));
  }
}

TEST(ChatCommandPieces, RunResultContentAndRoutableSessions) {
  // Content with visible text is returned exactly as it is, outer blanks included. Blank content
  // falls back to the status. Content that is not a string, or a result that is not an object,
  // gives the general sentence.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"content":"  hi\n"})", "  hi\n"},
      {R"({"content":" \n","status":"completed"})", "ACP run completed with status: completed"},
      {R"({"content":7})", "ACP run completed."},
      {R"([1])", "ACP run completed."},
  };
  for (const auto& [result, reply] : cases)
    EXPECT_EQ(acp_result_content(json::parse(result)), reply) << result;

  std::vector<acp::AcpSession> sessions(5);
  // Just "attached" and "running" can take a message. The comparison respects case, so "Attached"
  // does not count, and the sessions that remain keep their order.
  const char* statuses[] = {"attached", "failed", "running", "detaching", "Attached"};
  for (int i = 0; i < 5; ++i) {
    sessions[i].id = std::to_string(i);
    sessions[i].status = statuses[i];
  }
  auto routable = routable_sessions(sessions);
  ASSERT_EQ(routable.size(), 2u);
  EXPECT_EQ(routable[0].id, "0");
  EXPECT_EQ(routable[1].id, "2");
}

TEST(ChatCommandPieces, BindingMetadataAndMemoryQueryFollowTheThread) {
  auto threaded = inbound("", "c", std::string("t"));
  // A thread is written as an array of one element, whereas a chat without a thread has null here.
  EXPECT_EQ(json::write(acp_chat_binding_metadata("f", "a", threaded)),
            R"({"channel_id":"f","account_id":"a","recipient":"c","thread_id":["t"]})");
  auto q = channel_memory_query("f", "a", "c", std::nullopt);
  // An unset thread places no limit on the query, so it covers the chat with its threads.
  EXPECT_FALSE(q.thread_id);
  EXPECT_EQ(q.recipient, "c");
  EXPECT_EQ(q.status, job::MemoryStatus::Active);
  // The format line becomes a field of its own. Here the thread id is a plain string, unlike in
  // the binding metadata above.
  auto intake = plan_job_input("f", "a", threaded, "Do it\noutput format: pdf", {});
  EXPECT_EQ(intake.at("requested_output_format"), "pdf");
  EXPECT_EQ(intake.at("thread_id"), "t");
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
