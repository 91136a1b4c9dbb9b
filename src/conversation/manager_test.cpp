/*
 * Runs the conversation store against real files in a temporary home and checks what is on disk,
 * in the log and in memory after each call. A fixture ties one store to a stepping clock, a
 * counting id source and a log file, and turns the asynchronous calls into blocking ones, so
 * times, ids and warnings can be compared exactly. The memory of past saves belongs to the process
 * and not to one store: a second store opened on the same home may copy a saved conversation
 * instead of decoding its file. Tests that need a real decode therefore write the file themselves
 * between the save and the load. The store's own cache is passed by opening another store.
 */
#include "conversation/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/provider_env.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using conversation::Conversation;
using conversation::Manager;
using platform::Task;
using trelmont::uuid::Uuid;

namespace {

// Serves both as a conversation id and as an event id. Its text is lower case, so it appears
// unchanged in file names and in the expected JSON.
const Uuid kId = trelmont::uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");

// Keeps only the "msg" of each record, in log order. Comparing the whole vector thus also checks
// that no further record was logged.
std::vector<std::string> messages_of(const support::LogFile& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) out.push_back(std::string(r.at("msg").as_string()));
  return out;
}

// Member order matters. The log's path comes from `home`, so `home` is built first; `manager` is
// last, so it is destroyed before the clock it points to. Tests declare their Store before the
// conversations they take from it, which keeps the clock alive for those too.
struct Store {
  testsupport::TempDir home;
  support::LogFile log{home.file("store.log")};
  // Each read gives the current time and then moves it on by 7 ms: ...900000, ...900007,
  // ...900014. An extra clock read anywhere in the store would shift the times expected below.
  trelmont::clock::ManualClock clock{1735632900000, 7};
  std::shared_ptr<Manager> manager;

  Store() {
    manager = platform::block_on(
        Manager::open(std::make_shared<trelmont::uuid::CounterSource>(1), &clock, home.path(), log.logger()));
  }
  std::string root() const { return conversation::conversation_root(home.path()); }
  std::string file(const Uuid& id) const { return conversation::conversation_file(home.path(), id); }
  std::shared_ptr<Conversation> load(const Uuid& id) { return platform::block_on(manager->load(id)); }
  void save(const Conversation& c) { platform::block_on(manager->save(c)); }
  std::vector<Uuid> list() { return platform::block_on(manager->list()); }
};

// A stored file with the given body members after "name" and "id".
std::string stored(const Uuid& id, const std::string& tail) {
  // `tail` is pasted in as it is, so it must begin with a comma unless it is empty. The result is
  // on one line, unlike the store's own 2-space layout, so a load of it also shows that layout
  // does not matter.
  return "{\"name\":\"n\",\"id\":\"" + id.to_string() + "\"" + tail + "}";
}
// The required members besides "name" and "id". "description" is left out because it is optional;
// dropping "web_search" as well makes the file undecodable.
const std::string kRest = R"(,"events":[],"created_at":1,"updated_at":2,"cwd":"/w","web_search":false)";

TEST(ConversationStore, PathsFollowTheSuiteLayout) {
  EXPECT_EQ(conversation::conversation_root("/home/u"), "/home/u/.ostrane/products/tarnwick/conversations");
  // The suite root is not always the home itself: for "/s/books/b1" the last two parts are dropped
  // and the store sits under "/s", while "/home/u" above is used whole.
  EXPECT_EQ(conversation::conversation_root("/s/books/b1"), "/s/.ostrane/products/tarnwick/conversations");
  EXPECT_EQ(conversation::conversation_file("/home/u", kId),
            "/home/u/.ostrane/products/tarnwick/conversations/0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3.json");
  // Ids given as text become paths only as UUIDs.
  EXPECT_EQ(conversation::parse_conversation_id("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"), kId);
  // A path that climbs out, an empty text, and a valid UUID with something after it. The last one
  // shows that the whole text must match, not just its start.
  for (const char* bad : {"../../etc/passwd", "", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3/x"}) {
    try {
      conversation::parse_conversation_id(bad);
      // Reached only when the parse accepted the bad text.
      ADD_FAILURE() << bad;
    } catch (const conversation::InvalidConversationId& e) {
      EXPECT_EQ(e.text(), "Failure(Invalid conversation id '" + std::string(bad) + "': expected a UUID)");
    }
  }
}

TEST(ConversationStore, OpenCreatesTheDirectoryAndNewConversationsAreNotSaved) {
  Store s;
  struct stat st{};
  // Nothing has been saved yet, so the folder and its missing parents can only come from `open`.
  ASSERT_EQ(::stat(s.root().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto c = s.manager->new_conversation("Chat", std::nullopt, "/work", true);
  // The id takes two draws from the counter that starts at 1: the 1 ends up in the upper half,
  // beside the version digit (4001), and the 2 in the lower half, beside the variant (8000).
  EXPECT_EQ(c->id.to_string(), "00000000-0000-4001-8000-000000000002");
  EXPECT_EQ(c->created_at, 1735632900000);
  EXPECT_EQ(c->updated_at, 1735632900007);
  EXPECT_EQ(s.load(c->id), nullptr);  // no file before the first save
  c->add_event(event::Event(kId, 5, event::UserMessage{"hi"}));
  // Third clock read: 1735632900000 + 2 * 7. The event's own time, 5, plays no part in updated_at.
  EXPECT_EQ(c->updated_at, 1735632900014);
  EXPECT_EQ(c->events().size(), 1u);
}

TEST(ConversationStore, FileIsWrittenByteForByte) {
  Store s;
  auto c = s.manager->new_conversation("Chat / one", std::nullopt, "/work/dir", false);
  s.save(*c);
  auto path = s.file(c->id);
  EXPECT_EQ(testsupport::read_file(path),
            "{\n"
            "  \"name\": \"Chat / one\",\n"
            "  \"id\": \"00000000-0000-4001-8000-000000000002\",\n"
            "  \"events\": [],\n"
            "  \"created_at\": 1735632900000,\n"
            "  \"updated_at\": 1735632900007,\n"
            "  \"cwd\": \"/work/dir\",\n"
            "  \"web_search\": false\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new file gets 0644 less the process umask: 022 leaves 0644, 077 leaves 0600. The test
  // computes this instead of assuming a umask.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. It
        // belongs to the whole process: a file made by another thread between the two calls would
        // get wider permissions.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // Assigning a member directly reads no clock. Only the two added events move updated_at, from
  // ...900007 to ...900021, and the save itself leaves it alone.
  c->description = "about \"x\"";
  c->add_event(event::Event(kId, 42, event::SystemPromptSet{"sys"}));
  // An empty result stays "[]" on its line even when nested, and the tool's name is written twice:
  // inside "tool_call" and beside it.
  c->add_event(event::Event(kId, 43,
                            event::PostToolCall{ai::tool_call("c1", "ls", "{}"),
                                                event::ToolOutcome::result(json::array{}), "out"}));
  s.save(*c);
  EXPECT_EQ(testsupport::read_file(path),
            "{\n"
            "  \"name\": \"Chat / one\",\n"
            "  \"id\": \"00000000-0000-4001-8000-000000000002\",\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\n"
            "      \"created\": 42,\n"
            "      \"desc\": {\n"
            "        \"msg\": \"SystemPromptSet\",\n"
            "        \"prompt\": \"sys\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\",\n"
            "      \"created\": 43,\n"
            "      \"desc\": {\n"
            "        \"msg\": \"PostToolCall\",\n"
            "        \"tool_call\": {\n"
            "          \"id\": \"c1\",\n"
            "          \"function\": {\n"
            "            \"name\": \"ls\",\n"
            "            \"arguments\": \"{}\"\n"
            "          },\n"
            "          \"type\": \"function\"\n"
            "        },\n"
            "        \"name\": \"ls\",\n"
            "        \"result\": [],\n"
            "        \"text\": \"out\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"created_at\": 1735632900000,\n"
            "  \"updated_at\": 1735632900021,\n"
            "  \"description\": \"about \\\"x\\\"\",\n"
            "  \"cwd\": \"/work/dir\",\n"
            "  \"web_search\": false\n"
            "}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.root()), {}), 1);
}

TEST(ConversationStore, EveryEventKindSurvivesASaveAndALoadByAnotherStore) {
  Store s;
  auto c = s.manager->new_conversation("All kinds", "d", "/w", true);
  std::uint64_t n = 0;
  // Numbers the events from 1, giving each its own id {9, n} and the creation time n. An event
  // lost, doubled or moved by the round trip would then show in the comparison.
  auto add = [&](event::EventDesc d) {
    ++n;
    c->add_event(event::Event(Uuid{9, n}, static_cast<std::int64_t>(n), std::move(d)));
  };
  add(event::ModelLoaded{"m"});
  add(event::PreConversation{});
  add(event::SystemPromptSet{"p"});
  add(event::SystemPromptSet{});
  add(event::MessageQueued{kId});
  add(event::MessageUnqueued{kId});
  // The schema holds both 1 and 2.5, so whole and fractional numbers have to survive the round
  // trip.
  add(event::ToolAdded{
      tool::tool_desc("Reads", "read_file", json::parse(R"({"type":"object","b":[1,2.5]})"))});
  add(event::UserMessage{"caf\xC3\xA9 / \"q\"\n"});
  add(event::TokenCounted{12});
  add(event::Pruned{Uuid{9, 1}});
  add(event::ContextPruned{12, 10});
  add(event::AssistantMessageDelta{"x"});
  add(event::AssistantMessage{
      ai::usage(3, 4, std::nullopt, 2), {ai::tool_call("c", "read_file", "{\"a\":1}")}, ""});
  add(event::PreToolCall{ai::tool_call("c", "read_file", "{\"a\":1}")});
  add(event::PostToolCall{ai::tool_call("c", "read_file", "{\"a\":1}"),
                          event::ToolOutcome::error(json::parse(R"(["ToolFailure","no"])")), "no"});
  // A large tool output, written in pieces, escapes as the whole-value writer does.
  std::string output;
  while (output.size() < std::size_t{300} * 1024) output += "y\n\"caf\xC3\xA9\"\\\t";
  // The repeated piece is 11 bytes long, so 27928 of them make 307208 bytes. As 11 shares no
  // factor with a power of two, cuts at such sizes fall at changing places in the piece, including
  // inside the two-byte letter and beside escapes. The text argument is already JSON, so it is
  // escaped a second time in the file.
  add(event::PostToolCall{ai::tool_call("d", "execute_command", "{}"),
                          event::ToolOutcome::result(json::object{{"stdout", output}}),
                          json::write(json::value(output))});
  add(event::Cancelled{});
  add(event::Failed{json::parse(R"({"e":null})")});
  add(event::PostConversation{});
  s.save(*c);
  // `c` still holds the streamed piece, so to_json must leave it out just as the save does. The
  // comparison sits in EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
  EXPECT_TRUE(testsupport::read_file(s.file(c->id)) == json::write_pretty(c->to_json()));
  // Every kind but the streamed piece of an answer, whose text the AssistantMessage holds whole.
  EXPECT_EQ(testsupport::read_file(s.file(c->id)).find("AssistantMessageDelta"), std::string::npos);
  // Works on a copy: `c` keeps its streamed piece, and the copy becomes what a decoded file should
  // hold, one event fewer.
  Conversation kept = *c;
  kept.event_list.erase_if([](const event::Event& e) { return !Conversation::kept(e); });
  EXPECT_EQ(kept.events().size(), c->events().size() - 1);
  // The same bytes written again by another hand: the load decodes the file rather than taking the saved
  // copy.
  testsupport::write_file(s.file(c->id), testsupport::read_file(s.file(c->id)));
  // A new store starts with an empty cache, so its load has to go past the object that `s` handed
  // out. The null clock selects the system clock.
  auto other = platform::block_on(Manager::open(std::make_shared<trelmont::uuid::CounterSource>(50), nullptr,
                                                s.home.path(), internal::pino::Logger()));
  auto back = platform::block_on(other->load(c->id));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->events(), kept.events());
  EXPECT_EQ(back->name, c->name);
  EXPECT_EQ(back->description, c->description);
  EXPECT_EQ(back->created_at, c->created_at);
  EXPECT_EQ(back->updated_at, c->updated_at);
  EXPECT_TRUE(back->web_search);
  // Writing it again gives the same bytes.
  auto bytes = testsupport::read_file(s.file(c->id));
  // These events were decoded, not taken from the earlier save, so equal bytes show that decoding
  // loses nothing the writer needs. A save that touched updated_at would fail here.
  platform::block_on(other->save(*back));
  EXPECT_EQ(testsupport::read_file(s.file(c->id)), bytes);
}

// A save writes the events the last save of the file wrote from that file's bytes and serialises only the
// others: whatever happened to the conversation in between (events added, an older one replaced by an edit,
// removed or put in front, members changed, a large output written in pieces, another store's load and
// save) or to the file (written over by someone else, removed), the file is byte for byte the whole
// conversation serialised anew.
TEST(ConversationStore, SavesFromKeptTextsAreTheWholeConversationSerialisedAnew) {
  Store s;
  auto c = s.manager->new_conversation("Long", std::nullopt, "/w", false);
  std::uint64_t n = 0;
  auto make = [&n](event::EventDesc d) {
    ++n;
    return event::Event(Uuid{9, n}, static_cast<std::int64_t>(n), std::move(d));
  };
  // More than one closed chunk of texts, and a large output in the middle.
  auto exchange = [&](std::uint64_t k) {
    // Five events a call, of which the streamed piece is not written. List positions and positions
    // in the file therefore drift apart by one with each exchange.
    c->add_event(make(event::PreConversation{}));
    c->add_event(
        make(event::UserMessage{"message " + std::to_string(k) + " with \"quotes\" and caf\xC3\xA9"}));
    c->add_event(make(event::AssistantMessageDelta{"Fixed "}));
    c->add_event(make(event::AssistantMessage{ai::usage(3, 4, std::nullopt, 2), {}, "Fixed reply."}));
    c->add_event(make(event::PostConversation{}));
  };
  // 600 exchanges give indices 0 to 2999, the large output takes 3000, and the next 600 exchanges
  // bring the list to 6001 events. The steps below rely on these positions.
  for (std::uint64_t k = 0; k < 600; ++k) exchange(k);
  c->add_event(make(event::PostToolCall{ai::tool_call("d", "execute_command", "{}"),
                                        event::ToolOutcome::result(json::object{{"stdout", "o"}}),
                                        std::string(std::size_t{100} * 1024, 'z')}));
  for (std::uint64_t k = 600; k < 1200; ++k) exchange(k);
  const auto path = s.file(c->id);
  // The expected text is built from the conversation alone, without any kept text, so a stale or
  // misplaced one shows as a difference. Sizes are compared first because they make a short,
  // readable failure message.
  auto saved_as_anew = [&](const Conversation& conversation, const std::string& step) {
    const std::string expected = json::write_pretty(conversation.to_json());
    const std::string text = testsupport::read_file(path);
    EXPECT_EQ(text.size(), expected.size()) << step;
    EXPECT_TRUE(text == expected) << step;
  };
  s.save(*c);
  saved_as_anew(*c, "first save");
  struct Step {
    const char* what;
    std::function<void(Conversation&)> change;
  };
  // The steps run in this order on one conversation, with a save after each, so each starts from
  // the list and the file the previous one left. Moving a step can change which event an index
  // below refers to.
  const Step steps[] = {
      {"unchanged", [](Conversation&) {}},
      {"events added", [&](Conversation&) { exchange(1200); }},
      {"an early event edited",
       [&](Conversation& x) { x.event_list[6] = event::Event(Uuid{9, 7}, 7, event::UserMessage{"edited"}); }},
      {"a late event edited",
       [&](Conversation& x) {
         // The list ends with exchange 1200, so the third event from the end is its streamed
         // piece, which the file leaves out. Replacing it with a user message makes an event
         // appear in the file where none was written before, and a 70000-byte one.
         x.event_list[x.event_list.size() - 3] = make(event::UserMessage{std::string(70000, 'u')});
       }},
      {"an event made anew as it was",
       [&](Conversation& x) {
         const auto& e = x.event_list[100];
         // Equal content in a new event object: its text may not be found by object identity, yet
         // the bytes must come out the same. The new event is complete before the assignment
         // replaces the one `e` refers to.
         x.event_list[100] = event::Event(e.id(), e.created(), e.desc());
       }},
      {"an event removed", [&](Conversation& x) { x.event_list.erase(x.event_list.begin() + 2000); }},
      {"an event put in front",
       [&](Conversation& x) {
         x.event_list.insert(x.event_list.begin(), make(event::UserMessage{"first"}));
       }},
      {"members changed",
       [&](Conversation& x) {
         // The name is written before the events, the description and web_search after them.
         // Reusing event texts must not carry over the old text around them.
         x.name = "Renamed";
         x.description = "d";
         x.web_search = true;
       }},
      {"the large output removed",
       [&](Conversation& x) {
         // Matches only the one large output, since the exchanges contain no PostToolCall.
         x.event_list.erase_if(
             [](const event::Event& e) { return e.kind() == event::EventDesc::Kind::PostToolCall; });
       }},
      {"the file written over by someone else",
       [&](Conversation&) {
         // Blanks of exactly the old length: the size alone would not reveal the change, and the
         // save must still put back the full text.
         testsupport::write_file(path, std::string(testsupport::read_file(path).size(), ' '));
       }},
      {"events added after that", [&](Conversation&) { exchange(1200); }},
      {"the file removed", [&](Conversation&) { std::filesystem::remove(path); }},
      {"all events removed", [&](Conversation& x) { x.event_list.clear(); }},
      {"events added again", [&](Conversation&) { exchange(1201); }},
  };
  for (const auto& step : steps) {
    step.change(*c);
    s.save(*c);
    saved_as_anew(*c, step.what);
  }
  // The next turn's store takes the saved conversation, adds to it and saves.
  for (std::uint64_t k = 1202; k < 1900; ++k) exchange(k);
  // Saved again after 698 more exchanges, so the next store meets a long history rather than the
  // few events left by the last steps.
  s.save(*c);
  auto other = platform::block_on(Manager::open(std::make_shared<trelmont::uuid::CounterSource>(50), nullptr,
                                                s.home.path(), internal::pino::Logger()));
  auto next = platform::block_on(other->load(c->id));
  ASSERT_NE(next, nullptr);
  // `next` now has one event more than `c`. Its save has to join texts kept from the first store's
  // save with one that is new, and `make` goes on counting so the id stays unique.
  next->add_event(make(event::UserMessage{"next turn"}));
  platform::block_on(other->save(*next));
  saved_as_anew(*next, "the next store's save");
}

// Another store's load of a file this process saved takes the saved conversation while the file is as the
// save left it, and reads the file once anything else has changed it.
TEST(ConversationStore, ALoadAfterASaveFollowsTheFileAsItIsNow) {
  Store s;
  auto c = s.manager->new_conversation("Saved", std::nullopt, "/w", false);
  c->add_event(event::Event(Uuid{9, 1}, 1, event::UserMessage{"first"}));
  s.save(*c);
  // Opens a new store at each call. A shared one would answer from its cache and hide the changes
  // made to the file below.
  auto other = [&] {
    return platform::block_on(Manager::open(std::make_shared<trelmont::uuid::CounterSource>(50), nullptr,
                                            s.home.path(), internal::pino::Logger()));
  };
  auto back = platform::block_on(other()->load(c->id));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->events(), c->events());
  EXPECT_EQ(back->name, "Saved");
  // A loaded conversation carries the epoch clock, not the clock of the store that saved it. The
  // copy taken from memory must match a decoded one in this.
  EXPECT_EQ(back->clock, &trelmont::clock::epoch);
  // Changed by someone else: the load reads what the file says now.
  testsupport::write_file(s.file(c->id), stored(c->id, kRest));
  back = platform::block_on(other()->load(c->id));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name, "n");
  EXPECT_TRUE(back->events().empty());
  // Removed: none, as for any missing file.
  std::filesystem::remove(s.file(c->id));
  EXPECT_EQ(platform::block_on(other()->load(c->id)), nullptr);
}

TEST(ConversationStore, LoadReadsMembersInAnyOrderAndTheNextSaveWritesTheCanonicalForm) {
  Store s;
  // Covers what a load tolerates: "updated_at" as the string "20", an unknown member and a null
  // description. The next save writes the number 20 and drops the other two.
  testsupport::write_file(s.file(kId), R"({"web_search":true,"cwd":"/c","extra":[1],"updated_at":"20",)"
                                       R"("created_at":10,"events":[],"description":null,"name":"N","id":")" +
                                           kId.to_string() + "\"}");
  auto c = s.load(kId);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "N");
  EXPECT_EQ(c->description, std::nullopt);
  EXPECT_EQ(c->updated_at, 20);
  EXPECT_EQ(c->clock, &trelmont::clock::epoch);
  s.save(*c);
  EXPECT_EQ(testsupport::read_file(s.file(kId)),
            "{\n  \"name\": \"N\",\n  \"id\": \"" + kId.to_string() +
                "\",\n  \"events\": [],\n  \"created_at\": 10,\n  \"updated_at\": 20,\n  \"cwd\": \"/c\",\n"
                "  \"web_search\": true\n}");
}

TEST(ConversationStore, UndecodableFilesGiveNoneWithAWarningNamingTheFile) {
  // Pairs a file's text with the exact failure logged. Decode failures name the place as a path,
  // empty for the top-level value; the cut-off text fails earlier, in the parser, and has none.
  // The event in the fourth case also lacks "created", yet the unknown "msg" is what gets
  // reported.
  const std::pair<std::string, std::string> cases[] = {
      {stored(kId, R"(,"events":[],"created_at":1,"updated_at":2,"cwd":"/w")"),
       "JsonDecodeError((/web_search, Missing field))"},
      {stored(kId, R"(,"events":[],"created_at":1,"updated_at":2,"cwd":"/w","web_search":1)"),
       "JsonDecodeError((/web_search, Bool::from_json: expected boolean))"},
      {stored(kId, R"(,"description":5)" + kRest),
       "JsonDecodeError((/description, String::from_json: expected string))"},
      {stored(kId, R"(,"events":[{"id":")" + kId.to_string() +
                       R"(","desc":{"msg":"Nope"}}],"created_at":1,)"
                       R"("updated_at":2,"cwd":"/w","web_search":false)"),
       "JsonDecodeError((/events/0/desc, Unknown 'msg' value in EventDesc: Nope))"},
      {"[]", "JsonDecodeError((, Expected object for Conversation))"},
      {"{\"name\":", "Unexpected end of input"},
  };
  for (const auto& [text, error] : cases) {
    // A store per case, so the log holds just this case's warning and no mark or cache entry is
    // left from the previous one.
    Store s;
    testsupport::write_file(s.file(kId), text);
    EXPECT_EQ(s.load(kId), nullptr) << text;
    EXPECT_EQ(messages_of(s.log),
              std::vector<std::string>{"Failed to load conversation from '" + s.file(kId) + "': " + error});
    // A failed load must not be cached, otherwise a repaired file would never be looked at again.
    EXPECT_EQ(s.manager->cached(), 0u);
  }
}

TEST(ConversationStore, AnUndecodableFileIsNeverOverwritten) {
  Store s;
  // Well-formed JSON that lacks "updated_at", "cwd" and "web_search", so it parses but does not
  // decode.
  const std::string broken = stored(kId, R"(,"events":[],"created_at":1)");
  testsupport::write_file(s.file(kId), broken);
  // This load is needed: it marks the id as unreadable, and the save below refuses because of that
  // mark.
  EXPECT_EQ(s.load(kId), nullptr);
  Conversation c;
  c.id = kId;
  c.name = "replacement";
  try {
    s.save(c);
    ADD_FAILURE() << "the broken file was overwritten";
  } catch (const conversation::ConversationFileUnreadable& e) {
    EXPECT_EQ(e.text(), "Failure(Conversation file '" + s.file(kId) +
                            "' could not be read; it is kept as it is and not overwritten)");
  }
  EXPECT_EQ(testsupport::read_file(s.file(kId)), broken);
  // Once the file is repaired and loads, saving works again.
  testsupport::write_file(s.file(kId), stored(kId, kRest));
  // The successful load lifts the mark. It also caches the conversation named "n", but the save
  // writes the object it is given and does not consult the cache.
  ASSERT_NE(s.load(kId), nullptr);
  s.save(c);
  EXPECT_NE(testsupport::read_file(s.file(kId)).find("replacement"), std::string::npos);
}

TEST(ConversationStore, AFileThatCannotBeReadGivesNoneWithAWarning) {
  Store s;
  std::filesystem::create_directory(s.file(kId));  // a directory cannot be read as a file
  EXPECT_EQ(s.load(kId), nullptr);
  auto messages = messages_of(s.log);
  ASSERT_EQ(messages.size(), 1u);
  // Finding the text at position 0 means the message starts with it. The reason that follows is
  // left open.
  EXPECT_EQ(messages[0].rfind("Failed to load conversation from '" + s.file(kId) + "': ", 0), 0u)
      << messages[0];
}

TEST(ConversationStore, MissingFileWarnsEveryTime) {
  Store s;
  EXPECT_EQ(s.load(kId), nullptr);
  // The second load warns again because a miss is not remembered.
  EXPECT_EQ(s.load(kId), nullptr);
  auto warning =
      "Conversation with id '" + kId.to_string() + "' does not exist at path '" + s.file(kId) + "'";
  EXPECT_EQ(messages_of(s.log), (std::vector<std::string>{warning, warning}));
}

TEST(ConversationStore, ListKeepsOnlyRegularUuidFilesInNameOrder) {
  Store s;
  // Written first but last by name, so a list in creation order would fail.
  auto a = trelmont::uuid::parse("ffffffff-0000-4000-8000-000000000000");
  auto b = trelmont::uuid::parse("00000000-1111-4111-8111-111111111111");
  auto upper = "ABCDEF01-2345-4678-89AB-CDEF01234567";
  testsupport::write_file(s.file(a), stored(a, kRest));
  // Listed although it cannot be decoded, since listing opens no file.
  testsupport::write_file(s.file(b), "broken");
  testsupport::write_file(s.root() + "/" + upper + ".json", "{}");
  testsupport::write_file(s.root() + "/notes.json", "{}");
  testsupport::write_file(s.root() + "/.json", "{}");
  testsupport::write_file(s.file(kId) + ".bak", "{}");
  // Both entries have a valid name and are passed over for their kind alone, even though the link
  // leads to a good conversation file.
  std::filesystem::create_directory(s.root() + "/11111111-2222-4333-8444-555555555555.json");
  std::filesystem::create_symlink(s.file(a), s.root() + "/22222222-2222-4333-8444-555555555555.json");
  auto ids = s.list();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], b);
  EXPECT_EQ(ids[1].to_string(), "abcdef01-2345-4678-89ab-cdef01234567");
  EXPECT_EQ(ids[2], a);
  EXPECT_EQ(s.manager->cached(), 0u);
  // The upper-case file is listed but looked for under its lower-case name.
  EXPECT_EQ(s.load(ids[1]), nullptr);
  // None for another reason than the line above: this file is found, but its text does not decode.
  EXPECT_EQ(s.load(b), nullptr);
}

TEST(ConversationStore, LoadsShareOneObjectAndTheCacheEvictsTheLeastRecentlyUsed) {
  Store s;
  std::vector<Uuid> ids;
  // One conversation more than the cache holds. Saving does not fill the cache, so the order of
  // use is set by the loads below alone.
  for (int i = 0; i < 101; ++i) {
    auto c = s.manager->new_conversation("c" + std::to_string(i), std::nullopt, "/w", false);
    s.save(*c);
    ids.push_back(c->id);
  }
  auto first = s.load(ids[0]);
  auto again = s.load(ids[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  first->add_event(event::Event(kId, 1, event::UserMessage{"seen by both"}));
  EXPECT_EQ(again->events().size(), 1u);
  // With ids[0] already loaded, ids[1] to ids[99] fill the cache to exactly 100 and nothing is
  // evicted yet.
  for (int i = 1; i < 100; ++i) ASSERT_NE(s.load(ids[i]), nullptr);
  EXPECT_EQ(s.manager->cached(), 100u);
  auto second = s.load(ids[1]);  // ids[1] is now more recent than ids[2]
  // The 101st evicts the least recently used: ids[2] (ids[0] was loaded, then ids[1] again).
  s.load(ids[0]);
  ASSERT_NE(s.load(ids[100]), nullptr);
  EXPECT_EQ(s.manager->cached(), 100u);
  // Pointer equality proves these two stayed cached, as a reload would have made new objects. The
  // check on `first` also covers its added event, which was never saved.
  EXPECT_EQ(s.load(ids[1]), second);
  EXPECT_EQ(s.load(ids[0]), first);
  // The evicted one is read from its file again: a new object.
  std::filesystem::remove(s.file(ids[2]));
  // With the file gone, a cached entry would still give an object, so none shows that ids[2] was
  // the one evicted.
  EXPECT_EQ(s.load(ids[2]), nullptr);
}

}  // namespace
