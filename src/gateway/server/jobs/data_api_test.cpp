// The gateway's memories, artifacts, plugins, extensions and workspace views, against the built
// `tarnwick gateway start` on port 0 under a temporary HOME, over curl: HTTP routes and RPC frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gateway/server/core/gateway.hpp"
#include "job/memory/service.hpp"
#include "job/paths.hpp"
#include "job/store/artifact_store.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/gateway_process.hpp"
#include "support/run.hpp"

namespace {

namespace json = platform::json;
using platform::block_on;
using testsupport::GatewayProcess;
using testsupport::TempDir;

struct Reply {
  std::string status_line;
  std::string body;
};

// The job store as a job run leaves it: a run with a report, two artifacts, an active and an archived
// memory.
platform::Task<void> seed_store(std::string root, std::string run_dir) {
  job::SystemStore store(root);
  co_await store.load();
  job::JobRun run;
  run.id = "run-1";
  run.job_id = "job-1";
  run.workspace_dir = run_dir;
  run.status = job::RunStatus::Succeeded;
  co_await store.save_run(run);
  job::ArtifactStore artifacts(store);
  for (const auto* id : {"art-1", "art-gone"}) {
    job::ArtifactWriteRequest request;
    request.run_id = "run-1";
    request.job_id = "job-1";
    request.artifact_type = std::string("note.") + id;
    request.content_type = "text/plain";
    request.content = "abc";
    co_await artifacts.write(std::move(request), id, 100);
  }
  job::MemoryService memories(store);
  job::MemoryWriteRequest memory;
  memory.kind = "fact";
  memory.content = "the staging deploy runs nightly";
  memory.tags = {"ops"};
  co_await memories.remember(memory, "mem-active", 100);
  memory.content = "an old staging note";
  co_await memories.remember(memory, "mem-old", 100);
  co_await memories.archive("mem-old", 200);
  co_await store.flush();
}

struct DataApi : ::testing::Test {
  TempDir home, cwd;
  std::unique_ptr<GatewayProcess> gw;
  std::string token;
  std::string run_dir;

  // The seeded job store (one artifact's content file then removed) and one configured plugin.
  void SetUp() override {
    const auto root = job::tarnwick_jobs_root(home.path());
    run_dir = cwd.path() + "/run-ws";
    std::filesystem::create_directories(run_dir);
    testsupport::write_file(run_dir + "/report.md", "# Report\nall green\n");
    block_on(seed_store(root, run_dir));
    std::filesystem::remove(root + "/artifacts/art-gone/content.txt");
    const auto config = home.path() + "/.ostrane/products/tarnwick/tarnwick.json";
    std::filesystem::create_directories(std::filesystem::path(config).parent_path());
    testsupport::write_file(config, R"({"plugins":{"entries":{"alpha":{"enabled":false}}}})");

    gw = std::make_unique<GatewayProcess>(home.path(), cwd.path());
    ASSERT_NE(gw->port(), 0) << gw->read_log();
    token = testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/gateway/token");
  }

  Reply curl(const std::string& path, std::vector<std::string> args = {}, bool with_token = true) const {
    std::vector<std::string> argv = {
        "curl", "-s", "-i", "--max-time", "20", "http://127.0.0.1:" + std::to_string(gw->port()) + path};
    if (with_token) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions o;
    o.env["CI"] = std::nullopt;
    auto r = testsupport::run(argv, o);
    auto split = r.out.find("\r\n\r\n");
    Reply reply;
    reply.status_line = r.out.substr(0, r.out.find("\r\n"));
    reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    return reply;
  }
  Reply post(const std::string& path, const std::string& body) const {
    return curl(path, {"-X", "POST", "--data-binary", body});
  }
  // The payload of a successful RPC call, or its error object.
  json::value rpc(const std::string& method, const std::string& params = "") const {
    std::string frame = R"({"type":"req","id":"t","method":")" + method + "\"";
    if (!params.empty()) frame += ",\"params\":" + params;
    auto reply = json::parse(post("/v1/rpc", frame + "}").body);
    return reply.at("ok").as_bool() ? reply.at("payload") : reply.at("error");
  }
  json::value get_json(const std::string& path) const { return json::parse(curl(path).body); }
};

std::vector<std::string> ids_of(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.emplace_back(item.at("id").as_string());
  return out;
}

TEST_F(DataApi, MemoriesAreTheSameRecordsOverHttpAndRpc) {
  auto created = post("/v1/memories", R"({"kind":"fact","content":"deploy staging on fridays","metadata":{},)"
                                      R"("tags":["ops"],"scope":["team"]})");
  ASSERT_EQ(created.status_line, "HTTP/1.1 201 Created") << created.body;
  auto http_created = json::parse(created.body);
  EXPECT_EQ(http_created.at("status"), "created");
  const std::string id(http_created.at("memory").at("id").as_string());
  EXPECT_EQ(id.size(), 36u);
  auto rpc_created = rpc("memories.create", R"({"kind":"fact","content":"rpc memory","metadata":null,)"
                                            R"("tags":[],"scope":[]})");
  ASSERT_EQ(rpc_created.at("status"), "created") << json::write(rpc_created);

  // HTTP lists only the active ones; RPC without a filter lists archived ones too.
  const auto http_list = get_json("/v1/memories");
  const auto rpc_all = rpc("memories.list");
  EXPECT_EQ(ids_of(http_list.at("memories")),
            (std::vector<std::string>{"mem-active", id,
                                      std::string(rpc_created.at("memory").at("id").as_string())}));
  EXPECT_EQ(rpc_all.at("memories").as_array().size(), 4u);
  EXPECT_EQ(rpc("memories.list", "[1]"), rpc_all);
  EXPECT_EQ(rpc("memories.list", "null"), rpc_all);
  EXPECT_EQ(ids_of(rpc("memories.list", R"({"status":"Archived"})").at("memories")),
            std::vector<std::string>{"mem-old"});

  // Get: wrapped over HTTP, bare over RPC, archived ones included, the RPC id trimmed.
  EXPECT_EQ(get_json("/v1/memories/" + id).at("memory"), http_created.at("memory"));
  EXPECT_EQ(rpc("memories.get", R"({"memory_id":"  )" + id + R"(  "})"), http_created.at("memory"));
  EXPECT_EQ(get_json("/v1/memories/mem-old").at("memory").at("status"), "Archived");

  // Search: the same hits both ways; the archived note is found without a status filter.
  const auto http_hits =
      json::parse(post("/v1/memories/search", R"({"question":"staging","max_hits":0})").body);
  EXPECT_EQ(http_hits, rpc("memories.search", R"({"question":"staging","max_hits":0})"));
  EXPECT_EQ(http_hits.at("hits").as_array().size(), 3u);
  const struct {
    const char* body;
    std::size_t hits;
  } limits[] = {{R"({"question":"staging","max_hits":2.9})", 2},
                {R"({"question":"staging","max_hits":"1"})", 3},
                {R"({"question":"staging","query":"x","max_hits":1e300})", 3},
                {R"({"question":"staging","query":{"status":"Active"}})", 2}};
  for (const auto& c : limits)
    EXPECT_EQ(json::parse(post("/v1/memories/search", c.body).body).at("hits").as_array().size(), c.hits)
        << c.body;
}

TEST_F(DataApi, MemoryErrorsOverHttpAndRpc) {
  const struct {
    std::string path, body, status_line, code, message;
  } http_cases[] = {
      {"/v1/memories", "[]", "HTTP/1.1 400 BadRequest", "invalid_params",
       "Invalid memory create params: JsonDecodeError((, Expected object to deserialize "
       "MemoryWriteRequest))"},
      {"/v1/memories", R"({"kind":"k","content":"c","metadata":{},"scope":[]})", "HTTP/1.1 400 BadRequest",
       "invalid_params", "Invalid memory create params: JsonDecodeError((, Missing field tags))"},
      {"/v1/memories", "\xEF\xBB\xBF{}", "HTTP/1.1 400 BadRequest", "parse_error", ""},
      {"/v1/memories", "\xFF", "HTTP/1.1 400 BadRequest", "invalid_utf8", "Invalid UTF-8 in request body"},
      {"/v1/memories/search", "[]", "HTTP/1.1 400 BadRequest", "invalid_params",
       "Memory search params must be an object"},
      {"/v1/memories/search", R"({"question":7})", "HTTP/1.1 400 BadRequest", "missing_question",
       "Missing memory search question"},
  };
  for (const auto& c : http_cases) {
    auto reply = post(c.path, c.body);
    EXPECT_EQ(reply.status_line, c.status_line) << c.body;
    auto error = json::parse(reply.body).at("error");
    EXPECT_EQ(error.at("code").as_string(), c.code) << c.body;
    if (!c.message.empty()) EXPECT_EQ(error.at("message").as_string(), c.message);
  }
  const struct {
    std::string path, status_line, message;
  } gets[] = {{"/v1/memories/search", "HTTP/1.1 404 NotFound", "Memory not found: search"},
              {"/v1/memories/", "HTTP/1.1 404 NotFound", "Memory not found: "},
              {"/v1/memories/a/b", "HTTP/1.1 400 BadRequest", "Missing memory_id in path"}};
  for (const auto& c : gets) {
    auto reply = curl(c.path);
    EXPECT_EQ(reply.status_line, c.status_line) << c.path;
    EXPECT_EQ(json::parse(reply.body).at("error").at("message").as_string(), c.message) << c.path;
  }
  EXPECT_EQ(curl("/v1/memories", {}, false).status_line, "HTTP/1.1 401 Unauthorized");

  const struct {
    std::string method, params, code, message;
  } rpc_cases[] = {
      {"memories.create", "", "missing_params", "Missing memory create params"},
      {"memories.create", "null", "invalid_params",
       "Invalid memory create params: JsonDecodeError((, Expected object to deserialize "
       "MemoryWriteRequest))"},
      {"memories.search", "", "missing_params", "Missing memory search params"},
      {"memories.search", "null", "invalid_params", "Memory search params must be an object"},
      {"memories.get", "", "missing_params", "Missing memory_id parameter"},
      {"memories.get", "[]", "invalid_params", "Memory lookup params must be an object with memory_id"},
      {"memories.get", R"({"memory_id":"  "})", "missing_memory_id", "Missing memory_id in params"},
      {"memories.get", R"({"memory_id":"nope"})", "memory_not_found", "Memory not found: nope"},
  };
  for (const auto& c : rpc_cases) {
    auto error = rpc(c.method, c.params);
    EXPECT_EQ(json::write(error), json::write(boost::json::object{{"code", c.code}, {"message", c.message}}))
        << c.method << " " << c.params;
  }
  // Nothing that failed was stored.
  EXPECT_EQ(rpc("memories.list").at("memories").as_array().size(), 2u);
}

TEST_F(DataApi, ArtifactsOfAStoredRunAndItsSyntheticOutputs) {
  const auto list = get_json("/v1/artifacts");
  EXPECT_EQ(ids_of(list.at("artifacts")).size(), 2u);
  EXPECT_EQ(rpc("artifacts.list", "[]"), list);
  EXPECT_EQ(ids_of(rpc("artifacts.list", R"({"artifact_type":"note.art-1"})").at("artifacts")),
            std::vector<std::string>{"art-1"});

  auto stored = get_json("/v1/artifacts/art-1");
  EXPECT_EQ(json::write(stored.at("content")), R"(["abc"])");
  EXPECT_EQ(rpc("artifacts.get", R"({"artifact_id":" art-1 "})"), stored);
  EXPECT_TRUE(get_json("/v1/artifacts/art-gone").at("content").is_null());

  auto report = curl("/v1/artifacts/synthetic:run-1:report");
  ASSERT_EQ(report.status_line, "HTTP/1.1 200 OK") << report.body;
  EXPECT_EQ(report.body, json::write(boost::json::object{{"artifact",
                                                          {{"id", "synthetic:run-1:report"},
                                                           {"artifact_type", "job.run.report"},
                                                           {"logical_key", "final_report"},
                                                           {"path", run_dir + "/report.md"},
                                                           {"content_type", "text/markdown"}}},
                                                         {"content", "# Report\nall green\n"}}));
  for (const std::string id : {"synthetic:run-1:result", "synthetic:run-1:output", "synthetic:run-1:report:x",
                               "synthetic:run-2:report", "nope"}) {
    auto reply = curl("/v1/artifacts/" + id);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 NotFound") << id;
    EXPECT_EQ(json::parse(reply.body).at("error").at("message").as_string(), "Artifact not found: " + id);
  }
  EXPECT_EQ(rpc("artifacts.get", R"({"artifact_id":"synthetic:run-1:report"})").at("code"),
            "artifact_not_found");
}

TEST_F(DataApi, PluginsWorkspaceAndExtensionsWithoutSecrets) {
  const auto plugins = get_json("/v1/plugins");
  ASSERT_EQ(ids_of(plugins.at("plugins")), std::vector<std::string>{"alpha"});
  EXPECT_EQ(rpc("plugins.list", R"({"x":1})"), plugins);
  EXPECT_EQ(get_json("/v1/plugins/alpha").at("plugin"), plugins.at("plugins").at(0));
  EXPECT_EQ(rpc("plugins.get", R"({"plugin_id":"alpha"})"), plugins.at("plugins").at(0));
  EXPECT_EQ(json::write(get_json("/v1/plugins/")),
            R"({"error":{"code":"plugin_not_found","message":"Plugin not found: "}})");

  const auto workspace = get_json("/v1/workspace");
  EXPECT_EQ(workspace.at("workspace").at("root").as_string(), cwd.path());
  EXPECT_EQ(rpc("workspace.get"), workspace.at("workspace"));

  // Account secrets given to a channel never reach the extension views.
  auto configured = rpc(
      "channels.configure",
      R"({"channel_id":"weixin","config":{"enabled":true,)"
      R"("accounts":{"main":{"app_id":"app","app_secret":"S3CRET-zz","token":"T0KEN-zz","enabled":true}},)"
      R"("global_settings":{}}})");
  EXPECT_EQ(configured.at("status"), "configured") << json::write(configured);
  const auto rows = curl("/v1/extensions").body;
  const auto one = curl("/v1/extensions/weixin").body;
  for (const auto& bytes : {rows, one}) {
    EXPECT_EQ(bytes.find("S3CRET"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("T0KEN"), std::string::npos) << bytes;
  }
  const auto list = json::parse(rows).at("extensions").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).at("channel_id"), "feishu");
  EXPECT_EQ(json::parse(one).at("extension"), list.at(1));
  EXPECT_FALSE(list.at(1).at("supports_websocket").as_bool());
  EXPECT_EQ(json::parse(curl("/v1/extensions/nope").body).at("error").at("message"),
            "Extension not found: nope");
}

}  // namespace
