// Starter attachments: the per-thread memory and its bounds, the workspace materialisation with a scripted
// fetcher, and the whole road through a gateway against a loopback fake of the Feishu open API (tenant token
// and message-resource endpoints) down to the run's artifacts.
#include "gateway/server/attachments/starter_attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "agent/testing.hpp"
#include "gateway/server/attachments/starter_attachment_artifacts.hpp"
#include "gateway/server/attachments/testing.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/testing.hpp"
#include "job/proposal/intake.hpp"
#include "job/store/artifact_store.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "support/pace.hpp"
#include "support/pdf.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutine lambdas here are awaited in the statement that calls them, or held by the test while the
// materialisation that calls them runs (docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace gateway::server;
using job::E2EStarterAttachment;
using platform::Task;
namespace json = boost::json;

// The MIME type is fixed and the last field stays empty; tests vary the id, the URL and the name.
channel::Attachment att(std::string id, std::string url = "", std::optional<std::string> name = {}) {
  return channel::Attachment{std::move(id), "text/plain", std::move(url), std::move(name), std::nullopt};
}

// The message id is left at its default. Tests that care which message carried a file set it
// afterwards.
channel::Message msg(std::string chat, std::optional<std::string> thread,
                     std::vector<channel::Attachment> a) {
  channel::Message m;
  m.chat_id = std::move(chat);
  m.thread_id = std::move(thread);
  m.attachments = std::move(a);
  return m;
}

// An empty id is shown as "url:" plus the URL, so an entry known by its URL cannot be mistaken for
// one with that id. A blank but non-empty id is shown as it is.
std::vector<std::string> ids(const std::vector<E2EStarterAttachment>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id.empty() ? "url:" + a.url : a.id);
  return out;
}

// The key is channel, account, chat and thread joined by colons. The thread is trimmed, and a
// missing or blank one becomes the word "chat", so a thread really named "chat" shares its entry
// with the chat itself.
TEST(ThreadAttachments, Keys) {
  struct Case {
    std::optional<std::string> thread;
    std::string key;
  } cases[] = {{"t9", "feishu:main:oc_7:t9"},
               {" \tt9\n", "feishu:main:oc_7:t9"},
               {std::nullopt, "feishu:main:oc_7:chat"},
               {"   ", "feishu:main:oc_7:chat"},
               {"chat", "feishu:main:oc_7:chat"}};
  for (const Case& c : cases)
    EXPECT_EQ(thread_attachment_key("feishu", "main", msg("oc_7", c.thread, {})), c.key) << c.key;
}

TEST(ThreadAttachments, MergeKeepsFirstOccurrenceByIdOrUrl) {
  // An attachment is identified by its id, or by its URL when the id is blank. Both kinds share
  // one set of identities: id "x" followed by a blank id with URL "x" counts as a repeat.
  // Blankness ignores spaces but the comparison does not, so " x" and "x" stay apart.
  struct Case {
    const char* name;
    std::vector<channel::Attachment> first, second;
    std::vector<std::string> want;
  } cases[] = {
      {"b twice", {att("a"), att("b", "u1")}, {att("b", "u2"), att("c")}, {"a", "b", "c"}},
      {"blank ids by url", {att(" ", "x")}, {att("", "x"), att("", "y")}, {"x", "y"}},
      {"id then url with that text", {att("x")}, {att("", "x")}, {"x"}},
      {"identity untrimmed", {att(" x")}, {att("x")}, {" x", "x"}},
  };
  for (const Case& c : cases) {
    auto merged = merge_starter_attachments(starter_attachments_from_channel(c.first),
                                            starter_attachments_from_channel(c.second));
    std::vector<std::string> got;
    // Uses the blank test instead of ids(), since the id " " in the second case has to be shown by
    // its URL.
    for (const auto& a : merged) got.push_back(platform::utf::is_blank(a.id) ? a.url : a.id);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The first occurrence's values are kept.
  auto merged = merge_starter_attachments(starter_attachments_from_channel({att("b", "u1")}),
                                          starter_attachments_from_channel({att("b", "u2")}));
  // The later "b" with "u2" is dropped whole; its URL does not overwrite the earlier one.
  EXPECT_EQ(merged.at(0).url, "u1");
}

TEST(ThreadAttachments, TableRemembersPerThreadAndLooksUpWithoutChange) {
  ThreadAttachmentTable table;
  table.remember("feishu", "main", msg("oc_7", "t9", {att("a"), att("b")}));
  // The padded thread name lands on the same entry as "t9". Of its two files "b" is a repeat and
  // "c" is added, giving a, b, c.
  table.remember("feishu", "main", msg("oc_7", " t9 ", {att("b", "other"), att("c")}));
  table.remember("feishu", "main", msg("oc_7", "t9", {}));  // no attachments: nothing changes
  table.remember("feishu", "main", msg("oc_7", std::nullopt, {att("z")}));
  table.remember("feishu", "main", msg("oc_8", "t9", {att("y")}));
  EXPECT_EQ(ids(table.entry("feishu:main:oc_7:t9")), (std::vector<std::string>{"a", "b", "c"}));
  // "b" was first seen with an empty URL, and the later "other" does not fill it in.
  EXPECT_EQ(table.entry("feishu:main:oc_7:t9").at(1).url, "");
  EXPECT_EQ(ids(table.entry("feishu:main:oc_7:chat")), (std::vector<std::string>{"z"}));
  // Three keys exist: oc_7 with t9, oc_7 with chat, and oc_8 with t9. The same thread name in
  // another chat is a separate entry.
  EXPECT_EQ(table.thread_count(), 3u);

  // The remembered a, b, c come first, then the asking message's files without repeats: "c" is
  // known and "d" is new. The next check shows that "d" was not stored by the lookup.
  auto look = table.starter_attachments("feishu", "main", msg("oc_7", "t9", {att("c"), att("d")}));
  EXPECT_EQ(ids(look), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ids(table.entry("feishu:main:oc_7:t9")), (std::vector<std::string>{"a", "b", "c"}));
  // With nothing remembered for the chat, the result is the message's own files, and repeats
  // within that one message are merged too.
  auto unseen = table.starter_attachments("feishu", "main", msg("oc_9", std::nullopt, {att("q"), att("q")}));
  EXPECT_EQ(ids(unseen), (std::vector<std::string>{"q"}));
}

// Each remembered file keeps the id of the message that carried it; the asking message's own files get its
// id; the id goes through the intake's JSON form and back.
TEST(ThreadAttachments, FilesKeepTheIdOfTheMessageThatCarriedThem) {
  ThreadAttachmentTable table;
  channel::Message first = msg("oc_7", "t9", {att("k1")});
  first.id = "om_first";
  table.remember("feishu", "main", first);
  channel::Message plan = msg("oc_7", "t9", {att("k2")});
  plan.id = "om_plan";
  // The asking message was not remembered, yet its file still gets that message's id, because the
  // lookup stamps it on the way out.
  auto list = table.starter_attachments("feishu", "main", plan);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].message_id, std::optional<std::string>("om_first"));
  EXPECT_EQ(list[1].message_id, std::optional<std::string>("om_plan"));
  EXPECT_EQ(E2EStarterAttachment::from_json(list[0].to_json()), list[0]);
  // The absent filename and size are left out of the JSON, while the empty URL is written: an
  // entry without a "url" key is not readable as an attachment.
  EXPECT_EQ(platform::json::write(list[0].to_json()),
            R"({"id":"k1","mime_type":"text/plain","url":"","message_id":"om_first"})");
}

TEST(ThreadAttachments, TableDropsOldestFilesAndThreads) {
  // Both bounds are 2, the files kept for a thread and the threads kept in the table.
  ThreadAttachmentTable table(2, 2);
  table.remember("c", "a", msg("1", std::nullopt, {att("a"), att("b"), att("c")}));
  // Three files against a bound of two: the oldest, "a", is dropped even though all came in one
  // message.
  EXPECT_EQ(ids(table.entry("c:a:1:chat")), (std::vector<std::string>{"b", "c"}));
  table.remember("c", "a", msg("2", std::nullopt, {att("x")}));
  // Remembering again moves the thread to the newest place. If eviction went by first insertion,
  // thread 1 would be lost below instead of thread 2.
  table.remember("c", "a", msg("1", std::nullopt, {att("d")}));  // thread 1 is now the newest
  table.remember("c", "a", msg("3", std::nullopt, {att("y")}));  // thread 2 goes
  EXPECT_EQ(table.thread_count(), 2u);
  // Asking for an evicted key gives an empty list, not an error.
  EXPECT_TRUE(table.entry("c:a:2:chat").empty());
  // Thread 1 held b, c; adding "d" pushed out "b".
  EXPECT_EQ(ids(table.entry("c:a:1:chat")), (std::vector<std::string>{"c", "d"}));
}

// Only a message that passed the chat's direct-message policy leaves its files behind: an unpaired chat
// under "pairing" gets the pairing notice and nothing is remembered; under "open" the files are kept.
TEST(ThreadAttachments, GatewayRemembersOnlyMessagesThePolicyLetIn) {
  struct Case {
    std::string policy;
    std::vector<std::string> remembered;
  } cases[] = {{"pairing", {"k2"}}, {"open", {"k1", "k2"}}};
  // Each policy gets its own home, work directory and gateway, so files remembered under one
  // cannot show up under the other.
  for (const auto& c : cases) {
    support::TempHome home;
    testsupport::TempDir work;
    platform::block_on([&]() -> Task<void> {
      GatewayOptions o;
      o.port = 0;
      o.home = home.path();
      o.cwd = work.path();
      o.logger = internal::pino::Logger();
      auto gw = co_await Gateway::create(o);
      PersistedChannelState state;
      state.channel_id = "feishu";
      // The policy is put straight into the channel state before the message arrives, as
      // handle_message has to find it there.
      state.accounts.push_back(PersistedChannelAccount{"main", json::object{{"dm_policy", c.policy}}, false});
      gw->channel_state().put(state);
      channel::Message m = msg("oc_1", std::nullopt, {att("k1")});
      auto reply = co_await gw->chat_http().handle_message("feishu", "main", m);
      // Checks that the reply took the expected branch, so an empty memory under "pairing" cannot
      // come from some other failure.
      EXPECT_EQ(reply.text.find("requires pairing") != std::string::npos, c.policy == "pairing")
          << reply.text;
      // The memory is seen through a lookup by a second message with "k2". That file is in the
      // result either way; whether "k1" precedes it tells if the first message was remembered.
      auto list = gw->chat_http().thread_starter_attachments("feishu", "main",
                                                             msg("oc_1", std::nullopt, {att("k2")}));
      EXPECT_EQ(ids(list), c.remembered) << c.policy;
    }());
  }
}

// ---- run input ----

TEST(StarterAttachmentInput, ReadsAndMergesKeys) {
  // Holds one field of each kind: a padded string, a blank string and a number. The empty
  // materialised list stands before the attachments so that the key order can be checked after the
  // merge.
  json::value input = platform::json::parse(
      R"({"a":1,"message_id":"  om_1 ","channel_id":"   ","account_id":7,"materialized_starter_attachments":[],)"
      R"("starter_attachments":[{"id":"k","mime_type":"text/plain","url":"feishu://file/k"}]})");
  // Strings come back trimmed; a blank string and a value that is not a string both read as
  // absent, so callers need one check.
  EXPECT_EQ(intake_string_field(input, "message_id"), "om_1");
  EXPECT_EQ(intake_string_field(input, "channel_id"), std::nullopt);
  EXPECT_EQ(intake_string_field(input, "account_id"), std::nullopt);
  EXPECT_EQ(starter_attachments_from_input(input).size(), 1u);
  // An entry without a URL cannot be read, and here the result is an empty list rather than an
  // exception.
  json::value bad = platform::json::parse(R"({"starter_attachments":[{"id":"k","mime_type":"t"}]})");
  EXPECT_TRUE(starter_attachments_from_input(bad).empty());

  json::value merged = merge_materialized_starter_attachments_into_input(
      input, "/w", {internal::attachment_ingestion::MaterializedStarterAttachment::make("k", "t", "u")});
  // The keys are compared in order. The materialised list is replaced in its old place, and the
  // two manifest paths are appended at the end, so the caller's own keys keep their positions.
  std::vector<std::string> keys;
  for (const auto& kv : merged.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "message_id", "channel_id", "account_id",
                                            "materialized_starter_attachments", "starter_attachments",
                                            "starter_attachment_manifest_path",
                                            "starter_attachment_manifest_markdown_path"}));

  struct Case {
    std::string url;
    std::optional<std::string> type;
  } cases[] = {{"feishu://file/k", "file"},   {"feishu://image/k", "image"}, {"feishu://audio/k", "audio"},
               {"feishu://video/k", "video"}, {"Feishu://file/k", {}},       {"https://x/k", {}}};
  for (const Case& c : cases)
    EXPECT_EQ(feishu_resource_type_for_attachment(E2EStarterAttachment{"k", "t", c.url, {}, {}, {}}), c.type)
        << c.url;
}

// ---- the workspace layer with a scripted fetcher ----

json::value attachment_json(std::string id, std::string mime, std::string url,
                            std::optional<std::string> name = {}, std::optional<std::int32_t> size = {},
                            std::optional<std::string> message_id = {}) {
  // Goes through to_json so that tests feed the same form that a run input carries; optional
  // fields left empty do not appear in it.
  return E2EStarterAttachment{std::move(id), std::move(mime),      std::move(url), std::move(name),
                              size,          std::move(message_id)}
      .to_json();
}

// A fetcher that needs no network: the URL's prefix picks the outcome, and the ids asked for are
// recorded in order. The lambda holds a pointer to this object, so the object must outlive the
// fetcher and any task it has started.
struct Scripted {
  std::vector<std::string> fetched;
  StarterAttachmentFetcher fetcher() {
    return [this](E2EStarterAttachment a, std::optional<json::value>,
                  StarterAttachmentDestination) -> Task<StarterAttachmentFetch> {
      // Recorded before the outcome is chosen, so failed fetches are counted as well.
      fetched.push_back(a.id);
      if (a.url.starts_with("fail:")) co_return std::string("no such file");
      // The explicit length 3 keeps the zero byte; built from a plain C string the body would end
      // after two bytes. No MIME type is returned here, so the declared one has to serve.
      if (a.url.starts_with("binary:"))
        co_return FetchedStarterAttachment{std::string("\xff\xfe\x00", 3), {}};
      co_return FetchedStarterAttachment{"body of " + a.id, std::string("text/plain")};
    };
  }
};

TEST(StarterAttachmentWorkspace, SavesExtractsAndWritesManifests) {
  testsupport::TempDir w;
  Scripted s;
  // Seven attachments of which six remain: the second "k1" is a repeat, while the ids "" and " "
  // are both blank and are told apart by their URLs.
  json::value input = json::object{
      {"request", "go"},
      {"starter_attachments",
       json::array{attachment_json("k1", "application/octet-stream", "ok:1", "notes.txt", 99),
                   attachment_json("k1", "text/plain", "ok:dup"),
                   attachment_json("../../escape", "text/plain", "ok:2"),
                   attachment_json("k3", "image/png", "binary:3", "pic.png"),
                   attachment_json("k4", "text/plain", "fail:4"), attachment_json("", "text/plain", "ok:u1"),
                   attachment_json(" ", "text/plain", "ok:u2")}}};
  auto out = platform::block_on(materialize_starter_attachments_for_workspace(w.path(), input, s.fetcher()));
  // Fetches happen in input order, once for each distinct attachment, and the failure of "k4" does
  // not stop the two after it.
  EXPECT_EQ(s.fetched, (std::vector<std::string>{"k1", "../../escape", "k3", "k4", "", " "}));
  const std::string dir = internal::attachment_ingestion::starter_attachment_dir(w.path());
  EXPECT_EQ(dir, w.path() + "/.ostrane/products/tarnwick/starter_attachments");
  EXPECT_EQ(testsupport::read_file(dir + "/notes.txt"), "body of k1");
  // The extracted text sits beside the saved file, under its full name plus ".extracted.txt".
  EXPECT_EQ(testsupport::read_file(dir + "/notes.txt.extracted.txt"), "body of k1");

  const json::array& list = out->as_object().at("materialized_starter_attachments").as_array();
  ASSERT_EQ(list.size(), 6u);
  // The fetched MIME type replaces the declared "application/octet-stream". The size stays the
  // declared 99, although the body "body of k1" has 10 bytes.
  EXPECT_EQ(
      platform::json::write(list[0]),
      R"({"id":"k1","mime_type":"text/plain","source_url":"ok:1","filename":"notes.txt","saved_path":")" +
          dir + R"(/notes.txt","extracted_text_path":")" + dir +
          R"(/notes.txt.extracted.txt","status":"materialized","size":99})");
  // An id holding "../" is one name inside the directory.
  std::string escaped(list[1].at("saved_path").as_string());
  // The directory part must be exactly the attachment folder, which holds only if the slashes of
  // the id did not survive as separators in the name.
  EXPECT_EQ(trelmont::pathx::dirname(escaped), dir);
  EXPECT_EQ(testsupport::read_file(escaped), "body of ../../escape");
  // A binary image: saved, no text, no note.
  EXPECT_EQ(list[2].at("status"), "materialized");
  EXPECT_FALSE(list[2].as_object().contains("extracted_text_path"));
  EXPECT_FALSE(list[2].as_object().contains("note"));
  // An unresolved entry has no saved path. It keeps its declared MIME type, and the fetcher's
  // failure text becomes its note.
  EXPECT_EQ(
      platform::json::write(list[3]),
      R"({"id":"k4","mime_type":"text/plain","source_url":"fail:4","status":"unresolved","note":"no such file"})");
  EXPECT_EQ(list[4].at("source_url"), "ok:u1");
  EXPECT_EQ(list[5].at("source_url"), "ok:u2");

  // The JSON manifest is the same list that the input carries, written by the same writer, so the
  // two can be compared as text.
  EXPECT_EQ(testsupport::read_file(dir + "/manifest.json"), platform::json::write(json::value(list)));
  EXPECT_NE(testsupport::read_file(dir + "/manifest.md").find("notes.txt"), std::string::npos);
  EXPECT_EQ(out->as_object().at("starter_attachment_manifest_path"), json::value(dir + "/manifest.json"));

  // A second pass with the written input fetches nothing again; the unresolved entry stays once.
  s.fetched.clear();
  // The input still lists all seven attachments, so the skipping has to come from the materialised
  // entries. "k4" is among them as unresolved, and so it is not tried again.
  auto again = platform::block_on(materialize_starter_attachments_for_workspace(w.path(), out, s.fetcher()));
  EXPECT_TRUE(s.fetched.empty());
  EXPECT_EQ(again->as_object().at("materialized_starter_attachments").as_array().size(), 6u);
}

TEST(StarterAttachmentWorkspace, NothingToDoLeavesInputAndDiskAlone) {
  testsupport::TempDir w;
  Scripted s;
  // Four ways to have no work: no attachment key, an empty list, an entry unreadable for lack of a
  // URL, and an input that is an array instead of an object.
  for (const char* text : {R"({"a":1})", R"({"starter_attachments":[]})",
                           R"({"starter_attachments":[{"id":"k","mime_type":"t"}]})", "[1]"}) {
    json::value input = platform::json::parse(text);
    auto out =
        platform::block_on(materialize_starter_attachments_for_workspace(w.path(), input, s.fetcher()));
    EXPECT_EQ(out, std::optional<json::value>(input)) << text;
  }
  EXPECT_TRUE(s.fetched.empty());
  // Not even the first directory of the attachment path is created, so a run without attachments
  // leaves its workspace untouched.
  EXPECT_FALSE(std::filesystem::exists(w.path() + "/.ostrane"));
}

// ---- the whole road: a gateway, a fake Feishu open API and the job store ----

class StarterAttachmentRoad : public ::testing::Test {
 protected:
  // The directories are members of the fixture, so they outlast the gateway that each test body
  // creates in them.
  support::TempHome home;
  testsupport::TempDir work;
  std::string pdf = testsupport::make_pdf({"Hello PDF world"});

  static testsupport::FakeReply file_reply(std::string body, std::string type) {
    testsupport::FakeReply r;
    r.body = std::move(body);
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
  }

  void serve(testsupport::FakeHttpServer& server) {
    // A tenant token is asked for before a resource is downloaded. The token "t-1" given here must
    // come back in the Authorization header; the expiry is in seconds, so it lasts through the
    // test.
    server.set_default_for(
        "/open-apis/auth/v3/tenant_access_token/internal",
        testsupport::FakeReply::json(
            200, json::object{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-1"}, {"expire", 7200}}));
    // "om_1" is the message id that input() puts into the run, so attachments without a message id
    // of their own are looked for here.
    const std::string base = "/open-apis/im/v1/messages/om_1/resources/";
    // The header carries a charset, but the entry's MIME type is expected as plain "text/plain".
    server.set_default_for(base + "file_txt", file_reply("plain words\n", "text/plain; charset=utf-8"));
    server.set_default_for(base + "file_pdf", file_reply(pdf, "application/pdf"));
    // 4096 bytes against the 2048 that gateway() sets. The stream below passes the bound
    // differently: each piece of 1500 bytes fits alone, and the second brings the body to at least
    // 3000.
    server.set_default_for(base + "file_big", file_reply(std::string(4096, 'x'), "application/octet-stream"));
    // Chunked, without a length: refused while it is read.
    server.set_default_for(base + "file_stream",
                           testsupport::FakeReply::sse({std::string(1500, 'y'), std::string(1500, 'y')}));
  }

  // A gateway whose channel state holds Feishu account "main" on the fake server, with job "job" and its
  // run "r1" in the job store.
  Task<std::shared_ptr<Gateway>> gateway(const std::string& base_url) {
    GatewayOptions o = gateway::server::testing::local_options(home.path(), work.path());
    // A small bound lets small bodies go past it. The generated PDF has to stay under it, since
    // the first test expects it to be saved.
    o.starter_attachments.max_bytes = 2048;
    return gateway::server::testing::feishu_job_gateway(std::move(o), base_url, work.path() + "/suite",
                                                        std::nullopt);
  }

  // The message and channel are fixed. The account is a parameter because a name other than "main"
  // leads to the case without configuration.
  static json::value input(std::string account, std::vector<json::value> attachments) {
    return json::object{{"message_id", "om_1"},
                        {"channel_id", "feishu"},
                        {"account_id", std::move(account)},
                        {"starter_attachments", json::array(attachments.begin(), attachments.end())}};
  }
};

TEST_F(StarterAttachmentRoad, FetchesSavesExtractsAndStoresArtifacts) {
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> Task<void> {
    serve(server);
    auto gw = co_await gateway(server.url());
    // One attachment for each outcome: a text, a PDF, a body too large, a source that is not
    // Feishu, and a stream that grows too large.
    auto out = co_await gw->job_runs().materialize_starter_attachments_for_run(
        "r1",
        input("main", {attachment_json("file_txt", "text/plain", "feishu://file/file_txt", "notes.txt"),
                       attachment_json("file_pdf", "application/pdf", "feishu://file/file_pdf", "doc.pdf"),
                       attachment_json("file_big", "application/zip", "feishu://file/file_big", "big.zip"),
                       attachment_json("img", "image/png", "https://elsewhere/img.png"),
                       attachment_json("file_stream", "application/zip", "feishu://file/file_stream",
                                       "stream.zip")}));
    const json::object& o = out->as_object();
    const json::array& list = o.at("materialized_starter_attachments").as_array();
    CO_ASSERT_EQ(list.size(), 5u);
    // The workspace is chosen while the run is prepared, so its path is read back from the stored
    // run instead of being taken from the test's directories.
    std::string workspace = *gw->job_store().get_run("r1")->workspace_dir;
    const std::string dir = internal::attachment_ingestion::starter_attachment_dir(workspace);

    EXPECT_EQ(list[0].at("status"), "materialized");
    EXPECT_EQ(list[0].at("mime_type"), "text/plain");
    EXPECT_EQ(testsupport::read_file(dir + "/notes.txt.extracted.txt"), "plain words\n");
    EXPECT_EQ(list[1].at("status"), "materialized");
    // Expects the extraction to have gone through pdftotext, so the machine that runs this test
    // needs that tool.
    EXPECT_EQ(list[1].at("note"), "Extracted text with pdftotext");
    // Searches for the words instead of comparing the whole text, since pdftotext adds line ends
    // and a form feed of its own.
    EXPECT_NE(testsupport::read_file(dir + "/doc.pdf.extracted.txt").find("Hello PDF world"),
              std::string::npos);
    EXPECT_EQ(testsupport::read_file(dir + "/doc.pdf"), pdf);
    // Past the size bound: refused, recorded, and the run goes on.
    EXPECT_EQ(list[2].at("status"), "unresolved");
    EXPECT_EQ(list[2].at("note"), "Starter attachment file_big is larger than the limit of 2048 bytes");
    // The refusal leaves no file under the attachment's name. The same check for the stream
    // matters more, as part of that body had already arrived.
    EXPECT_FALSE(std::filesystem::exists(dir + "/big.zip"));
    // The type check in fetch_starter_attachment answers this one without a request. The text
    // names the id because the attachment has no filename.
    EXPECT_EQ(list[3].at("note"), "Unsupported starter attachment source for img: https://elsewhere/img.png");
    EXPECT_EQ(list[4].at("note"), "Starter attachment file_stream is larger than the limit of 2048 bytes");
    EXPECT_FALSE(std::filesystem::exists(dir + "/stream.zip"));

    // The flag turns true only if a request has this exact target and the right token, so it
    // checks the message id, the file key and the "type=file" taken from the URL as well.
    bool authorized = false;
    for (const auto& r : server.requests())
      if (r.target == "/open-apis/im/v1/messages/om_1/resources/file_txt?type=file")
        authorized = r.header("authorization") == "Bearer t-1";
    EXPECT_TRUE(authorized);

    // Artifacts: text and summary for the two files with text, both manifests, the digest.
    const json::array& artifacts = o.at("starter_attachment_artifacts").as_array();
    // Five attachments plus two manifests. The attachments come first in input order, so the
    // manifests are at 5 and 6.
    CO_ASSERT_EQ(artifacts.size(), 7u);
    EXPECT_EQ(platform::json::write(artifacts[0].at("artifact_ids")),
              R"(["artifact-r1-starter-file_txt-text","artifact-r1-starter-file_txt-summary"])");
    // The file that was too large keeps its place in the list with no artifact ids, so positions
    // still match the materialised entries.
    EXPECT_EQ(artifacts[2].at("artifact_ids").as_array().size(), 0u);
    EXPECT_EQ(artifacts[5].at("kind"), "manifest_json");
    EXPECT_EQ(artifacts[6].at("kind"), "manifest_markdown");
    // The digest is not one of the seven; the input carries it under its own keys.
    EXPECT_EQ(o.at("starter_attachment_digest_artifact_id"), "artifact-r1-starter-digest");
    EXPECT_EQ(o.at("starter_attachment_digest_path"), json::value(dir + "/digest.md"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/digest.md"));
    EXPECT_FALSE(o.at("starter_attachment_digest_excerpt").as_string().empty());

    job::ArtifactStore store(gw->job_store());
    // The id is built from the run id and the file key, so it can be known without searching the
    // store.
    auto text = store.get("artifact-r1-starter-file_txt-text");
    CO_ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->artifact_type, "starter_attachment.text");
    EXPECT_EQ(co_await store.read_text(text->id), std::optional<std::string>("plain words\n"));
    auto digest = store.get("artifact-r1-starter-digest");
    CO_ASSERT_TRUE(digest.has_value());
    // The count takes in all five attachments, the three unresolved ones too.
    EXPECT_EQ(digest->metadata.at("attachment_count"), 5);
  });
}

// File keys are the platform's and may hold anything: one with "../" in it (or a control character) is
// saved as one name inside the directory and its artifacts get one path component each, so the run goes
// on; a file of an earlier message of the thread is fetched as a resource of that message.
TEST_F(StarterAttachmentRoad, PathLikeKeysStayInsideAndEarlierFilesAreFetchedFromTheirMessage) {
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> Task<void> {
    serve(server);
    const std::string base = "/open-apis/im/v1/messages/om_1/resources/";
    // The slashes of the key must arrive percent-encoded, so that the whole key is one segment of
    // the URL. Sent as they are, they would make a different target.
    server.set_default_for(base + "..%2F..%2Fescape", file_reply("escaped words\n", "text/plain"));
    // Dots are not changed by percent-encoding, so the key ".." appears in the target as it is.
    server.set_default_for(base + "..", file_reply("dots\n", "text/plain"));
    // Served under "om_0" alone, so these words can reach the artifact only if the attachment's
    // own message id wins over the run's "om_1".
    server.set_default_for("/open-apis/im/v1/messages/om_0/resources/file_old",
                           file_reply("older words\n", "text/plain"));
    auto gw = co_await gateway(server.url());
    std::optional<json::value> out;
    std::string failure;
    // A thrown error is kept as text, so the assertion after the block can print what went wrong.
    try {
      out = co_await gw->job_runs().materialize_starter_attachments_for_run(
          "r1",
          input("main",
                {attachment_json("../../escape", "text/plain", "feishu://file/../../escape"),
                 attachment_json("..", "text/plain", "feishu://file/..", "a\u0001b.txt"),
                 attachment_json("file_old", "text/plain", "feishu://file/file_old", "old.txt", {}, "om_0"),
                 attachment_json("file_txt", "text/plain", "feishu://file/file_txt", "notes.txt")}));
    } catch (const std::exception& e) {
      failure = platform::error_text(e);
    }
    CO_ASSERT_EQ(failure, "");
    const json::object& o = out->as_object();
    const json::array& list = o.at("materialized_starter_attachments").as_array();
    CO_ASSERT_EQ(list.size(), 4u);
    std::string workspace = *gw->job_store().get_run("r1")->workspace_dir;
    const std::string dir = internal::attachment_ingestion::starter_attachment_dir(workspace);
    for (const auto& entry : list) {
      EXPECT_EQ(entry.at("status"), "materialized") << platform::json::write(entry);
      EXPECT_EQ(trelmont::pathx::dirname(std::string(entry.at("saved_path").as_string())), dir);
    }
    job::ArtifactStore store(gw->job_store());
    // In an artifact id each slash becomes an underscore and dots stay, so "../../escape" turns
    // into ".._.._escape". The key ".." is harmless as part of the longer name, since the whole id
    // is one path component.
    struct Expected {
      std::string artifact, text;
    } artifacts[] = {{"artifact-r1-starter-.._.._escape-text", "escaped words\n"},
                     {"artifact-r1-starter-..-text", "dots\n"},
                     {"artifact-r1-starter-file_old-text", "older words\n"},
                     {"artifact-r1-starter-file_txt-text", "plain words\n"}};
    for (const auto& e : artifacts)
      EXPECT_EQ(co_await store.read_text(e.artifact), std::optional<std::string>(e.text)) << e.artifact;
    EXPECT_FALSE(std::filesystem::exists(workspace + "/../escape"));
  });
}

TEST_F(StarterAttachmentRoad, WithoutAccountConfigurationAttachmentsStayUnresolved) {
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> Task<void> {
    serve(server);
    auto gw = co_await gateway(server.url());
    // The gateway holds the account "main" and not "other", so the configuration lookup fails
    // before any request, and the note names the channel and account that were tried.
    auto out = co_await gw->job_runs().materialize_starter_attachments_for_run(
        "r1", input("other", {attachment_json("file_txt", "text/plain", "feishu://file/file_txt")}));
    const json::array& list = out->as_object().at("materialized_starter_attachments").as_array();
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("status"), "unresolved");
    EXPECT_EQ(list[0].at("note"), "No runtime Feishu account config found for feishu/other");
    // One entry for the attachment and two for the manifests, which are written even when nothing
    // could be fetched. With no text stored there is no digest.
    EXPECT_TRUE(out->as_object().at("starter_attachment_artifacts").as_array().size() == 3u);  // + manifests
    EXPECT_FALSE(out->as_object().contains("starter_attachment_digest_artifact_id"));
    // A run the store does not hold: the input comes back as it was.
    json::value given = input("main", {attachment_json("file_txt", "text/plain", "feishu://file/file_txt")});
    // The store lookup fails first, so this attachment, which could be fetched, is left alone and
    // no materialised list is added.
    EXPECT_EQ(co_await gw->job_runs().materialize_starter_attachments_for_run("nope", given),
              std::optional<json::value>(given));
  });
}

// An earlier run's entries that a project carries in its starter-attachment folder in place of an extracted
// text or a manifest (a FIFO, a link to /dev/zero, a sparse file past an attachment's bound), or an
// extracted text named outside the folder: the run goes on within seconds without them, each planted one
// named in one warning line, and nothing outside the folder is read.
TEST_F(StarterAttachmentRoad, PlantedTextsAndManifestsArePassedOverWithAWarning) {
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> Task<void> {
    // The fake server is given no replies here, as the entries below are already materialised and
    // nothing has to be fetched.
    auto gw = co_await gateway(server.url());
    (void)co_await gw->job_runs().materialize_starter_attachments_for_run("r1", json::object{});
    // The call above has an empty input and serves to have the workspace prepared and recorded, so
    // that its path is known before anything is planted.
    const std::string workspace = *gw->job_store().get_run("r1")->workspace_dir;
    const std::string dir = internal::attachment_ingestion::starter_attachment_dir(workspace);
    // A pass without attachments creates no folder, so the test has to make it.
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo.txt.extracted.txt";
    const std::string zero = dir + "/zero.txt.extracted.txt";
    const std::string sparse = dir + "/sparse.txt.extracted.txt";
    const std::string manifest =
        internal::attachment_ingestion::starter_attachment_manifest_json_path(workspace);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // second one takes the place of the JSON manifest.
    CO_ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CO_ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    // The link's name lies inside the folder but its target has no end, so a check of the name
    // alone would not stop an endless read.
    std::filesystem::create_symlink("/dev/zero", zero);
    // Sparse, a byte past the bound: the run's workspace is a git checkout whose next commit reads it whole.
    testsupport::write_file(sparse, "");
    // Growing the empty file leaves a hole, so it takes almost no disk space while its reported
    // size is one byte too many.
    std::filesystem::resize_file(sparse, trelmont::fsx::bounds::kAttachmentBytes + 1);
    json::array entries;
    // Each path serves as the entry's id and as its extracted-text path. The fourth points
    // straight at "/dev/zero", outside the folder, with nothing planted for it.
    for (const std::string& text : {fifo, zero, sparse, std::string("/dev/zero")})
      entries.push_back(internal::attachment_ingestion::MaterializedStarterAttachment::make(
                            text, "text/plain", "feishu://file/" + text, "a.txt", std::nullopt, text)
                            .to_json());
    ::testing::internal::CaptureStderr();
    // A steady clock, so a change of the system time cannot distort the measured span.
    const auto started = std::chrono::steady_clock::now();
    // The input has finished entries and no attachments to fetch, so the planted paths are met
    // when the artifacts are stored.
    auto out = co_await gw->job_runs().materialize_starter_attachments_for_run(
        "r1", json::object{{"materialized_starter_attachments", entries}});
    // The capture covers just this one call; output from starting the gateway would upset the line
    // count below.
    const std::string said = ::testing::internal::GetCapturedStderr();
    // A reader that waited on the FIFO or read /dev/zero would hang: only that reaches the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
    const json::array& artifacts = out->as_object().at("starter_attachment_artifacts").as_array();
    CO_ASSERT_EQ(artifacts.size(), 4u);  // the four entries, and no manifest
    // An entry whose text was passed over stays in the list with no artifact ids.
    for (const json::value& entry : artifacts) EXPECT_TRUE(entry.at("artifact_ids").as_array().empty());
    // Taken from the constant, so the expected text follows the bound if it changes.
    const std::string bound = std::to_string(trelmont::fsx::bounds::kAttachmentBytes);
    for (const auto& [path, reason] :
         std::vector<std::pair<std::string, std::string>>{{fifo, "not a regular file"},
                                                          {zero, "symbolic link"},
                                                          {sparse, "larger than " + bound + " bytes"},
                                                          {manifest, "not a regular file"}}) {
      // The reason is looked for between the path and the end of that same line, so a reason
      // printed for another file cannot satisfy the check.
      const auto at = said.find(path);
      EXPECT_NE(at, std::string::npos) << path << "\n" << said;
      if (at != std::string::npos)
        EXPECT_NE(said.substr(at, said.find('\n', at) - at).find(reason), std::string::npos) << said;
    }
    // Four lines: the FIFO, the link, the sparse file and the JSON manifest. The path outside the
    // folder and the absent Markdown manifest are passed over without a warning, and nothing else
    // may be printed during the call.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 4) << said;
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
