/*
 * Checks how a typed handler's outcome turns into what the agent holds. Most tests build a Tool
 * around a small lambda and pass it to `run`, which converts it with to_agent_tool and blocks
 * until the call ends, so guard, result_json and write_exact all take part. The remaining ones
 * check the description's chat-completion form and a direct Tool::call, which bypasses that
 * conversion.
 */
#include "tool/tool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/error.hpp"
#include "transport/message.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tool {
namespace {

namespace json = platform::json;

// Has a member to_json, so result_json takes its second branch; an unset note leaves no key rather
// than a null.
struct Record {
  std::string name;
  std::optional<std::string> note;
  json::value to_json() const {
    json::object o;
    o["name"] = name;
    if (note) o["note"] = *note;
    return o;
  }
};

template <class T>
AgentResult run(const Tool<T>& t, json::value args) {
  // The temporary AgentTool lives until the end of this full expression, so it outlasts the
  // blocking wait.
  return platform::block_on(t.to_agent_tool().call(std::move(args)));
}

TEST(ToolDesc, ToOpenaiIsAFunctionToolWithoutStrict) {
  json::value schema =
      json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  // Description comes before name here, and both are strings, so swapped arguments would still
  // compile.
  ToolDesc d = tool_desc("List files in a directory", "list_files", schema);
  EXPECT_EQ(
      json::write(d.to_openai().to_json()),
      R"({"type":"function","function":{"name":"list_files","description":"List files in a directory",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}})");
}

TEST(AgentTool, TextResultIsShownAsAJsonStringLiteral) {
  auto t = Tool<std::string>::create("d", "echo", json::object{},
                                     [](json::value) -> platform::Task<ToolResult<std::string>> {
                                       // The raw text holds real quotes, a line break and one
                                       // backslash; only the text form below escapes them, while
                                       // the JSON value keeps them as they are.
                                       co_return std::string("line \"one\"\nback\\slash");
                                     });
  AgentResult r = run(t, json::object{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().text, R"("line \"one\"\nback\\slash")");
  EXPECT_EQ(r.value().json, json::value("line \"one\"\nback\\slash"));
}

TEST(AgentTool, RecordResultIsCompactJsonOfTheReturnedValue) {
  auto t = Tool<Record>::create(
      "d", "rec", json::object{}, [](json::value args) -> platform::Task<ToolResult<Record>> {
        co_return Record{json::string_from_json(args.as_object().at("name")), std::nullopt};
      });
  AgentResult r = run(t, json::object{{"name", "a/b"}});
  ASSERT_TRUE(r.ok());
  // The absent optional member is left out, "/" is not escaped, and the text parses back to the value.
  EXPECT_EQ(r.value().text, R"({"name":"a/b"})");
  EXPECT_EQ(json::parse(r.value().text), r.value().json);
}

TEST(AgentTool, FailureReachesTheModelAsTheBareMessage) {
  auto t =
      Tool<Record>::create("d", "rec", json::object{}, [](json::value) -> platform::Task<ToolResult<Record>> {
        // With no error value given, `failure` builds a ToolFailure from the message, hence the
        // two-element array checked below.
        co_return ToolResult<Record>::error("Error: 'path' parameter is required");
      });
  AgentResult r = run(t, json::object{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().message, "Error: 'path' parameter is required");
  EXPECT_EQ(json::write(r.failure().error_json()),
            R"(["ToolFailure","Error: 'path' parameter is required"])");
}

TEST(AgentTool, FailureKeepsAnErrorValueTheHandlerSupplied) {
  auto t =
      Tool<Record>::create("d", "rec", json::object{}, [](json::value) -> platform::Task<ToolResult<Record>> {
        // A supplied error is kept beside the message, not merged with it: the model sees one text
        // and error_json yields the other.
        auto e = std::make_shared<const json::DecodeError>("Missing field path");
        co_return ToolResult<Record>::error("Invalid arguments: x", e);
      });
  AgentResult r = run(t, json::object{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().message, "Invalid arguments: x");
  EXPECT_EQ(r.failure().error_json(), json::value("Missing field path"));
}

TEST(AgentTool, AnErrorEscapingTheHandlerBecomesAFailure) {
  auto ours =
      Tool<Record>::create("d", "a", json::object{}, [](json::value) -> platform::Task<ToolResult<Record>> {
        throw platform::Failure("boom");
        // Never reached, but the co_return makes the lambda a coroutine, so the throw happens
        // inside a coroutine body.
        co_return Record{};
      });
  auto foreign =
      Tool<Record>::create("d", "b", json::object{}, [](json::value) -> platform::Task<ToolResult<Record>> {
        throw std::runtime_error("bad thing");
        co_return Record{};
      });
  AgentResult a = run(ours, json::object{});
  AgentResult b = run(foreign, json::object{});
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  // guard takes the message from error_text, which wraps a platform::Failure's message in
  // "Failure(...)" but leaves the runtime_error's text bare.
  EXPECT_EQ(a.failure().message, "Failure(boom)");
  EXPECT_EQ(b.failure().message, "bad thing");
  // An escaped error is stored as EscapedError, not ToolFailure, so its JSON form is a plain
  // string.
  EXPECT_EQ(b.failure().error_json(), json::value("bad thing"));
}

TEST(Tool, CallRunsTheHandlerWithTheArgumentsUnchanged) {
  int calls = 0;
  auto t = Tool<std::string>::create("d", "n", json::object{},
                                     [&calls](json::value args) -> platform::Task<ToolResult<std::string>> {
                                       ++calls;
                                       co_return json::write(args);
                                     });
  // Tool::call runs the stored handler without copying it, so `t` and the captured counter must
  // outlive the wait; as locals of the test they do.
  ToolResult<std::string> r = platform::block_on(t.call(json::parse(R"([1,{"a":null}])")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), R"([1,{"a":null}])");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.desc->name, "n");
}

}  // namespace
}  // namespace tool
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
