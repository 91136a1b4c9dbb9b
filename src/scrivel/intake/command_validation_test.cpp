/*
 * Checks validate_command_body twice over: a table of bodies, built from one complete body or from
 * values that are no object, compares the two lists as JSON text, and a second test fixes the
 * member order of a whole answer and which problem the message names.
 */
#include "scrivel/intake/command_validation.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// Valid only for session "s1", the id the table passes.
constexpr std::string_view complete =
    R"({"protocol":"scrivel.v1","session_id":"s1","book_root":"/b","packet":{"command_id":"c1"},"text":"hi"})";

// The value is JSON text, so a string brings its own quotes, as in "s2" with them; an empty text
// removes the member instead.
json::object with(std::string_view key, std::string_view value_json) {
  auto body = json::parse(complete).as_object();
  if (value_json.empty()) {
    body.erase(key);
  } else {
    body[key] = json::parse(value_json);
  }
  return body;
}

TEST(CommandValidation, Table) {
  struct Case {
    json::value body;
    std::string_view missing;
    std::string_view unsupported;
    std::string_view message;
  };
  // Values that are no object lack all four names. Neither other case nor a leading blank is
  // forgiven in the protocol, and a command_id of 7 counts as missing because it is no string.
  const Case cases[] = {
      {json::parse(complete), "[]", "[]", "Scrivel command is valid"},
      {json::parse("[1]"), R"(["protocol","session_id","book_root","command_id"])", "[]",
       R"(Scrivel command is missing required fields: "protocol", "session_id", "book_root", "command_id")"},
      {json::value("x"), R"(["protocol","session_id","book_root","command_id"])", "[]", ""},
      {with("protocol", R"("Scrivel.v1")"), R"(["protocol"])", "[]", ""},
      {with("protocol", R"(" scrivel.v1")"), R"(["protocol"])", "[]", ""},
      {with("session_id", R"("s2")"), R"(["session_id"])", "[]", ""},
      {with("book_root", R"("")"), R"(["book_root"])", "[]", ""},
      {with("packet", R"("c1")"), R"(["command_id"])", "[]", ""},
      {with("packet", R"({"command_id":7})"), R"(["command_id"])", "[]", ""},
      {with("zeta", "1"), "[]", R"(["zeta"])", R"(Scrivel command uses unsupported fields: "zeta")"},
  };
  for (const auto& c : cases) {
    auto result = validate_command_body("s1", c.body);
    SCOPED_TRACE(json::write(c.body));
    EXPECT_EQ(json::write(result.at("missing")), c.missing);
    EXPECT_EQ(json::write(result.at("unsupported")), c.unsupported);
    EXPECT_EQ(result.at("ok").as_bool(), c.missing == "[]" && c.unsupported == "[]");
    // An empty expected message means that it is not compared.
    if (!c.message.empty()) EXPECT_EQ(result.at("message").as_string(), c.message);
  }
}

TEST(CommandValidation, DocumentOrderAndUnsupportedBeforeMissing) {
  // "zeta" stands before "alpha" to show that body order is kept, not sorted.
  auto body = json::parse(R"({"zeta":1,"protocol":"scrivel.v1","alpha":2,"session_id":"s1"})");
  EXPECT_EQ(json::write(validate_command_body("s1", body)),
            R"({"ok":false,"protocol":"scrivel.v1","session_id":"s1","command_id":"",)"
            R"("missing":["book_root","command_id"],"unsupported":["zeta","alpha"],)"
            R"("message":"Scrivel command uses unsupported fields: \"zeta\", \"alpha\""})");
  // The answer carries the path's id, never the body's differing one.
  auto other = validate_command_body("path-id", json::parse(R"({"session_id":"body-id"})"));
  EXPECT_EQ(other.at("session_id"), json::value("path-id"));
}

}  // namespace
