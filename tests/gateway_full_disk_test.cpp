// A gateway whose home is on a small file system (tmpfs) that fills up: every request that cannot be stored
// is answered with its cause and logged once, a run that was not stored whole is started by nobody, a run
// that was answered as accepted is handled once, and a run whose end could not be saved keeps its own
// failure once space is back (mounting needs root: without it those tests skip). Any other failure of a
// handler is answered 500 with its cause.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: owned by with_fake_server,
// which awaits it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;

constexpr std::uintmax_t kPage = 4096;

// The gateway's log records (one JSON object a line; other lines skipped).
std::vector<json::object> full_disk_log_records(const std::string& text) {
  std::vector<json::object> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("{")) continue;
    try {
      auto value = json::parse(line);
      if (value.is_object()) out.push_back(value.as_object());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a line cut off by the full disk is not a record
    }
  }
  return out;
}

// The runs whose record is on disk, by id: their meta.json as stored.
std::map<std::string, json::object> full_disk_stored_runs(const std::string& jobs) {
  std::map<std::string, json::object> out;
  if (!fs::exists(jobs + "/runs")) return out;
  for (const auto& entry : fs::directory_iterator(jobs + "/runs")) {
    const auto meta = entry.path() / "meta.json";
    if (!fs::exists(meta)) continue;
    auto value = json::parse(testsupport::read_file(meta.string()));
    out[std::string(value.at("id").as_string())] = value.as_object();
  }
  return out;
}

bool full_disk_terminal(const json::object& run) {
  const auto& status = run.at("status");
  return status == "Succeeded" || status == "Failed" || status == "Cancelled";
}

struct GatewayFullDisk : ::testing::Test {
  TempDir home, cwd;
  bool mounted = false;

  std::string state() const { return home.path() + "/.ostrane"; }
  std::string product() const { return state() + "/products/tarnwick"; }
  std::string jobs() const { return product() + "/jobs"; }
  std::string filler() const { return state() + "/fill"; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(state());
    // The home's state (the job store, the gateway's token) on 2 MiB of its own; the gateway's log and
    // the runs' workspaces (under the working directory) stay on the ordinary disk.
    if (testsupport::run({"mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", state()}).status != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
    testsupport::write_git_identity(home.path());
    testsupport::write_file(
        cwd.file("tarnwick.jobs.json"),
        R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
        R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}})");
    testsupport::write_file(
        cwd.file("p.json"),
        R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
        R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
        R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
  }
  void TearDown() override {
    if (mounted) testsupport::run({"umount", "-l", state()});
  }

  RunOptions options() const {
    RunOptions o = testsupport::home_options(home.path(), cwd.path());
    // The import's detached launch runs a program that does nothing: its run stays Pending.
    o.env["TARNWICK_EXECUTABLE"] = "/bin/true";
    return o;
  }
  // Imports and confirms the packet: the ids of its job, workflow and (Pending) run.
  json::object import_confirmed() const {
    auto imported =
        testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, options());
    EXPECT_EQ(imported.status, 0) << imported.out;
    auto at = imported.out.rfind("\n{\n");
    return json::parse(at == std::string::npos ? imported.out : imported.out.substr(at + 1)).as_object();
  }

  // Fills the file system to its last byte; then `leave_free(n)` gives n pages back.
  void fill_up() {
    testsupport::run({"sh", "-c", "cat /dev/zero >> \"$1\" 2>/dev/null; true", "sh", filler()});
    full_size_ = fs::file_size(filler());
  }
  void leave_free(std::uintmax_t pages) { fs::resize_file(filler(), full_size_ - pages * kPage); }
  void free_space() { fs::remove(filler()); }

  std::vector<std::string> bearer() const { return {"-H", testsupport::gateway_bearer(home.path())}; }
  testsupport::CodedReply post(const GatewayProcess& gw, const std::string& path, const std::string& body) {
    std::vector<std::string> args = bearer();
    args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data", body});
    return testsupport::curl_coded(gw.url(path), args);
  }
  testsupport::CodedReply rpc(const GatewayProcess& gw, const std::string& id, const std::string& method,
                              const std::string& params) {
    return post(
        gw, "/v1/rpc",
        R"({"type":"req","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}");
  }
  // The run ids the gateway's API lists, with their job ids.
  std::map<std::string, std::string> listed_runs(const GatewayProcess& gw) const {
    auto r = testsupport::curl_coded(gw.url("/v1/jobs/runs"), bearer());
    std::map<std::string, std::string> out;
    if (r.status != 200) return out;
    const auto doc = r.doc();
    for (const auto& run : doc.at("runs").as_array())
      out[std::string(run.at("id").as_string())] = std::string(run.at("job_id").as_string());
    return out;
  }

 private:
  std::uintmax_t full_size_ = 0;
};

// With the disk full, then with a few pages free: creating a job and starting runs over HTTP and RPC is
// answered every time, 200 with a stored run or 507 naming the full disk, each failure logged once. A run
// answered 507 is nowhere (not on disk, not listed, never started); one answered 200 is executed once,
// ending with its own cause once space is back; a gateway started afterwards starts nothing.
TEST_F(GatewayFullDisk, EveryRequestIsAnsweredAndOnlyAcceptedRunsAreEverStarted) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url());
    model.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Done."})"));
    const auto ids = import_confirmed();
    const std::string workflow(ids.at("workflow_id").as_string());
    auto cancelled = testsupport::run_tarnwick(
        {"proposal", "cancel", std::string(ids.at("run_id").as_string())}, options());
    EXPECT_EQ(cancelled.status, 0) << cancelled.out;
    const auto before = full_disk_stored_runs(jobs());

    constexpr int kSteps = 9;  // 0 to 8 pages free
    auto gw = co_await platform::run_blocking(
        [this] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    if (gw->port() == 0) {
      ADD_FAILURE() << gw->read_log();
      co_return;
    }
    // One job per start, so that no start is refused for a run of the same job still going.
    co_await platform::run_blocking_void([&] {
      for (int i = 0; i < kSteps; ++i)
        for (const char* via : {"rpc", "http"}) {
          const std::string id = std::string(via) + std::to_string(i);
          auto created = post(*gw, "/v1/jobs",
                              R"({"id":")" + id +
                                  R"(","kind":"job.proposal","enabled":true,)"
                                  R"("config":{"notify":null},"workflow_id":")" +
                                  workflow + R"(","created_at":1,"updated_at":1,"tags":[]})");
          EXPECT_EQ(created.status, 200) << created.body;
        }
    });

    struct Asked {
      std::string job;
      std::string label;  // what the log names the request by
      testsupport::CodedReply reply;
    };
    std::vector<Asked> asked;
    co_await platform::run_blocking_void([&] {
      fill_up();
      asked.push_back({"", "POST /v1/jobs",
                       post(*gw, "/v1/jobs",
                            R"({"id":"late","kind":"report","enabled":true,"config":{"notify":null},)"
                            R"("created_at":1,"updated_at":1,"tags":[]})")});
      for (int pages = 0; pages < kSteps; ++pages) {
        leave_free(static_cast<std::uintmax_t>(pages));
        const std::string n = std::to_string(pages);
        asked.push_back(
            {"rpc" + n, "RPC jobs.run " + n, rpc(*gw, n, "jobs.run", R"({"job_id":"rpc)" + n + "\"}")});
        asked.push_back(
            {"http" + n, "POST /v1/jobs/http" + n + "/run", post(*gw, "/v1/jobs/http" + n + "/run", "")});
      }
    });

    std::set<std::string> accepted;      // run ids answered as started
    std::set<std::string> refused_jobs;  // jobs whose start was answered 507
    std::vector<std::string> refused;    // the labels of the requests answered 507
    const auto stored = full_disk_stored_runs(jobs());
    for (const auto& a : asked) {
      SCOPED_TRACE(a.label);
      if (a.reply.status != 200 && a.reply.status != 507) {
        ADD_FAILURE() << a.reply.status << " " << a.reply.body;
        continue;
      }
      auto doc = a.reply.doc();
      if (a.reply.status == 507) {
        const bool frame = a.label.starts_with("RPC");
        // A refused RPC call is an error frame of its request; the others carry the gateway's error body.
        if (frame) {
          EXPECT_EQ(doc.at("type"), "res");
          EXPECT_EQ(doc.at("ok"), false);
          EXPECT_EQ(doc.at("id").as_string(), a.label.substr(a.label.rfind(' ') + 1));
        }
        const auto& error = doc.at("error");
        EXPECT_EQ(error.at("code"), "insufficient_storage");
        EXPECT_NE(std::string(error.at("message").as_string()).find("No space left on device"),
                  std::string::npos)
            << a.reply.body;
        refused.push_back(a.label);
        if (!a.job.empty()) refused_jobs.insert(a.job);
        continue;
      }
      if (a.job.empty()) continue;
      const auto& run = (a.label.starts_with("RPC") ? doc.at("payload") : doc).at("run");
      const std::string run_id(run.at("id").as_string());
      EXPECT_EQ(run.at("job_id").as_string(), a.job);
      EXPECT_TRUE(stored.contains(run_id)) << "answered as started but not stored: " << run_id;
      accepted.insert(run_id);
    }
    EXPECT_EQ(asked[0].reply.status, 507) << "a definition saved on a full disk";
    EXPECT_EQ(asked[1].reply.status, 507) << "a run started on a full disk";
    EXPECT_FALSE(accepted.empty()) << "no start had room";
    std::printf("%zu starts accepted, %zu requests refused\n", accepted.size(), refused.size());

    co_await platform::run_blocking_void([&] {
      // Nothing of a refused start: no record on disk, none in the gateway's answers.
      const auto listed = listed_runs(*gw);
      for (const auto& [id, run] : full_disk_stored_runs(jobs()))
        EXPECT_FALSE(refused_jobs.contains(std::string(run.at("job_id").as_string()))) << id;
      for (const auto& [id, job] : listed) EXPECT_FALSE(refused_jobs.contains(job)) << id;
      // Each refusal logged once, at Error, with its cause.
      const auto records = full_disk_log_records(gw->read_log());
      for (const auto& label : refused) {
        std::size_t logged = 0;
        for (const auto& record : records) {
          const std::string msg(record.at("msg").as_string());
          const bool rpc_call = label.starts_with("RPC");
          const bool names = rpc_call ? msg == "RPC jobs.run failed" && record.contains("id") &&
                                            record.at("id") == label.substr(label.rfind(' ') + 1).c_str()
                                      : msg == "Request failed: " + label;
          if (!names) continue;
          ++logged;
          EXPECT_EQ(record.at("level"), "Error");
          EXPECT_NE(json::write(record.at("error")).find("No space left on device"), std::string::npos);
        }
        EXPECT_EQ(logged, 1U) << label << "\n" << gw->read_log();
      }

      // Space back: every accepted run ends (its own failure kept, or done), none as interrupted.
      free_space();
      for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 100) {
        auto now = full_disk_stored_runs(jobs());
        bool all = true;
        for (const auto& id : accepted) all = all && now.contains(id) && full_disk_terminal(now.at(id));
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (const auto& [id, run] : full_disk_stored_runs(jobs())) {
        if (before.contains(id)) continue;
        EXPECT_TRUE(accepted.contains(id)) << "a run nobody was told of: " << id;
        EXPECT_TRUE(full_disk_terminal(run)) << json::write(run) << "\n" << gw->read_log();
        if (run.contains("error"))
          EXPECT_EQ(json::write(run.at("error")).find("interrupted"), std::string::npos) << json::write(run);
      }
    });
    const std::string first_log = gw->read_log();
    co_await platform::run_blocking_void([&] { gw.reset(); });

    // The next gateway on the same home starts no run: the refused ones do not exist and the accepted
    // ones were handled.
    co_await platform::run_blocking_void([&] {
      GatewayProcess again(home.path(), cwd.path());
      ASSERT_NE(again.port(), 0) << again.read_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(again.read_log().find("Starting job run"), std::string::npos) << again.read_log();
      const auto listed = listed_runs(again);
      for (const auto& [id, job] : listed) EXPECT_FALSE(refused_jobs.contains(job)) << id;
      // Each accepted run was started at most once, by the first gateway.
      for (const auto& id : accepted) {
        std::size_t starts = 0;
        for (auto at = first_log.find("-> " + id + " in "); at != std::string::npos;
             at = first_log.find("-> " + id + " in ", at + 1))
          ++starts;
        EXPECT_LE(starts, 1U) << id;
      }
    });
  });
}

// A run executing when the disk fills: its end cannot be saved, and it keeps trying while the disk stays
// full (longer than a few attempts), so that once space is back its record holds its own failure, the
// full disk, and not that its process ended.
TEST_F(GatewayFullDisk, ARunWhoseEndCouldNotBeSavedKeepsItsCause) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url());
    // A fast tick: the settle of runs that nobody executes comes at once when the run lets its lock go.
    testsupport::write_file(product() + "/tarnwick.json", R"({"gateway":{"tick_interval_ms":100}})");
    bool release = false;
    FakeReply held = testsupport::text_reply(R"({"verdict":"completed","summary":"Done."})");
    held.hold_until = [&release] { return release; };
    model.set_default(held);
    // The import's run stays Pending; the gateway launches it at its start.
    const std::string run_id(import_confirmed().at("run_id").as_string());
    const std::string meta = jobs() + "/runs/" + run_id + "/meta.json";

    auto gw = co_await platform::run_blocking(
        [this] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    if (gw->port() == 0) {
      ADD_FAILURE() << gw->read_log();
      co_return;
    }
    co_await model.wait_for_requests(1);  // Running, its step waiting on the model
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Running\""), std::string::npos);
    co_await platform::run_blocking_void([&] { fill_up(); });
    release = true;
    // Well past a few attempts of a second each while the disk stays full.
    co_await platform::sleep_ms(7000);
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Running\""), std::string::npos)
        << "a record was written on a full disk";
    co_await platform::run_blocking_void([&] { free_space(); });
    json::object run;
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 100) {
      run = json::parse(testsupport::read_file(meta)).as_object();
      if (full_disk_terminal(run)) break;
      co_await platform::sleep_ms(100);
    }
    EXPECT_EQ(run.at("status"), "Failed") << json::write(run) << "\n" << gw->read_log();
    const std::string error = run.contains("error") ? json::write(run.at("error")) : "";
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << json::write(run);
    EXPECT_EQ(error.find("interrupted"), std::string::npos) << json::write(run);
    co_await platform::run_blocking_void([&] { gw.reset(); });
  });
}

// A stored Pending run that the gateway launches while the disk is full cannot save its start: it stays
// Pending and is started, once, when space is back, by the same gateway, not left for the next one.
TEST_F(GatewayFullDisk, AStoredRunThatCannotStartStartsOnceThereIsSpace) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url());
    model.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Done."})"));
    // A first start writes the gateway's own files, which a start on a full disk could not.
    co_await platform::run_blocking_void([this] {
      GatewayProcess first(home.path(), cwd.path());
      EXPECT_NE(first.port(), 0) << first.read_log();
    });
    const std::string run_id(import_confirmed().at("run_id").as_string());
    const std::string meta = jobs() + "/runs/" + run_id + "/meta.json";
    co_await platform::run_blocking_void([&] { fill_up(); });
    auto gw = co_await platform::run_blocking(
        [this] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    if (gw->port() == 0) {
      ADD_FAILURE() << gw->read_log();
      co_return;
    }
    const std::string waiting = "Job run " + run_id + " cannot start while the disk is full";
    for (int waited = 0;
         waited < testsupport::kLoadedMachineBoundMs && gw->read_log().find(waiting) == std::string::npos;
         waited += 100)
      co_await platform::sleep_ms(100);
    EXPECT_NE(gw->read_log().find(waiting), std::string::npos) << gw->read_log();
    // What the store holds was loaded whole, although its runs index could not be written again.
    EXPECT_EQ(gw->read_log().find("Failed to load job runtime state"), std::string::npos) << gw->read_log();
    co_await platform::sleep_ms(2000);
    EXPECT_NE(testsupport::read_file(meta).find("\"status\":\"Pending\""), std::string::npos);
    EXPECT_EQ(model.requests().size(), 0U);
    co_await platform::run_blocking_void([&] { free_space(); });
    json::object run;
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 100) {
      run = json::parse(testsupport::read_file(meta)).as_object();
      if (full_disk_terminal(run)) break;
      co_await platform::sleep_ms(100);
    }
    EXPECT_EQ(run.at("status"), "Succeeded") << json::write(run) << "\n" << gw->read_log();
    const std::string log = gw->read_log();
    std::size_t starts = 0;
    for (auto at = log.find("-> " + run_id + " in "); at != std::string::npos;
         at = log.find("-> " + run_id + " in ", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1U) << log;
    co_await platform::run_blocking_void([&] { gw.reset(); });
  });
}

// Any other failure a handler meets is answered 500, naming it, and logged once: here the job definitions
// file does not load, so the store refuses to write over it, over HTTP and over RPC.
TEST(GatewayHandlerFailure, AStoreThatRefusesTheWriteIsAnswered500WithItsCause) {
  TempDir home, cwd;
  const std::string definitions = home.path() + "/.ostrane/products/tarnwick/jobs/definitions.json";
  fs::create_directories(fs::path(definitions).parent_path());
  testsupport::write_file(definitions, "{not json");
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  const std::string definition =
      R"({"id":"d1","kind":"report","enabled":true,"config":{"notify":null},"created_at":1,"updated_at":1,)"
      R"("tags":[]})";
  struct Case {
    std::string path, body, logged;
    bool frame;
  };
  const Case cases[] = {
      {"/v1/jobs", definition, "Request failed: POST /v1/jobs", false},
      {"/v1/rpc", R"({"type":"req","id":"c1","method":"jobs.create","params":)" + definition + "}",
       "RPC jobs.create failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r =
        testsupport::curl_coded(gw.url(c.path), {"-X", "POST", "-H", testsupport::gateway_bearer(home.path()),
                                                 "-H", "Content-Type: application/json", "--data", c.body});
    ASSERT_EQ(r.status, 500) << r.body << gw.read_log();
    const auto doc = r.doc();
    if (c.frame) {
      EXPECT_EQ(doc.at("id"), "c1");
      EXPECT_EQ(doc.at("ok"), false);
    }
    EXPECT_EQ(doc.at("error").at("code"), "internal_error");
    const std::string message(doc.at("error").at("message").as_string());
    EXPECT_TRUE(message.starts_with("Request failed: Refusing to overwrite " + definitions)) << message;
    std::size_t logged = 0;
    for (const auto& record : full_disk_log_records(gw.read_log()))
      if (record.at("msg") == c.logged.c_str()) {
        ++logged;
        EXPECT_EQ(record.at("level"), "Error");
        EXPECT_EQ(record.at("status"), 500);
      }
    EXPECT_EQ(logged, 1U) << gw.read_log();
  }
  EXPECT_EQ(testsupport::read_file(definitions), "{not json");
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
