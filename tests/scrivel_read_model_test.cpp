// The read side of coding sessions against the built daemon: a detached daemon on a free loopback port,
// sessions made through the command endpoint or crafted as session directories with their journal.jsonl,
// read back through GET session, the session listing and the capability payload.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// A change to a published contract table changes this value (pinned beside the tables as well).
constexpr std::string_view surface_fingerprint =
    "c159bc93d5a8dc0e6606b6d00189f8a5238db8aede1ae111a0aacd1616167626";

// Resolves a golden file under the tests directory. TARNWICK_SRC, when set, names the source root.
// Otherwise the directory comes from `__FILE__`, the path the compiler was given, so a relative
// one resolves only from the matching working directory.
std::string testdata(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SRC");
  std::string dir = src ? std::string(src) + "/tests" : fs::path(__FILE__).parent_path().string();
  return dir + "/testdata/scrivel_read_model/" + name;
}

// Requests differ by `book_root`: with it the daemon also reads that book's store on disk, without
// it the answers come from the sessions it holds in memory. The tests rely on this to tell live
// sessions from stored ones.
class ScrivelReadModel : public testsupport::FakeProviderDaemon {
 protected:
  // `--path-as-is` stops curl from collapsing `/./` and `/../` in a path, so the daemon gets the
  // path as the test wrote it.
  ScrivelReadModel() { curl_flags_ = {"-s", "--path-as-is"}; }
  std::string get(const std::string& path) const { return curl({base() + path}); }
  // `extra` is spliced in unescaped after the packet object, so it must be empty or start with a
  // comma: `,"text":"Fix the build"` gives `"packet":{"command_id":"c1"},"text":"Fix the build"}`.
  // The session and command ids are not escaped either.
  std::string post_command(const std::string& session, const std::string& id, const std::string& extra = "") {
    return post("/v1/code/sessions/" + session + "/commands",
                R"({"protocol":"scrivel.v1","session_id":")" + session + R"(","book_root":")" + book() +
                    R"(","model":"fake/m","packet":{"command_id":")" + id + R"("})" + extra + "}");
  }
  // A stored session directory: its session.json (when given) and journal lines.
  void craft(const std::string& dir, const std::string& snapshot, const std::string& journal = "",
             bool archived = false) {
    // The directory is made even when both texts are empty, which is how a session directory
    // without files is built. An empty text means no file, so an empty session.json or journal
    // cannot be crafted here.
    fs::create_directories(store(archived) + "/" + dir);
    if (!snapshot.empty()) testsupport::write_file(store(archived) + "/" + dir + "/session.json", snapshot);
    if (!journal.empty()) testsupport::write_file(store(archived) + "/" + dir + "/journal.jsonl", journal);
  }
  // `jq` applied to the body of a GET.
  std::string jq(const std::string& path, const std::string& flag, const std::string& filter) const {
    auto file = dir_.path() + "/body.json";
    // Fetches the path anew and saves just the body, replacing that of the call before. The HTTP
    // status is not looked at: an error body in JSON still passes through jq, and shows up only in
    // the caller's comparison of the output.
    testsupport::run({"curl", "-s", "-o", file, base() + path}, options());
    auto out = testsupport::run({"jq", flag, filter, file}, options());
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }
};

TEST_F(ScrivelReadModel, GetSessionLiveStoredAndUnknown) {
  ASSERT_EQ(status_of(post_command("s1", "c1", R"(,"text":"Fix the build")")), "202");
  auto live = get("/v1/code/sessions/s1");
  ASSERT_EQ(status_of(live), "200") << live;
  EXPECT_NE(raw_body(live).find("\n  \"kind\": \"scrivel-session-record\",\n"), std::string::npos);
  auto record = body_of(live);
  // `keys_unsorted` keeps the members in the order they were sent, so this fixes their order as
  // well as their names. Parsing and writing again drops the line feed jq puts at the end.
  EXPECT_EQ(json::write(json::parse(jq("/v1/code/sessions/s1", "-c", "keys_unsorted"))),
            R"(["kind","protocol","owner","source","session_id","safe_session_id","book_root","model",)"
            R"("live_binding_ready","binding","snapshot","custom_title","storage","journal_record_count",)"
            R"("journal_sequence","command_log_count","runtime_receipt_log_count","event_log_count",)"
            R"("package_result_log_count","book_result_log_count","resume_state","scrivel_conversation",)"
            R"("executable_book_lifecycle"])");
  EXPECT_EQ(record.at("source"), json::value("memory"));
  EXPECT_EQ(record.at("resume_state"), json::value("live"));
  EXPECT_EQ(record.at("binding").at("first_user_prompt"), json::value("Fix the build"));
  EXPECT_EQ(record.at("snapshot").at("kind"), json::value("scrivel-session-snapshot"));
  // One posted command leaves two journal records but counts as one command, so the two counters
  // are not interchangeable.
  EXPECT_EQ(record.at("journal_record_count"), json::value(2));
  EXPECT_EQ(record.at("command_log_count"), json::value(1));
  EXPECT_EQ(record.at("scrivel_conversation").at("turns").at(0).at("user").at("content"),
            json::value("Fix the build"));
  // The session already holds a command and is still blocked at its start: a command by itself
  // does not complete `start_session`, whose evidence also counts receipts.
  EXPECT_EQ(record.at("executable_book_lifecycle").at("first_blocker_id"), json::value("start_session"));

  auto unknown = get("/v1/code/sessions/nope");
  EXPECT_EQ(status_of(unknown), "404");
  // The whole body is compared: `book_root` is empty because the request named none, and the store
  // is given as a relative path.
  EXPECT_EQ(raw_body(unknown), R"({"error":{"code":-1,"message":"Scrivel session not found","metadata":)"
                               R"({"session_id":"nope","book_root":"","durable_store":".ostrane/products/)"
                               R"(tarnwick/scrivel/sessions"}}})");

  // After a restart only the stored session is there, found through its book.
  stop();
  start_daemon();
  EXPECT_EQ(status_of(get("/v1/code/sessions/s1")), "404");
  auto stored = get("/v1/code/sessions/s1?book_root=" + book());
  ASSERT_EQ(status_of(stored), "200") << stored;
  record = body_of(stored);
  // The same session now reports a different source and resume state and has no binding, yet its
  // turn is still there, so the conversation was rebuilt from what is on disk.
  EXPECT_EQ(record.at("source"), json::value("sidecar"));
  EXPECT_EQ(record.at("resume_state"), json::value("durable"));
  EXPECT_EQ(record.at("binding"), json::value(nullptr));
  EXPECT_EQ(record.at("scrivel_conversation").at("turn_count"), json::value(1));
  // Index 8 is the ninth and last step, `resume_session`, in the order that LifecycleReport spells
  // out.
  EXPECT_EQ(record.at("executable_book_lifecycle").at("steps").at(8).at("evidence"),
            json::value("resume_state durable"));

  // A journal that does not replay fails its own request instead of hiding the damage, and the listing
  // passes over it: one session never denies the others.
  craft("broken", R"({"session_id":"broken"})", "{not json}\n");
  auto broken = get("/v1/code/sessions/broken?book_root=" + book());
  EXPECT_EQ(status_of(broken), "500");
  EXPECT_TRUE(body_of(broken).at("error").at("message").as_string().starts_with("Scrivel journal")) << broken;
  auto listing = get("/v1/code/sessions?format=listing&book_root=" + book());
  EXPECT_EQ(status_of(listing), "200");
  // The ids are searched with their quotes, so a longer string that merely contains `s1` does not
  // match.
  EXPECT_NE(raw_body(listing).find("\"s1\""), std::string::npos) << listing;
  EXPECT_EQ(raw_body(listing).find("\"broken\""), std::string::npos) << listing;
}

TEST_F(ScrivelReadModel, ConversationFromACraftedJournal) {
  craft("g1", R"({"session_id":"g1","book_root":")" + book() + R"("})",
        testsupport::read_file(testdata("conversation.jsonl")));
  auto path = "/v1/code/sessions/g1?book_root=" + book();
  // `-S` sorts the keys, so member order does not matter here. The golden file must hold exactly
  // what jq prints, indentation and final line feed included.
  EXPECT_EQ(jq(path, "-S", ".scrivel_conversation"),
            testsupport::read_file(testdata("conversation_expected.json")));
  // The running step and the live thought settle once the turn's result and final answer arrive.
  auto journal = store() + "/g1/journal.jsonl";
  // The daemon keeps running across this rewrite, so the next answer must take in the changed
  // journal without a restart. The first file has to end in a line feed, or its last record and
  // the first settling one would share a line.
  testsupport::write_file(journal, testsupport::read_file(journal) +
                                       testsupport::read_file(testdata("conversation_settle.jsonl")));
  EXPECT_EQ(jq(path, "-S", ".scrivel_conversation"),
            testsupport::read_file(testdata("conversation_settled_expected.json")));
}

TEST_F(ScrivelReadModel, LifecycleReport) {
  craft("s2", R"({"session_id":"s2","book_root":")" + book() + R"("})",
        testsupport::read_file(testdata("lifecycle.jsonl")));
  craft("empty", R"({"session_id":"empty","book_root":")" + book() + R"("})");
  // Boils the report down to one line: status, completed count, first blocker, then an id, ok and
  // evidence triple per step. A changed evidence text therefore fails the comparison too.
  auto steps = [&](const std::string& session) {
    return jq("/v1/code/sessions/" + session + "?book_root=" + book(), "-c",
              ".executable_book_lifecycle|[.status,.completed_step_count,.first_blocker_id,"
              "(.steps|map([.id,.ok,.evidence]))]");
  };
  // With nothing left to block, the first blocker is an empty string, not null. `package_output`
  // is complete with one result and no events, so a result is enough.
  EXPECT_EQ(
      steps("s2"),
      R"(["complete",9,"",[["select_book",true,"book_root selected"],)"
      R"(["start_session",true,"commands 1, receipts 1, resume durable"],)"
      R"(["propose_change",true,"commands 1"],["edit_code",true,"diff/edit event present true"],)"
      R"(["verify_code",true,"test/eval event present true"],["review_diff",true,"review event present true"],)"
      R"(["accept_result",true,"accepted receipt/book result present true"],)"
      R"(["package_output",true,"package results 1, package events 0"],)"
      R"(["resume_session",true,"resume_state durable"]]])"
      "\n");
  // The two completed steps are the first and the last, so the count says nothing about how far
  // the sequence got; the blocker is the earliest step that is not ok. A session.json without a
  // journal already makes the session durable.
  EXPECT_EQ(
      steps("empty"),
      R"(["blocked",2,"start_session",[["select_book",true,"book_root selected"],)"
      R"(["start_session",false,"commands 0, receipts 0, resume durable"],)"
      R"(["propose_change",false,"commands 0"],["edit_code",false,"diff/edit event present false"],)"
      R"(["verify_code",false,"test/eval event present false"],["review_diff",false,"review event present false"],)"
      R"(["accept_result",false,"accepted receipt/book result present false"],)"
      R"(["package_output",false,"package results 0, package events 0"],)"
      R"(["resume_session",true,"resume_state durable"]]])"
      "\n");
}

TEST_F(ScrivelReadModel, Listing) {
  // Stored sessions: two with recorded times far ahead of the files' own, two directories without any file
  // (no time at all), a plain file beside them; one live session whose directory is gone (memory only).
  craft("t300", R"({"session_id":"t300","custom_title":"Third","last_updated":4000000000000})");
  // In the raw string `\n` is a JSON escape, so the stored prompt has two lines; the title
  // expected below is the first one, `Second`.
  craft("t200", R"({"session_id":"t200","first_user_prompt":"Second\nline","last_updated":3000000000000})");
  craft("Zeta", "");
  craft("Alphabet", "");
  testsupport::write_file(store() + "/notes.txt", "not a session");
  craft("old", R"({"session_id":"old","custom_title":"Archived one"})", "", true);
  ASSERT_EQ(status_of(post_command("m1", "c1", R"(,"text":"Only in memory")")), "202");
  // With its directory gone, m1 can reach the listing only from the daemon's memory.
  fs::remove_all(store() + "/m1");

  auto compact = get("/v1/code/sessions?format=json&book_root=" + book());
  ASSERT_EQ(status_of(compact), "200") << compact;
  auto rows = body_of(compact).as_array();
  // The five are t300, t200, m1, Zeta and Alphabet; notes.txt and the archived session are left
  // out.
  ASSERT_EQ(rows.size(), 5u) << compact;
  // Newest first, sessions without a time last. m1 carries the current time, which stays below
  // 3000000000000 ms until the year 2065, so it lands third.
  EXPECT_EQ(json::write(rows[0]), R"({"id":"t300","title":"Third","updated_at_ms":4000000000000})");
  EXPECT_EQ(json::write(rows[1]), R"({"id":"t200","title":"Second","updated_at_ms":3000000000000})");
  EXPECT_EQ(rows[2].at("id"), json::value("m1"));
  EXPECT_EQ(json::write(rows[3]), R"({"id":"Zeta","title":"","updated_at_ms":null})");
  EXPECT_EQ(rows[4].at("id"), json::value("Alphabet"));

  auto listing = body_of(get("/v1/code/sessions?format=listing&book_root=" + book()));
  EXPECT_EQ(listing.at("kind"), json::value("scrivel-session-listing"));
  EXPECT_EQ(listing.at("session_count"), json::value(5));
  const auto& sessions = listing.at("sessions").as_array();
  EXPECT_EQ(sessions[2].at("source"), json::value("memory"));
  EXPECT_EQ(sessions[2].at("status"), json::value("live"));
  EXPECT_EQ(sessions[2].at("title"), json::value("Only in memory"));
  // The posted command is not counted as an event.
  EXPECT_EQ(sessions[2].at("event_count"), json::value(0));
  // The listing falls back to the session id where the compact form leaves the title empty.
  EXPECT_EQ(sessions[3].at("title"), json::value("Zeta"));
  EXPECT_EQ(sessions[3].at("status"), json::value("durable"));
  EXPECT_EQ(sessions[3].at("workspace_name"), json::value("b1"));
  EXPECT_EQ(sessions[3].at("session_url"), json::value("/v1/code/sessions/Zeta?book_root=<path>"));

  auto full = body_of(get("/v1/code/sessions?book_root=" + book()));
  EXPECT_EQ(full.at("kind"), json::value("scrivel-session-list"));
  EXPECT_EQ(full.at("durable_store"), json::value(store()));
  EXPECT_TRUE(full.at("durable_store_loaded").as_bool());
  std::vector<std::string> order;
  for (const auto& record : full.at("sessions").as_array())
    order.emplace_back(record.at("session_id").as_string());
  // Not sorted by time: stored sessions come with shorter names first, equal lengths in byte order
  // (`Z` before `t`), and the memory session last. Plain alphabetical order would start with
  // Alphabet.
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta", "t200", "t300", "Alphabet", "m1"}));
  // The full list calls Zeta `missing`, while the listing form above gives the same empty
  // directory the status `durable`.
  EXPECT_EQ(full.at("sessions").at(0).at("resume_state"), json::value("missing"));

  auto archived = body_of(get("/v1/code/sessions?scope=archived&format=listing&book_root=" + book()));
  // The reported store stays the active one even for the archived scope, although the session was
  // crafted under `store(true)`.
  EXPECT_EQ(archived.at("durable_store"), json::value(store()));
  ASSERT_EQ(archived.at("session_count"), json::value(1));
  EXPECT_EQ(archived.at("sessions").at(0).at("title"), json::value("Archived one"));
  EXPECT_TRUE(archived.at("sessions").at(0).at("archived").as_bool());
  // Without a book there is no archive to read, and the live m1 does not count as archived.
  EXPECT_EQ(body_of(get("/v1/code/sessions?scope=archived")).at("session_count"), json::value(0));
  auto memory = body_of(get("/v1/code/sessions"));
  EXPECT_FALSE(memory.at("durable_store_loaded").as_bool());
  EXPECT_EQ(memory.at("sessions").as_array().size(), 1u);

  // Scope names are matched with their case: `Active` is refused, not read as `active`.
  auto scope = get("/v1/code/sessions?scope=Active");
  EXPECT_EQ(status_of(scope), "400");
  EXPECT_EQ(
      raw_body(scope),
      R"({"error":"unsupported Scrivel session scope","scope":"Active","allowed_scopes":["active","archived"]})");
  auto format = get("/v1/code/sessions?format=xml&book_root=" + book());
  EXPECT_EQ(status_of(format), "400");
  EXPECT_EQ(
      raw_body(format),
      R"({"error":"unsupported Scrivel session list format","format":"xml","allowed_formats":["json","listing"]})");
}

TEST_F(ScrivelReadModel, Capabilities) {
  auto first = get("/v1/code/capabilities");
  ASSERT_EQ(status_of(first), "200");
  EXPECT_EQ(raw_body(first).find('\n'), std::string::npos);
  // The payload must be the same byte for byte on each request, so nothing that varies, such as a
  // time, may enter it.
  EXPECT_EQ(raw_body(first), raw_body(get("/v1/code/capabilities")));
  auto keys = jq("/v1/code/capabilities", "-c", "keys_unsorted");
  // Adding or dropping a top-level member changes this count, even where the first and last names
  // checked below stay the same.
  EXPECT_EQ(json::parse(keys).as_array().size(), 43u);
  EXPECT_TRUE(keys.starts_with(R"(["component","provider","protocol","capability_contract_id",)"
                               R"("capability_surface_fingerprint","capability_surface",)"));
  EXPECT_TRUE(keys.ends_with(R"("eval_proof","commit_proof","ordering_rule"])"
                             "\n"));
  auto payload = body_of(first);
  // The fingerprint is sent twice, at the top level and inside the surface, and both must match
  // the constant.
  EXPECT_EQ(payload.at("capability_surface_fingerprint"), json::value(surface_fingerprint));
  EXPECT_EQ(payload.at("capability_surface").at("capability_surface_fingerprint"),
            json::value(surface_fingerprint));
  EXPECT_EQ(payload.at("endpoints"), payload.at("capability_surface").at("advertised_endpoints"));
  EXPECT_EQ(payload.at("capability_surface").at("optional_endpoints"), json::array{});
  stop();
  start_daemon();
  // `first` was taken from the earlier process, so this also rules out anything tied to one run,
  // such as its port or process id.
  EXPECT_EQ(raw_body(get("/v1/code/capabilities")), raw_body(first));
}

}  // namespace
