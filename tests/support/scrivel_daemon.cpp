#include "support/scrivel_daemon.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.hpp"
#include "support/pace.hpp"

namespace json = platform::json;

namespace testsupport {

// The daemon's children make their temporary folders (an eval run's fixture, a tool's output) inside the
// test's own folder, which goes with the test, and never leave them in the machine's /tmp.
ScrivelDaemon::ScrivelDaemon(const std::string& serve_name) : serve_(dir_.path() + "/" + serve_name) {
  std::filesystem::create_directories(dir_.path() + "/tmp");
  // A home that is not there ends every command that reads it: the test's home is a folder from the start.
  std::filesystem::create_directories(home_);
  env_["TMPDIR"] = dir_.path() + "/tmp";
}

void ScrivelDaemon::start_daemon() {
  auto started = run_tarnwick({"daemon", "--detach", "--port", "0", "--serve", serve_}, options());
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  auto info = json::parse(read_file(state_dir() + "/daemon.json"));
  port_ = std::to_string(info.at("port").as_int64());
  daemon_process_ = static_cast<pid_t>(info.at("pid").as_int64());
}

void ScrivelDaemon::TearDown() {
  // The daemon this fixture started and the one daemon.json names now (a test may have had another take
  // over), ended whatever happens to the request to stop (a loaded machine, a sanitizer build).
  end_processes({daemon_process_, recorded_daemon_pid(state_dir() + "/daemon.json")}, [&] { shutdown(); });
}

bool ScrivelDaemon::answers_at_recorded_port() {
  try {
    auto info = json::parse(read_file(state_dir() + "/daemon.json"));
    port_ = std::to_string(info.at("port").as_int64());
  } catch (const std::exception&) {
    return false;
  }
  return run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base() + "/v1/health"}, options()).out ==
         "200";
}

void ScrivelDaemon::shutdown() const {
  if (!port_.empty()) curl({"-X", "POST", base() + "/v1/shutdown"});
}

void ScrivelDaemon::stop() {
  if (port_.empty()) return;
  const pid_t recorded = recorded_daemon_pid(state_dir() + "/daemon.json");
  if (daemon_process_ > 0 || recorded > 0) {
    // Ended, not only deaf: a daemon goes on after its listener closed (its last records, a sanitizer
    // build's leak check), and one left running writes in the test's folder after it is gone.
    end_processes({daemon_process_, recorded}, [&] { shutdown(); });
  } else {
    shutdown();
    EXPECT_TRUE(wait_until([&] {
      return run({"curl", "-s", "-o", "/dev/null", base() + "/v1/health"}, options()).status != 0;
    })) << "the daemon at "
        << base() << " still answers";
  }
  daemon_process_ = 0;
  port_.clear();
}

void ScrivelDaemon::start_with_fake_provider() {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(state_dir());
  write_fake_provider();
  start_daemon();
}

void ScrivelDaemon::start_in_empty_book() {
  clear_provider_keys(env_);
  std::filesystem::create_directories(book());
  start_with_fake_provider();
}

RunOptions ScrivelDaemon::options() const {
  RunOptions o;
  o.env["HOME"] = home_;
  o.env["CI"] = std::nullopt;
  for (const auto& [name, value] : env_) o.env[name] = value;
  if (!path_first_.empty()) {
    const char* path = std::getenv("PATH");
    o.env["PATH"] = path_first_ + ":" + (path ? path : "/usr/bin:/bin");
  }
  o.cwd = serve_;
  o.timeout_ms = timeout_ms_;
  return o;
}

std::string ScrivelDaemon::store(bool archived) const {
  return state_dir() + "/scrivel/" + (archived ? "archived/" : "") + "sessions";
}

std::string ScrivelDaemon::journal_path(const std::string& session) const {
  return store() + "/" + session + "/journal.jsonl";
}

void ScrivelDaemon::write_fake_provider(const std::string& provider_base) const {
  write_file(state_dir() + "/providers.json", R"({"providers":{"fake":{"baseUrl":")" + provider_base +
                                                  R"(","apiKey":"k","models":[{"id":"m"}]}}})");
}

void ScrivelDaemon::init_git_book() const {
  auto options = this->options();
  options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", book()});
    auto r = run(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  write_file(home_ + "/.gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n");
  git({"init", "-q"});
  write_file(book() + "/README.md", "book\n");
  git({"add", "README.md"});
  git({"commit", "-q", "-m", "start"});
}

std::vector<std::string> ScrivelDaemon::curl_args(std::vector<std::string> args) const {
  std::vector<std::string> argv{"curl"};
  argv.insert(argv.end(), curl_flags_.begin(), curl_flags_.end());
  argv.insert(argv.end(), {"-w", "\n%{http_code}"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string ScrivelDaemon::curl(std::vector<std::string> args) const {
  return run(curl_args(std::move(args)), options()).out;
}

std::string ScrivelDaemon::post(const std::string& path, const std::string& body) const {
  return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, base() + path});
}

json::value ScrivelDaemon::body_of(const std::string& answer) { return json::parse(raw_body(answer)); }

std::string ScrivelDaemon::raw_body(const std::string& answer) {
  return answer.substr(0, answer.rfind('\n'));
}

std::string ScrivelDaemon::status_of(const std::string& answer) {
  return answer.substr(answer.rfind('\n') + 1);
}

std::vector<json::value> ScrivelDaemon::journal(const std::string& session) const {
  std::vector<json::value> out;
  std::ifstream in(journal_path(session));
  // The daemon may be appending while a test reads without its lock: a last line without its newline is
  // still being written and is left for the next read.
  for (std::string line; std::getline(in, line) && !in.eof();) out.push_back(json::parse(line));
  return out;
}

std::vector<std::string> ScrivelDaemon::event_kinds(const std::string& session) const {
  std::vector<std::string> out;
  for (const auto& record : journal(session))
    if (record.at("record_kind") == "event") out.emplace_back(record.at("payload").at("kind").as_string());
  return out;
}

std::vector<std::string> ScrivelDaemon::tail(std::size_t from) const {
  std::vector<std::string> out;
  auto records = journal();
  for (auto i = from; i < records.size(); ++i) {
    const auto& payload = records[i].at("payload").as_object();
    std::string what;
    if (const auto* kind = payload.if_contains("kind"); kind && kind->is_string())
      what = std::string(kind->as_string());
    if (records[i].at("record_kind") == "runtime-receipt")
      what = std::string(payload.at("status").as_string());
    out.push_back(std::string(records[i].at("record_kind").as_string()) + " " + what);
  }
  return out;
}

bool ScrivelDaemon::services_ended() const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadedMachineBoundMs);
  while (true) {
    std::size_t started = 0;
    std::size_t ended = 0;
    for (const auto& record : journal()) {
      const auto* kind = record.at("payload").as_object().if_contains("kind");
      if (record.at("record_kind") != "event" || !kind) continue;
      if (*kind == "runtime.service_started") ++started;
      if (*kind == "runtime.service_finished" || *kind == "runtime.service_failed") ++ended;
    }
    if (started == ended) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

json::value ScrivelDaemon::journal_record(std::int64_t sequence, const std::string& record_kind,
                                          const std::string& record_id, const json::value& command_id,
                                          const json::value& payload) {
  return json::value{{"kind", "ostrane-conversation-journal-record"},
                     {"contract_id", "ostrane-conversation-journal.v1"},
                     {"session_id", "s1"},
                     {"sequence", sequence},
                     {"record_id", record_id},
                     {"record_kind", record_kind},
                     {"command_id", command_id},
                     {"client_turn_id", ""},
                     {"recorded_at", 1},
                     {"payload", payload}};
}

}  // namespace testsupport
