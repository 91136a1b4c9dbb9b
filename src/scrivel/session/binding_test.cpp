/*
 * Pins down the rules of the session binding and its map: the exact JSON form, creation order and
 * sharing, and which command values may replace what a binding already holds. Several tests feed
 * one binding a series of commands, so the order of the calls inside a test matters.
 */
#include <gtest/gtest.h>

#include "scrivel/journal/records.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

json::value parse(std::string_view text) { return json::parse(text); }

TEST(SessionBinding, FreshBindingJson) {
  BindingMap map;
  auto binding = map.get_or_create("s1", 1234567890123);
  // Compared as text, so member order counts as well as values. The time is too large for 32 bits
  // and would show a narrowing on the way.
  EXPECT_EQ(json::write(binding->to_json()),
            R"({"session_id":"s1","book_root":"","workspace_id":"","workspace_name":"","model":"",)"
            R"("command_count":0,"first_user_prompt":"","custom_title":"","last_command_id":"",)"
            R"("last_updated":1234567890123,"runtime_service_running":false,"active_command_id":""})");
}

TEST(SessionBinding, MapKeepsCreationOrderAndSharesBindings) {
  BindingMap map;
  auto b = map.get_or_create("b", 1);
  map.get_or_create("a", 2);
  map.get_or_create("c", 3);
  // Asking again with a later time must give the same object, and the next line shows that its
  // first time stays at 1.
  EXPECT_EQ(map.get_or_create("b", 9), b);
  EXPECT_EQ(map.find("b")->last_updated, 1);
  EXPECT_EQ(map.find("x"), nullptr);
  map.erase("a");
  std::vector<std::string> ids;
  for (const auto& binding : map.all()) ids.push_back(binding->session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(map.find("a"), nullptr);
}

TEST(SessionBinding, BindBookRoot) {
  ScrivelSessionBinding binding{"s1", ""};
  EXPECT_FALSE(binding.bind_book_root(""));
  EXPECT_TRUE(binding.bind_book_root("/s/books/a/"));
  EXPECT_TRUE(binding.bind_book_root("/s/books/a/"));
  // Roots are compared as texts: the normalised form is another root.
  EXPECT_FALSE(binding.bind_book_root("/s/books/a"));
  // An empty root is refused even after a root is bound, and the bound one survives.
  EXPECT_FALSE(binding.bind_book_root(""));
  EXPECT_EQ(binding.book_root, "/s/books/a/");
}

TEST(SessionBinding, RememberWorkspaceAndModel) {
  ScrivelSessionBinding binding{"s1", ""};
  binding.remember_workspace(parse(R"({"workspace_id":"w1","workspace_name":"W"})"));
  EXPECT_EQ(binding.workspace_id, "w1");
  // The packet's empty string wins over the body's value and leaves the field as it was.
  binding.remember_workspace(
      parse(R"({"workspace_id":"w2","packet":{"workspace_id":"","workspace_name":"P"}})"));
  EXPECT_EQ(binding.workspace_id, "w1");
  EXPECT_EQ(binding.workspace_name, "P");
  // The packet's 7 is not a string, so it does not count as present and the body's "w3" is taken,
  // unlike the empty string above.
  binding.remember_workspace(parse(R"({"workspace_id":"w3","packet":{"workspace_id":7}})"));
  EXPECT_EQ(binding.workspace_id, "w3");

  struct Case {
    std::string_view command;
    std::string_view model;
  };
  // Rows one to four walk down the order of precedence. An empty model in the body falls through
  // to the payload, and a number counts as no model.
  const Case cases[] = {
      {R"({"model":"m1","payload":{"model":"m2"}})", "m1"},
      {R"({"model":"","payload":{"model":"m2"}})", "m2"},
      {R"({"packet":{"model":"m3","payload":{"model":"m4"}}})", "m3"},
      {R"({"packet":{"payload":{"model":"m4"}}})", "m4"},
      {R"({"model":5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_turn_requested_model(parse(c.command)), c.model);
  binding.remember_model(parse(R"({"model":"m1"})"));
  // A command that names no model must keep the one remembered before.
  binding.remember_model(parse(R"({"command":"cancel"})"));
  EXPECT_EQ(binding.model, "m1");
}

TEST(SessionBinding, FirstUserPrompt) {
  ScrivelSessionBinding binding{"s1", ""};
  // Neither of these two may use up the single chance to set the prompt: cancel is not a prompt,
  // and the second text is blank.
  binding.remember_first_user_prompt(parse(R"({"command":"cancel","text":"no"})"));
  binding.remember_first_user_prompt(parse(R"({"text":" \t\n "})"));
  EXPECT_EQ(binding.first_user_prompt, "");
  binding.remember_first_user_prompt(parse(R"({"command":"steer","text":"  fix it \r\n"})"));
  EXPECT_EQ(binding.first_user_prompt, "fix it");
  binding.remember_first_user_prompt(parse(R"({"text":"later"})"));
  EXPECT_EQ(binding.first_user_prompt, "fix it");

  // A fresh binding is needed because the first one already holds its prompt. This command has no
  // kind and is taken as a prompt.
  ScrivelSessionBinding plain{"s2", ""};
  plain.remember_first_user_prompt(parse(R"({"text":"hello"})"));
  EXPECT_EQ(plain.first_user_prompt, "hello");
}

}  // namespace
