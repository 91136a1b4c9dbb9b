/*
 * Runs the attach coroutine to completion against projection files written into a temporary book,
 * then inspects the resolution it leaves in the command. The first test covers how status, rollout
 * mode and participant pick an assignment, the second the reasons for an unavailable result, and
 * the third where the scope is read from and how the command's other members survive. The tests go
 * through the fixture's helpers, so they cover file lookup and parsing as well as the choice
 * itself.
 */
#include "scrivel/packages/capability_attach.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// GoogleTest builds a new fixture for each test, so projections written by one test are not there
// for the next.
class ScrivelCapability : public ::testing::Test {
 protected:
  testsupport::TempDir book;

  void write_projection(const std::string& scope, const std::string& text) {
    auto dir = book.path() + "/.ostrane/products/rivulon/capabilities";
    block_on(trelmont::fsx::make_directory(dir, true, true));
    block_on(trelmont::fsx::write_to_file(dir + "/" + scope + ".json", text, 0644));
  }
  // The session id is fixed to "s1", which is therefore the participant whenever a command names
  // none.
  json::object attach(const std::string& command) {
    return block_on(runtime_turn_attach_active_capability(book.path(), "s1", obj(command)));
  }
  json::object resolution(const std::string& command) {
    return attach(command).at("active_capability").as_object();
  }
};

// The stored scope is "sc" whatever file name the text is later written under. extra is spliced in
// after the last member, so it has to start with a comma.
std::string projection(std::string_view status, std::string_view mode, std::string_view extra = "") {
  return R"({"contract_version":"rivulon.capability_loop.v1","scope_id":"sc","status":")" +
         std::string(status) + R"(","rollout_mode":")" + std::string(mode) +
         R"(","old_capability":{"record_id":"old"},"new_capability":{"record_id":"new"},)"
         R"("activation_id":"act1")" +
         std::string(extra) + "}";
}

TEST_F(ScrivelCapability, AssignmentByStatusAndRollout) {
  struct Row {
    std::string projection;
    std::string command;
    std::string assignment;
    std::string selected;
    bool shadow;
  };
  // The number 1 checks that non-string entries are skipped, and "s1x" that a longer id does not
  // match session "s1".
  const std::string listed = R"(,"challenger_participant_ids":[1,"p1","s1x"])";
  // The rows cover, in order: a listed participant, an unlisted session, a listed session with the
  // scope in the payload, shadow, promoted overriding the shadow mode, and rolled back overriding
  // the canary list.
  for (const auto& row : std::vector<Row>{
           {projection("active", "canary", listed),
            R"({"capability_scope_id":"sc","capability_participant_id":"p1"})", "challenger", "new", false},
           {projection("active", "canary", listed), R"({"capability_scope_id":"sc"})", "baseline", "old",
            false},
           {projection("active", "canary", R"(,"challenger_participant_ids":["s1"])"),
            R"({"payload":{"capability_scope_id":"sc"}})", "challenger", "new", false},
           {projection("active", "shadow"), R"({"capability_scope_id":"sc"})", "baseline", "old", true},
           {projection("promoted", "shadow"), R"({"capability_scope_id":"sc"})", "challenger", "new", false},
           {projection("rolled_back", "canary", listed),
            R"({"capability_scope_id":"sc","capability_participant_id":"p1"})", "baseline", "old", false},
       }) {
    // Every row rewrites the same file, so a resolution remembered from an earlier row would show
    // up as a wrong assignment.
    write_projection("sc", row.projection);
    auto got = resolution(row.command);
    EXPECT_EQ(got.at("assignment"), json::value(row.assignment)) << row.projection << row.command;
    EXPECT_EQ(got.at("selected_capability").at("record_id"), json::value(row.selected));
    EXPECT_EQ(got.at("shadow_capability").is_null(), !row.shadow);
    EXPECT_EQ(got.at("projection_path"), json::value(".ostrane/products/rivulon/capabilities/sc.json"));
    EXPECT_EQ(got.at("activation_id"), json::value("act1"));
    // The projections have no experiment member; the resolution carries an empty object in its
    // place, not null.
    EXPECT_EQ(got.at("experiment"), json::value(json::object{}));
  }
  // Compares order as well as names, so moving an assignment in capability_resolve breaks this
  // check. The file read here is the rolled back one left by the last row.
  std::vector<std::string> keys;
  for (const auto& member : resolution(R"({"capability_scope_id":"sc"})")) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "scope_id", "participant_id", "assignment",
                                            "selected_capability", "shadow_capability", "activation_id",
                                            "experiment", "status", "rollout_mode", "projection_path"}));
}

TEST_F(ScrivelCapability, UnavailableReasons) {
  write_projection("sc", projection("active", "canary"));
  // Three ways to fail after the file is found: this text does not parse, the array below parses
  // but has no contract members, and "SC" holds a projection whose stored scope is "sc".
  write_projection("bad", "{nope");
  write_projection("arr", "[]");
  write_projection("SC", projection("active", "canary"));
  // Only the status is outside the accepted set, since both capabilities have a record id.
  write_projection("ret",
                   R"({"contract_version":"rivulon.capability_loop.v1","scope_id":"ret","status":"retired",)"
                   R"("old_capability":{"record_id":"o"},"new_capability":{"record_id":"n"}})");
  // Here the status is fine but new_capability has no record_id.
  write_projection("norec", R"({"contract_version":"rivulon.capability_loop.v1","scope_id":"norec",)"
                            R"("status":"active","old_capability":{"record_id":"o"},"new_capability":{}})");
  struct Row {
    std::string scope;
    std::string reason;
  };
  // The doubled backslashes shrink twice: the C++ literal yields two, and JSON parsing leaves the
  // single one that the scope check sees. The row of spaces is not an empty scope, so it is
  // refused as unsafe instead of leaving the command unchanged.
  for (const auto& row : std::vector<Row>{
           {"a/b", "unsafe capability scope identifier"},
           {"a\\\\b", "unsafe capability scope identifier"},
           {"..sc", "unsafe capability scope identifier"},
           {"   ", "unsafe capability scope identifier"},
           {"missing", "Rivulon activation projection is missing"},
           {"bad", "Rivulon activation projection is invalid JSON"},
           {"arr", "Rivulon activation projection failed contract validation"},
           {"SC", "Rivulon activation projection failed contract validation"},
           {"ret", "Rivulon activation projection failed contract validation"},
           {"norec", "Rivulon activation projection failed contract validation"},
       }) {
    auto got = resolution(R"({"capability_scope_id":")" + row.scope + R"("})");
    EXPECT_EQ(got.at("reason"), json::value(row.reason)) << row.scope;
    EXPECT_EQ(got.at("assignment"), json::value("unavailable"));
    EXPECT_EQ(got.at("participant_id"), json::value("s1"));
  }
}

TEST_F(ScrivelCapability, ScopeAbsentTopLevelWinsAndReplacement) {
  EXPECT_EQ(attach(R"({"command":"prompt"})"), obj(R"({"command":"prompt"})"));
  // The first quoted "sc" in the text is the scope_id value, and its four characters, quotes
  // included, are swapped for "top" so the stored scope matches the file name.
  write_projection("top", projection("promoted", "canary")
                              .replace(projection("promoted", "canary").find("\"sc\""), 4, "\"top\""));
  // No projection for "sc" exists in this test, so using the payload's scope would give an
  // unavailable result. The old active_capability value 1 must be replaced at its own position,
  // which the key order below confirms.
  auto got = attach(
      R"({"active_capability":1,"capability_scope_id":"top","payload":{"capability_scope_id":"sc"},"z":2})");
  std::vector<std::string> keys;
  for (const auto& member : got) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active_capability", "capability_scope_id", "payload", "z"}));
  EXPECT_EQ(got.at("active_capability").at("scope_id"), json::value("top"));
  EXPECT_EQ(got.at("active_capability").at("assignment"), json::value("challenger"));
}

}  // namespace
