#include "scrivel/tasks/records.hpp"

#include <gtest/gtest.h>

namespace scrivel {
namespace {

namespace json = platform::json;

const auto kId = trelmont::uuid::parse("0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e");
const auto kOther = trelmont::uuid::parse("1b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e");

TEST(TaskRecords, JsonFormsKeepTheirMemberOrder) {
  // 2^53 + 1: kept exactly, never rounded through a double.
  const std::int64_t big = 9007199254740993;
  auto running = Running::make(std::nullopt, kId, "/w", 4100, big, false, "fake/m", {}, "secret");
  EXPECT_EQ(
      json::write(running.to_json()),
      R"({"id":"0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e","cwd":"/w","port":4100,"status":"idle",)"
      R"("created":9007199254740993,"updated":9007199254740993,"web_search":false,"queued_messages":[],)"
      R"("model":"fake/m"})");
  running.name = "n";
  running.status = RunningStatus::Generating;
  running.queued_messages.push_back({"q1", json::object{{"role", "user"}}});
  EXPECT_EQ(json::write(running.to_json()),
            R"({"id":"0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e","cwd":"/w","port":4100,"status":"generating",)"
            R"("created":9007199254740993,"updated":9007199254740993,"web_search":false,)"
            R"("queued_messages":[{"id":"q1","message":{"role":"user"}}],"model":"fake/m","name":"n"})");
  EXPECT_EQ(json::write(running.to_json()).find("secret"), std::string::npos);

  Stopped stopped{"saved", kId, "/w", 1, 2, true, {}};
  EXPECT_EQ(json::write(to_json(Task(stopped))),
            R"({"name":"saved","id":"0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e","cwd":"/w","status":"stopped",)"
            R"("created":1,"updated":2,"web_search":true})");
  stopped.name.reset();
  EXPECT_EQ(json::write(stopped.to_json()).substr(0, 6), R"({"id":)");
}

TEST(TaskRecords, AnswerFormsLeaveOutAbsentMembers) {
  auto running = std::make_shared<Running>(Running::make("n", kId, "/w", 1, 2, true, "m", {}, "t"));
  const std::string task =
      R"({"id":"0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e","cwd":"/w","port":1,"status":"idle","created":2,)"
      R"("updated":2,"web_search":true,"queued_messages":[],"model":"m","name":"n"})";
  struct Case {
    json::value written;
    std::string text;
  };
  const Case cases[] = {
      {CreateTaskResponse{running, std::nullopt}.to_json(), R"({"task":)" + task + "}"},
      {CreateTaskResponse{running, CreateMessageResponse{kOther, true}}.to_json(),
       R"({"task":)" + task + R"(,"message":{"id":"1b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e","queued":true}})"},
      {ProviderAuthStatus{}.to_json(), R"({"authenticated":false})"},
      {ProviderAuthStatus{true, "a@b.c", "pro"}.to_json(),
       R"({"authenticated":true,"email":"a@b.c","plan":"pro"})"},
      {ProviderAuthStatus{true, std::nullopt, "pro"}.to_json(), R"({"authenticated":true,"plan":"pro"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.written), c.text);
}

TEST(TaskRecords, CreateTaskRequestDecoding) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"name":null,"model":null,"message":null,"cwd":null,"web_search":null,"other":5})", ""},
      {"[]", "Expected JSON object for CreateTaskRequest"},
      {R"({"name":5,"web_search":"x"})", "String::from_json: expected string"},
      {R"({"cwd":"/w","web_search":"yes"})", "Bool::from_json: expected boolean"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      CreateTaskRequest::from_json(json::parse(c.body));
    } catch (const platform::Error& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.error) << c.body;
  }
  auto r = CreateTaskRequest::from_json(
      json::parse(R"({"name":"n","model":"fake/m","cwd":"/w","web_search":false,)"
                  R"("message":{"role":"user","content":"hi"}})"));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.model, "fake/m");
  EXPECT_EQ(r.cwd, "/w");
  EXPECT_EQ(r.web_search, false);
  EXPECT_TRUE(r.message.has_value());
}

model::Model openai_model(const std::string& name) {
  return model::Model::make({.api_key = "k", .base_url = "http://127.0.0.1:1/v1", .name = name});
}

TEST(TaskRecords, ModelListingPutsTheDefaultFirstAndDropsRepeats) {
  auto a = openai_model("fake/a"), b = openai_model("fake/b");
  EXPECT_EQ(json::write(model_listing_json(a, {a, b, a, b})),
            R"({"models":[{"name":"fake/a","default":true},{"name":"fake/b","default":false}],)"
            R"("default_model":"fake/a","ready":true})");
  EXPECT_EQ(json::write(model_listing_json(std::nullopt, {})),
            R"({"models":[],"default_model":"","ready":false})");
  auto empty = openai_model("");
  EXPECT_EQ(json::write(model_listing_json(empty, {empty})),
            R"({"models":[{"name":"","default":true}],"default_model":"","ready":false})");
}

TEST(TaskRecords, ChildArgumentList) {
  SpawnTask spawn;
  spawn.model = openai_model("fake/m");
  spawn.name = "-odd";
  spawn.cwd = "/w";
  EXPECT_EQ(task_server_args(spawn, "r1", 8090),
            (std::vector<std::string>{"server", "--model", "fake/m", "--name", "-odd", "--port", "0",
                                      "--register-id", "r1", "--register-host", "127.0.0.1",
                                      "--register-port", "8090"}));
  SpawnTask resume;
  resume.resume = kId;
  resume.web_search = true;
  EXPECT_EQ(task_server_args(resume, "r2", 1),
            (std::vector<std::string>{"server", "--port", "0", "--register-id", "r2", "--register-host",
                                      "127.0.0.1", "--register-port", "1", "--resume", kId.to_string(),
                                      "--web-search"}));
}

TEST(TaskRecords, NoticesAndTheirEvents) {
  struct Case {
    Event notice;
    std::string name, data;
  };
  const Case cases[] = {
      {AuthStatusChanged{"codex", true}, "auth.status.changed",
       R"({"provider":"codex","authenticated":true})"},
      {LoginCompleted{"copilot"}, "auth.login.completed", R"({"provider":"copilot"})"},
      {LoginFailed{"codex", "Login timeout"}, "auth.login.failed",
       R"({"provider":"codex","message":"Login timeout"})"},
  };
  for (const auto& c : cases) {
    auto e = login_event(c.notice);
    EXPECT_EQ(e.event, c.name);
    EXPECT_EQ(e.data, c.data);
  }
  EXPECT_EQ(event_name(Event(TaskChanged{kId})), "daemon.task.changed");
  auto sync = tasks_synchronized_event({});
  EXPECT_EQ(sync.event, "daemon.tasks.synchronized");
  EXPECT_EQ(sync.data, R"({"tasks":[]})");
}

TEST(TaskRecords, TaskMapKeepsInsertionOrder) {
  TaskMap map;
  auto third = trelmont::uuid::parse("2b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e");
  for (const auto& id : {kOther, kId, third})
    map.emplace(id, Task(Stopped{std::nullopt, id, "/", 0, 0, false, {}}));
  EXPECT_FALSE(map.emplace(kId, Task(Stopped{})));
  // Replacing keeps the place; removing and entering again goes last.
  map.insert_or_assign(
      kId, Task(std::make_shared<Running>(Running::make({}, kId, "/", 1, 0, false, "m", {}, ""))));
  map.erase(kOther);
  map.insert_or_assign(kOther, Task(Stopped{std::nullopt, kOther, "/", 0, 0, false, {}}));
  std::vector<std::string> order;
  for (const auto& t : map.values()) order.emplace_back(to_json(t).at("id").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{kId.to_string(), third.to_string(), kOther.to_string()}));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Running>>(map.at(kId)));
}

TEST(TaskRecords, ByteLiteral) {
  EXPECT_EQ(byte_literal(std::string("a\"\\ \xff\x01~", 7)), R"(b"a\x22\x5c \xff\x01~")");
  EXPECT_EQ(debug_list({"server", "a\"b"}), R"(["server", "a\"b"])");
}

}  // namespace
}  // namespace scrivel
