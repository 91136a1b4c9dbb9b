/*
 * Checks the helpers behind the package-result endpoint by passing them parsed bodies, with no
 * daemon or request involved. Results are mostly compared as serialized JSON, so the order of the
 * missing names and of the event's members is fixed along with their values.
 */
#include "scrivel/packages/result.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// A field with a wrong value is reported as missing, just like an absent one: session "s2" against
// the expected "s1" and the event "package_bilt" are both listed. An empty "event" falls through
// to "kind", and a command id inside "command_packet" is accepted in place of a top-level one.
TEST(PackageResult, Validation) {
  struct Case {
    const char* body;
    const char* missing;
  };
  for (
      auto c : {
          Case{"{}", R"(["protocol","session_id","command_id","event","path"])"},
          Case{"[]", R"(["protocol","session_id","command_id","event","path"])"},
          Case{
              R"({"protocol":"scrivel.v1","session_id":"s1","command_id":"c","event":"","kind":"package_verified","path":"p"})",
              "[]"},
          Case{
              R"({"protocol":"scrivel.v1","session_id":"s1","command_packet":{"command_id":"c"},"event":"package_built","artifact_path":"p"})",
              "[]"},
          Case{
              R"({"protocol":"scrivel.v1","session_id":"s2","command_id":"c","event":"package_bilt","path":"p"})",
              R"(["session_id","event"])"},
      })
    EXPECT_EQ(json::write(validate_package_result_body("s1", json::parse(c.body)).at("missing")), c.missing)
        << c.body;
  // The message quotes the names in the same order as the "missing" array.
  EXPECT_EQ(validate_package_result_body("s1", json::object()).at("message"),
            json::value(R"(Scrivel package result is missing required fields: "protocol", "session_id", )"
                        R"("command_id", "event", "path")"));
}

TEST(PackageResult, EventRecord) {
  auto body =
      json::parse(R"({"kind":"package_verified","artifact_path":"dist/p.tgz","package_index":{"n":1}})");
  // The slash of session id "a/b" stays as it is in the event id, and the time 42 ends the id and
  // is also "created_at".
  auto event = package_result_event_record("a/b", "c1", body, 42);
  EXPECT_EQ(
      json::write(event),
      R"({"id":"tarnwick-a/b-c1-package_verified-42","protocol":"scrivel.v1","session_id":"a/b",)"
      R"("command_id":"c1","lane":"artifact","kind":"runtime.package_verified","event":"package_verified",)"
      R"("title":"Scrivel package verified","status":"verified",)"
      R"("detail":"Tarnwick recorded package result at dist/p.tgz","path":"dist/p.tgz",)"
      R"("package_result":{"event":"package_verified","status":"verified","path":"dist/p.tgz","detail":"",)"
      R"("package_manifest":{},"package_index":{"n":1},"command_packet":{}},"created_at":42,)"
      R"("source":"tarnwick-native-scrivel"})");
  EXPECT_EQ(package_result_event_record("s", "c", json::parse(R"({"event":"package_built","detail":"d"})"), 1)
                .at("title"),
            json::value("Scrivel package built"));
  // Precedence is query, then body, then fallback; an empty string in the body counts as absent,
  // so "/x" wins in the last case.
  EXPECT_EQ(package_result_book_root("", json::parse(R"({"book_root":"/b"})"), "/x"), "/b");
  EXPECT_EQ(package_result_book_root("/q", json::parse(R"({"book_root":"/b"})"), "/x"), "/q");
  EXPECT_EQ(package_result_book_root("", json::parse(R"({"book_root":""})"), "/x"), "/x");
}

}  // namespace
