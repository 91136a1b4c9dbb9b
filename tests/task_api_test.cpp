// The coding daemon's agent-task API end to end: the built binary as daemon (and, through it, as task
// server children) in a temporary HOME with a loopback fake OpenAI-compatible provider, driven with curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/http_answer.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

// Coroutines here take references and lambda coroutines capture only where the call is awaited in the same
// statement (platform::block_on, `until`) (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using testsupport::free_port;
using testsupport::text_reply;

using Answer = testsupport::HttpAnswer;
using testsupport::parse_answer;
using testsupport::proc_file;
using testsupport::sse_events;

// The task servers a process started: its children, with a child that dies with it (which runs under a
// supervisor, "tw-supervisor") counted as the command the supervisor runs.
std::vector<int> children_of(int pid) {
  // A supervisor is left out and its own children take its place, so callers can signal or inspect
  // the returned pids as the task servers themselves. A supervisor without a child adds nothing,
  // which lets an empty list mean that no task server runs.
  std::vector<int> out;
  for (int kid : testsupport::children_of(pid)) {
    // The kernel ends comm with a newline, hence the one in the literal. The name's 13 characters
    // fit the 15 that comm keeps; a longer one would be cut and not match.
    if (proc_file(kid, "comm") != "tw-supervisor\n") {
      out.push_back(kid);
      continue;
    }
    auto commands = testsupport::children_of(kid);
    out.insert(out.end(), commands.begin(), commands.end());
  }
  return out;
}

// A background process with its standard output and error added to one file; killed when it goes away.
class Proc : public testsupport::Child {
 public:
  Proc(std::vector<std::string> argv, const testsupport::EnvChanges& changes, const std::string& cwd,
       std::string out)
      : Child(std::move(argv), changes, cwd, std::move(out), /*append=*/true) {}
};

// GoogleTest builds a new fixture for each test, so each has its own temporary root, daemon and
// port. The usual order is configure, then start_daemon, which fills in `port`, then curl and
// follow, which need it, and stop_daemon last. Members are destroyed in reverse order, so the
// daemon is killed before the directory it works in goes away.
class TaskApiTest : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  // The two initialisers read root, so root has to stay declared before them.
  std::string serve = root.path() + "/serve";
  std::string work = root.path() + "/work";
  // Null until start_daemon runs. The detached-daemon test leaves it null and ends its process
  // itself.
  std::unique_ptr<Proc> daemon;
  int port = 0;

  void SetUp() override {
    fs::create_directories(serve);
    fs::create_directories(work);
  }

  // Lies under the HOME that env() sets. The tests put the provider file, the settings and the
  // model catalogue here, and look here for the daemon.json and credentials the daemon writes.
  std::string product() const { return serve + "/.ostrane/products/tarnwick"; }

  // Sets up one provider, "fake", with the models m and n; created tasks show the first as
  // "fake/m". tarnwick.json is written only when a register timeout is given, and a test that
  // needs other settings writes that file whole afterwards. `provider_base` is pasted in
  // unescaped.
  void configure(const std::string& provider_base, std::optional<std::int64_t> register_timeout_ms = {}) {
    fs::create_directories(product());
    testsupport::write_file(product() + "/providers.json",
                            R"({"providers":{"fake":{"baseUrl":")" + provider_base +
                                R"(","apiKey":"sk-test","models":[{"id":"m"},{"id":"n"}]}}})");
    if (register_timeout_ms)
      testsupport::write_file(product() + "/tarnwick.json", R"({"daemon":{"task_register_timeout_ms":)" +
                                                                std::to_string(*register_timeout_ms) + "}}");
  }

  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    // With HOME inside the temporary root, settings and credentials stay out of the home of
    // whoever runs the tests. GIT_CONFIG_NOSYSTEM makes git skip the machine's system-wide
    // configuration too.
    e["HOME"] = serve;
    e["GIT_CONFIG_NOSYSTEM"] = "1";
    e["CI"] = std::nullopt;
    testsupport::clear_provider_keys(e);
    e["TARNWICK_SERVER_TOKEN"] = std::nullopt;
    return e;
  }

  // Starts the daemon (with its own executable, or `exec` as the task executable) and waits for its port.
  Task<void> start_daemon(std::optional<std::string> exec = {}) {
    // Port 0 leaves the choice to the system, so tests running side by side do not collide. The
    // port actually taken is learnt from daemon.json below.
    std::vector<std::string> argv{testsupport::tarnwick_bin(), "daemon", "--port", "0", "--serve", serve};
    if (exec) argv.push_back(*exec);
    daemon = std::make_unique<Proc>(argv, env(), serve, root.path() + "/daemon.log");
    static const std::regex re(R"("port":([0-9]+))");
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 50) {
      // The file is read afresh each time round, and a missing one counts as empty text, which the
      // regex does not match.
      std::string info =
          fs::exists(product() + "/daemon.json") ? testsupport::read_file(product() + "/daemon.json") : "";
      std::smatch m;
      // Both have to be there: a file without a port yet, or one that does not hold this process's
      // pid, keeps the loop waiting. From "port":40123 the capture m[1] is 40123.
      if (std::regex_search(info, m, re) && info.find(std::to_string(daemon->pid())) != std::string::npos) {
        port = std::stoi(m[1]);
        co_return;
      }
      co_await platform::sleep_ms(50);
    }
    // This records a failure without ending the test. `port` stays 0, so later requests fail as
    // well, and the log added here tells why.
    ADD_FAILURE() << "daemon did not start: " << daemon->output();
  }

  Task<Answer> curl(std::string method, std::string path, std::optional<std::string> body = {},
                    int max_time = 60, std::vector<std::string> headers = {}) const {
    // -i puts the status line and headers in the output for parse_answer to split off, and
    // --path-as-is stops curl from tidying dot segments out of the path. curl's own exit status is
    // not looked at, so a request that got no answer shows in the caller's checks on the result.
    auto argv = testsupport::curl_request(
        "http://127.0.0.1:" + std::to_string(port) + path,
        {"-s", "-i", "--path-as-is", "--max-time", std::to_string(max_time), "-X", method}, headers, body);
    auto r = co_await platform::run_blocking([argv] { return testsupport::run(argv); });
    co_return parse_answer(r.out);
  }

  // `curl -N` on a stream, output in a file.
  std::unique_ptr<Proc> follow(const std::string& path) {
    // -N turns off curl's output buffering, so events reach the file as they arrive. There is no
    // time limit: the stream lasts until the server ends it or the caller drops the returned
    // object, which kills curl. Proc appends, so the running number gives each follower a file of
    // its own, stream1 first, and two streams do not mix.
    return std::make_unique<Proc>(
        std::vector<std::string>{"curl", "-s", "-N", "http://127.0.0.1:" + std::to_string(port) + path},
        env(), work, root.path() + "/stream" + std::to_string(++streams_));
  }

  // Looks every 50 ms and once more after the time is up, so a condition that comes true during
  // the last sleep still counts. With ms = 120 the looks come at about 0, 50, 100 and 150 ms. Only
  // the sleeps are counted, so a slow `done` makes the whole wait longer.
  static Task<bool> until(const std::function<bool()>& done, int ms = testsupport::kLoadedMachineBoundMs) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (done()) co_return true;
      co_await platform::sleep_ms(50);
    }
    co_return done();
  }

  // Asks for the shutdown over HTTP and then waits for the process, so that a test can read the
  // finished log afterwards. It does nothing when no daemon was started here. The result of the
  // wait is not checked; a daemon still running is killed when the fixture goes away.
  Task<void> stop_daemon() {
    if (!daemon) co_return;
    co_await curl("POST", "/v1/shutdown");
    co_await platform::run_blocking([this] { return daemon->wait(testsupport::kLoadedMachineBoundMs); });
  }

  int streams_ = 0;
};

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search moves on by one character, not by the length of the piece, so overlapping hits
  // count: "aa" is found twice in "aaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// Returns JSON text, not a value, so callers pass it through json::parse to nest it as an object;
// put in directly it would become a quoted string.
std::string user_message(const std::string& text) {
  return json::write(json::object{{"role", "user"}, {"content", text}});
}

// Follows creation from refused bodies to a running child, then compares the proxy with that child
// and tries the lock on its directory. The steps build on each other: the lock checks need the
// first task still running, and the last listing counts it together with the one in a temporary
// directory.
TEST_F(TaskApiTest, CreationRefusalsAndTheCreatedChild) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    provider.set_default_for("/v1/chat/completions", text_reply("hello"));
    configure(provider.url() + "/v1");
    // The task executable is the built one behind a wrapper that writes down the token it was given: the
    // child's own environment no longer shows it.
    const std::string wrapper = root.path() + "/recording-tarnwick";
    // "$0.token" lands beside the wrapper as recording-tarnwick.token. The exec replaces the shell
    // under the same pid, so the child found in /proc later is the built binary with its own
    // command line, not a shell waiting for it.
    testsupport::write_file(wrapper,
                            "#!/bin/sh\n"
                            "printf %s \"$TARNWICK_SERVER_TOKEN\" > \"$0.token\"\n"
                            "exec \"" +
                                testsupport::tarnwick_bin() + "\" \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    co_await start_daemon(wrapper);
    // An existing file, for the case where cwd names something that is no directory.
    testsupport::write_file(work + "/file.txt", "x");
    const std::string missing = work + "/missing";
    struct Case {
      std::string body;
      int status;
      std::string answer;  // the whole body
    };
    // The answers are compared whole, so the order of keys and the metadata are part of what is
    // tested. The last string needs the raw-string delimiter x because its text holds a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const Case cases[] = {
        {R"({"cwd":")" + missing + R"("})", 404,
         R"({"error":{"code":-1,"message":"Specified 'cwd' path does not exist: )" + missing +
             R"(","metadata":{"cwd":")" + missing + R"("}}})"},
        {R"({"cwd":")" + work + R"(/file.txt"})", 404,
         R"({"error":{"code":-1,"message":"Specified 'cwd' path is not a directory: )" + work +
             R"(/file.txt","metadata":{"cwd":")" + work + R"(/file.txt"}}})"},
        {R"({"model":"nope","cwd":")" + work + R"("})", 404,
         R"x({"error":{"code":-1,"message":"Model not found: Some(\"nope\")"}})x"},
    };
    for (const auto& c : cases) {
      auto a = co_await curl("POST", "/v1/task", c.body);
      EXPECT_EQ(a.status, c.status) << c.body;
      EXPECT_EQ(a.body, c.answer);
    }
    // Broken JSON, a wrong type for web_search, a wrong type for name, and an array in place of an
    // object. These are malformed and get 400, unlike the requests above, which are well formed
    // but name something that is not there.
    for (const std::string bad : {"{", R"({"web_search":"yes"})", R"({"name":5})", "[]"}) {
      auto a = co_await curl("POST", "/v1/task", bad);
      EXPECT_EQ(a.status, 400) << bad << a.body;
    }

    // A named task with web search and a first message.
    auto made = co_await curl("POST", "/v1/task",
                              json::write(json::object{{"name", "first"},
                                                       {"cwd", work},
                                                       {"web_search", true},
                                                       {"message", json::parse(user_message("hi"))}}));
    EXPECT_EQ(made.status, 201) << made.body << daemon->output();
    // A line break and two spaces before the key: the created answer is indented, while the error
    // bodies above are compact.
    EXPECT_NE(made.body.find("\n  \"task\": {"), std::string::npos) << made.body;
    // Held in a local of its own because `task` refers into it for much of the test.
    auto answer = made.json().as_object();
    const auto& task = answer.at("task").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : task) keys.emplace_back(kv.key());
    // Compared as a list, so a changed order or an extra key fails as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "cwd", "port", "status", "created", "updated",
                                              "web_search", "queued_messages", "model", "name"}));
    // The record as it stands when the answer is written: the first message may have started a turn.
    EXPECT_TRUE(task.at("status") == "idle" || task.at("status") == "generating") << task.at("status");
    EXPECT_EQ(task.at("web_search"), true);
    EXPECT_EQ(task.at("model"), "fake/m");
    EXPECT_EQ(task.at("created"), task.at("updated"));
    // The "message" part is there because a first message was sent; the task created without one
    // further down must lack it.
    EXPECT_TRUE(answer.at("message").as_object().contains("queued"));
    const std::string id(task.at("id").as_string());

    // The child: its command line names no token, its environment holds HOME and, once it started, not the
    // token it was given.
    auto kids = children_of(daemon->pid());
    EXPECT_EQ(kids.size(), 1u);
    // EXPECT_EQ goes on after a failure, so this guard is what keeps kids[0] from being read out
    // of an empty list.
    if (!kids.empty()) {
      std::string args = proc_file(kids[0], "cmdline");
      // /proc separates the arguments with NUL characters and puts one after the last as well.
      // Turned into spaces, that last one is why the pattern below ends in a space before its end
      // anchor.
      std::replace(args.begin(), args.end(), '\0', ' ');
      EXPECT_TRUE(
          std::regex_search(args, std::regex(" server --model fake/m --name first --port 0 --register-id "
                                             "[0-9a-f-]{36} --register-host 127.0.0.1 --register-port " +
                                             std::to_string(port) + " --web-search $")))
          << args;
      std::string environment = proc_file(kids[0], "environ");
      // The added NUL is the end of the environment entry, so a HOME that merely begins with this
      // path would not match.
      EXPECT_NE(environment.find(std::string("HOME=") + serve + '\0'), std::string::npos);
      const std::string token = testsupport::read_file(wrapper + ".token");
      // The wrapper wrote the token with printf and no newline, so the size read here is that of
      // the token alone.
      EXPECT_EQ(token.size(), 64u);
      // /proc shows the memory block the process was started with, and the wrapper's exec passed
      // the token on in that block. Unsetting the variable in the child would leave the text
      // there, so these checks hold only if the block itself no longer has it.
      EXPECT_EQ(environment.find("TARNWICK_SERVER_TOKEN="), std::string::npos);
      EXPECT_EQ(environment.find(token), std::string::npos);
      EXPECT_EQ(args.find("TOKEN"), std::string::npos);
      // The child refuses a request without its token.
      auto direct = co_await platform::run_blocking([&task] {
        return testsupport::run(
            {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
             "http://127.0.0.1:" + std::to_string(task.at("port").to_number<int>()) + "/v1/status"});
      });
      // The body went to /dev/null and -w printed the status code, so the code is the entire
      // output.
      EXPECT_EQ(direct.out, "401");

      // Proxied requests get the child's own answers; a client's Authorization header is not passed on.
      const int child_port = task.at("port").to_number<int>();
      // The first message's turn ends first: a turn still generating for one of the two requests of a pair
      // and not for the other (a machine slowed by other work) would tell the pair apart.
      auto child_status = [&]() {
        // Asks the child directly with the token the wrapper recorded, without going through the
        // daemon.
        return parse_answer(
            testsupport::run({"curl", "-s", "-i", "--max-time", "30", "-H", "Authorization: Bearer " + token,
                              "http://127.0.0.1:" + std::to_string(child_port) + "/v1/status"})
                .out);
      };
      bool idle = co_await until([&] {
        auto answer = child_status();
        // A body that is not JSON, or has no status, throws here. That counts as not idle yet, so
        // the polling goes on where the exception would otherwise end the test.
        try {
          return answer.status == 200 && answer.json().at("status") == json::value("idle");
        } catch (const std::exception&) {
          return false;
        }
      });
      EXPECT_TRUE(idle) << child_status().body;
      struct Pair {
        std::string method, proxied, direct;
        std::optional<std::string> body;
      };
      // The daemon's path minus the task id gives the child's: /v1/task/ID/status is the child's
      // /v1/status, and the bare task path is its /v1/. The last two requests may well be refused;
      // what counts is that both ways give the same answer. The task has to survive all four, as
      // the lock checks below need it running.
      const Pair pairs[] = {
          {"GET", "/v1/task/" + id + "/status?x=1", "/v1/status", {}},
          {"GET", "/v1/task/" + id + "/queued-messages", "/v1/queued-messages", {}},
          {"DELETE", "/v1/task/" + id, "/v1/", {}},
          {"POST", "/v1/task/" + id + "/external-event", "/v1/external-event", R"({"type":"nope"})"},
      };
      for (const auto& p : pairs) {
        // The direct request carries the real token, so the two answers can agree only if the
        // daemon puts the child's token in place of this wrong one.
        auto proxied = co_await curl(p.method, p.proxied, p.body, 60, {"Authorization: Bearer wrong"});
        auto straight = co_await platform::run_blocking([&] {
          std::vector<std::string> argv{
              "curl", "-s", "-i", "--max-time", "30", "-X", p.method, "-H", "Authorization: Bearer " + token};
          if (p.body)
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", *p.body});
          argv.push_back("http://127.0.0.1:" + std::to_string(child_port) + p.direct);
          return parse_answer(testsupport::run(argv).out);
        });
        EXPECT_EQ(proxied.status, straight.status) << p.proxied;
        EXPECT_EQ(proxied.body, straight.body) << p.proxied;
      }
    }

    // One directory under two spellings shares the lock.
    fs::create_symlink(work, root.path() + "/alias");
    // A trailing slash and a symbolic link both lead to the first task's directory. The refusal
    // repeats the spelling that was sent, not the resolved path.
    for (const auto& spelling : {work + "/", root.path() + "/alias"}) {
      auto again = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", spelling}}));
      EXPECT_EQ(again.status, 409) << spelling;
      EXPECT_EQ(again.message(), "A running task already exists for the specified 'cwd': " + spelling);
    }

    // No cwd: a fresh temporary directory.
    auto temp = co_await curl("POST", "/v1/task", "{}");
    EXPECT_EQ(temp.status, 201) << temp.body;
    const std::string temp_cwd(temp.json().at("task").at("cwd").as_string());
    // The daemon names the directory itself: a fixed prefix and six letters or digits.
    EXPECT_TRUE(std::regex_search(temp_cwd, std::regex("/tarnwick-server-task-[A-Za-z0-9]{6}$"))) << temp_cwd;
    EXPECT_FALSE(temp.json().as_object().contains("message"));
    EXPECT_FALSE(temp.json().at("task").as_object().contains("name"));

    auto status = co_await curl("GET", "/v1/task/" + id + "/status?x=1");
    EXPECT_EQ(status.status, 200);
    // The exact body can be expected because the first turn was waited out above; during a turn
    // the status would be "generating".
    EXPECT_EQ(status.body, R"({"status":"idle","web_search":true})");
    EXPECT_NE(status.head.find("Content-Type: application/json"), std::string::npos) << status.head;

    auto listed = co_await curl("GET", "/v1/tasks");
    // The first task and the one in the temporary directory. The refused creations left no entry.
    EXPECT_EQ(listed.json().at("tasks").as_array().size(), 2u) << listed.body;
    co_await stop_daemon();
    co_await provider.stop();
    // The daemon chose this place itself, so the clean-up of root is not relied on to remove it.
    fs::remove_all(temp_cwd);
  }());
}

// Takes one task through running, stopped, blocked and resumed, with a second task to block it and
// a third whose directory disappears. One feed stays open from before the first creation to the
// end, and the later steps search everything it has collected.
TEST_F(TaskApiTest, LookupProxyEventsAndResume) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    provider.set_default_for("/v1/chat/completions", text_reply("hello"));
    configure(provider.url() + "/v1");
    co_await start_daemon();
    struct Case {
      std::string method, path;
      int status;
      std::string answer;
    };
    // A well-formed UUID that no task has. It passes the format check and yields 404, where "abc"
    // is turned away earlier with 400.
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    const Case refusals[] = {
        {"GET", "/v1/task/abc", 400, R"({"error":{"code":-1,"message":"Invalid UUID: abc"}})"},
        {"GET", "/v1/task/abc/events", 400, R"({"error":{"code":-1,"message":"Invalid UUID: abc"}})"},
        {"POST", "/v1/task/abc/message", 400, R"({"error":{"code":-1,"message":"Invalid UUID: abc"}})"},
        {"GET", "/v1/task/" + unknown, 404,
         R"({"error":{"code":-1,"message":"Task not found: )" + unknown + "\"}}"},
        {"GET", "/v1/tasks", 200, R"({"tasks":[]})"},
    };
    for (const auto& c : refusals) {
      auto a = co_await curl(c.method, c.path);
      EXPECT_EQ(a.status, c.status) << c.path;
      EXPECT_EQ(a.body, c.answer) << c.path;
    }
    // Opened before the first task exists, so that its first event is the empty list and the
    // events counted below include those of the first turn.
    auto feed = follow("/v1/events");
    // Curl needs a moment to connect; without this wait, at(0) below would throw on an empty list.
    EXPECT_TRUE(co_await until([&] { return !sse_events(feed->output()).empty(); }));
    auto first = sse_events(feed->output());
    EXPECT_EQ(first.at(0),
              (std::pair<std::string, std::string>{"daemon.tasks.synchronized", R"({"tasks":[]})"}));

    auto made = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", work}}));
    EXPECT_EQ(made.status, 201) << made.body << daemon->output();
    const std::string id(made.json().at("task").at("id").as_string());
    // The proxy streams the body on as it came, here chunked.
    auto sent = co_await curl("POST", "/v1/task/" + id + "/message",
                              json::write(json::object{{"message", json::parse(user_message("hi"))}}), 60,
                              {"Transfer-Encoding: chunked"});
    EXPECT_EQ(sent.status, 200) << sent.body;
    // The turn's start and end reach the feed.
    EXPECT_TRUE(co_await until([&] {
      // Each matching event adds one. More than two are accepted, since the feed may carry further
      // changes beside the turn's start and end.
      int changed = 0;
      for (const auto& [name, data] : sse_events(feed->output())) changed += name == "daemon.task.changed";
      return changed >= 2;
    })) << feed->output();
    // The lookup asks the child, which says "generating" until its turn has finished saving, a moment after
    // the turn's end reached the feed.
    Answer lookup;
    // `until` takes a plain predicate, which cannot co_await a request, so the polling is written
    // out here with the same time bound.
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 100) {
      lookup = co_await curl("GET", "/v1/task/" + id);
      if (lookup.body.find(R"("status":"idle")") != std::string::npos) break;
      co_await platform::sleep_ms(100);
    }
    EXPECT_EQ(lookup.json().at("task").at("status"), "idle") << lookup.body;

    // Two followers of the task's log get the same history.
    auto a = follow("/v1/task/" + id + "/events");
    auto b = follow("/v1/task/" + id + "/events");
    // The event that names PostConversation marks the end of a turn, so both followers are known
    // to hold the full turn before they are compared.
    auto has_end = [](const Proc& p) { return p.output().find("PostConversation") != std::string::npos; };
    EXPECT_TRUE(co_await until([&] { return has_end(*a) && has_end(*b); })) << a->output();
    // Compared up to the turn's end: one reader may already hold a later event the other has yet to get.
    auto to_end = [](std::vector<std::pair<std::string, std::string>> events) {
      // Cuts after the first event whose data names the turn's end and keeps that event: from
      // start, end, extra it leaves start, end. A list without such an event is returned whole, as
      // nothing may be erased past end().
      auto end = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.second.find("PostConversation") != std::string::npos;
      });
      if (end != events.end()) events.erase(end + 1, events.end());
      return events;
    };
    EXPECT_EQ(to_end(sse_events(a->output())), to_end(sse_events(b->output())));
    EXPECT_EQ(sse_events(a->output()).at(0).first, "tarnwick.queued_messages.synchronized");

    // The child ends: the task leaves the running list and comes back as stopped from its conversation.
    auto kids = children_of(daemon->pid());
    EXPECT_EQ(kids.size(), 1u);
    // The signal goes to the task server itself and not to a supervisor, which children_of has
    // already looked through.
    if (!kids.empty()) ::kill(kids[0], SIGTERM);
    EXPECT_TRUE(co_await until([&]() -> bool { return children_of(daemon->pid()).empty(); }));
    // The listing until it holds `piece` (a loaded machine reaps the child late).
    Answer listed;
    // `piece` is taken by value because it has to live across the suspensions. `listed` keeps the
    // last answer even when the time runs out, so the expectations after each call are what report
    // a listing that never came right.
    auto list_until = [&](std::string piece) -> Task<void> {
      for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 100) {
        listed = co_await curl("GET", "/v1/tasks");
        if (listed.body.find(piece) != std::string::npos) co_return;
        co_await platform::sleep_ms(100);
      }
    };
    co_await list_until("\"stopped\"");
    EXPECT_NE(listed.body.find(R"("id":")" + id + R"(","cwd":")"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"("status":"stopped")"), std::string::npos) << listed.body;

    // Another task running in its directory keeps it from resuming.
    auto other = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", work + "/"}}));
    EXPECT_EQ(other.status, 201) << other.body;
    const std::string other_id(other.json().at("task").at("id").as_string());
    // A status request would resume the stopped task, so it runs into the lock with 409 instead of
    // reporting "stopped".
    auto blocked = co_await curl("GET", "/v1/task/" + id + "/status");
    EXPECT_EQ(blocked.status, 409) << blocked.body;
    // The message names the stopped task's own cwd, without the slash the running task was created
    // with.
    EXPECT_EQ(blocked.body, R"({"error":{"code":-1,"message":"A running task already exists for the )"
                            R"(specified 'cwd': )" +
                                work + R"(","metadata":{"cwd":")" + work + R"("}}})");
    // Only the second task runs at this point, so signalling all children ends just that one and
    // frees the directory.
    for (int kid : children_of(daemon->pid())) ::kill(kid, SIGTERM);
    EXPECT_TRUE(co_await until([&]() -> bool { return children_of(daemon->pid()).empty(); }));
    // The process being gone is not enough, as the daemon has to notice it as well. 300 looks with
    // 100 ms between them make 30 seconds, not counting the requests. A stopped record ends the
    // wait, and so does any status other than 200.
    for (int i = 0; i < 300; ++i) {
      auto gone_other = co_await curl("GET", "/v1/task/" + other_id);
      if (gone_other.status != 200 || gone_other.body.find(R"("status":"stopped")") != std::string::npos)
        break;
      co_await platform::sleep_ms(100);
    }

    // Quiet periods carry keep-alive comments.
    EXPECT_TRUE(co_await until([&] { return feed->output().find(": keep-alive\n\n") != std::string::npos; }));

    // A proxied request resumes it under the same id.
    auto resumed = co_await curl("GET", "/v1/task/" + id + "/status");
    EXPECT_EQ(resumed.status, 200) << resumed.body << daemon->output();
    auto after = co_await curl("GET", "/v1/task/" + id);
    EXPECT_EQ(after.json().at("task").at("status"), "idle") << after.body;
    // A port in the record shows that a server stands behind the old id again.
    EXPECT_EQ(after.json().at("task").as_object().contains("port"), true);

    // A stopped task whose directory is gone is not resumed.
    const std::string gone = root.path() + "/gone";
    fs::create_directories(gone);
    auto second =
        co_await curl("POST", "/v1/task",
                      json::write(json::object{{"cwd", gone}, {"message", json::parse(user_message("hi"))}}));
    EXPECT_EQ(second.status, 201) << second.body;
    const std::string second_id(second.json().at("task").at("id").as_string());
    // Its turn starts and ends, which saves the conversation.
    EXPECT_TRUE(co_await until([&] {
      // The feed still holds the first task's events, so only those that name the new id count
      // here.
      int changed = 0;
      for (const auto& [name, data] : sse_events(feed->output()))
        changed += name == "daemon.task.changed" && data.find(second_id) != std::string::npos;
      return changed >= 2;
    })) << feed->output();
    // Two task servers run now, and the link to the working directory in /proc tells them apart.
    // The link shows the resolved path, so the directory has to be made canonical before the
    // comparison.
    for (int kid : children_of(daemon->pid()))
      if (fs::read_symlink("/proc/" + std::to_string(kid) + "/cwd") == fs::canonical(gone))
        ::kill(kid, SIGTERM);
    // The piece ties id, cwd and status together, so another task that is stopped already does not
    // end the wait.
    co_await list_until(R"("id":")" + second_id + R"(","cwd":")" + gone + R"(","status":"stopped")");
    EXPECT_NE(listed.body.find(R"("id":")" + second_id + R"(","cwd":")" + gone + R"(","status":"stopped")"),
              std::string::npos)
        << listed.body;
    // Removed only after the task was listed as stopped, so the refusal below is due to the
    // missing directory and not to a task still running.
    fs::remove_all(gone);
    auto refused = co_await curl("POST", "/v1/task/" + second_id + "/message", "{}");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body,
              R"({"error":{"code":-1,"message":"Cannot resume conversation: working directory has been )"
              R"(removed","metadata":{"cwd":")" +
                  gone + R"(","task_id":")" + second_id + R"("}}})");
    co_await stop_daemon();
    co_await provider.stop();
  }());
}

// Goes into the daemon's settings and into the time bounds the test checks, so the two stay in
// step.
constexpr std::int64_t kRegisterWaitMs = 5000;

// One script plays both failures. Until the file fake-tarnwick.exit exists it stays alive without
// registering, which has to run into the timeout; after that it exits with status 3, which has to
// be answered without waiting.
TEST_F(TaskApiTest, ChildrenThatNeverRegister) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    // A register wait long enough that the child that exits early is surely answered before it ends, on a
    // loaded machine too.
    configure(provider.url() + "/v1", kRegisterWaitMs);
    const std::string script = root.path() + "/fake-tarnwick";
    // The pid is written before the exec, which keeps it, so the file names the process that goes
    // on as sleep and that the daemon has to kill.
    testsupport::write_file(script,
                            "#!/bin/sh\n"
                            "if [ -e \"$0.exit\" ]; then exit 3; fi\n"
                            "echo $$ > \"$0.pid\"\n"
                            "exec sleep 60\n");
    ::chmod(script.c_str(), 0755);
    co_await start_daemon(script);
    auto started = std::chrono::steady_clock::now();
    auto late = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", work}}));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(late.status, 500) << late.body;
    EXPECT_EQ(late.body, R"({"error":{"code":-1,"message":"Timed out waiting for task to register"}})");
    // The lower bound shows that the wait really was waited out. The upper one leaves room for a
    // slow machine: 5000 ms plus the bound used elsewhere.
    EXPECT_GE(took, std::chrono::milliseconds(kRegisterWaitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kRegisterWaitMs + testsupport::kLoadedMachineBoundMs));
    // The given-up child was killed.
    int child = std::stoi(testsupport::read_file(script + ".pid"));
    // Signal 0 only asks whether the process exists. One that has died but has not been reaped
    // still does, so this waits until it is reaped too.
    EXPECT_TRUE(co_await until([&] { return ::kill(child, 0) != 0; }));

    // From here on the same script exits at once with status 3, the number the message below
    // repeats.
    testsupport::write_file(script + ".exit", "");
    // The exit answers the wait: one waited out says it timed out instead.
    auto early = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", work}}));
    EXPECT_EQ(early.status, 500);
    EXPECT_EQ(early.message(), "Task process exited before registering (status 3)")
        << "the exit was waited out";
    // A registration nobody waits for is refused.
    auto stray = co_await curl("POST", "/v1/task/register",
                               R"({"id":"x","port":1,"new_id":")" + std::string(36, '0').replace(8, 1, "-") +
                                   R"(","cwd":"/","web_search":false,"model":"m"})");
    // The new_id has the length of a UUID but just one dash: 36 zeros with the ninth turned into a
    // dash. It may be refused as malformed or as unknown, and either will do.
    EXPECT_TRUE(stray.status == 404 || stray.status == 400) << stray.body;
    // Neither byte can occur in UTF-8 text. This route answers a bad body with a bare JSON string
    // where other routes send an error object, hence the outer quotes here and as_string below.
    // Inside it the bytes are spelt out as escapes whose backslashes JSON doubles.
    auto bytes = co_await curl("POST", "/v1/task/register", std::string("\xff\xfe"));
    EXPECT_EQ(bytes.status, 400);
    EXPECT_EQ(bytes.body, R"("Invalid UTF-8 in request body: b\"\\xff\\xfe\"")");
    auto text = co_await curl("POST", "/v1/task/register", "{");
    EXPECT_EQ(text.status, 400);
    EXPECT_TRUE(text.json().as_string().starts_with("Invalid JSON in request body: ")) << text.body;
    // This one is valid JSON, so it gets past the parser and fails one step later for its missing
    // fields, with a prefix of its own.
    auto broken = co_await curl("POST", "/v1/task/register", R"({"id":"x"})");
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(broken.json().as_string().starts_with("Failed to decode RegisterRequest: ")) << broken.body;
    co_await stop_daemon();
    co_await provider.stop();
  }());
}

TEST_F(TaskApiTest, ModelList) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    // A catalogue with a repeated name: the first model is the default, the repeat is listed once.
    fs::create_directories(product() + "/models");
    // The repeat carries another model_name, a2, so it is `name` alone that makes it a repeat.
    // Three entries, cat/a, cat/b and cat/a, come out as two.
    testsupport::write_file(product() + "/models/models.json",
                            R"([{"name":"cat/a","model_name":"a","model_type":"saas/openai"},)"
                            R"({"name":"cat/b","model_name":"b","model_type":"saas/openai"},)"
                            R"({"name":"cat/a","model_name":"a2","model_type":"saas/openai"}])");
    co_await start_daemon();
    auto a = co_await curl("GET", "/v1/models?x=1");
    EXPECT_EQ(a.status, 200);
    // The provider's models m and n, which configure wrote, are not in the list: with this
    // catalogue present only its own entries are. The query string makes no difference.
    EXPECT_EQ(a.body, R"({"models":[{"name":"cat/a","default":true},{"name":"cat/b","default":false}],)"
                      R"("default_model":"cat/a","ready":true})");
    co_await stop_daemon();
    co_await provider.stop();
  }());
}

// Encodes without padding and with - and _ as the last two characters, the form the parts of a JWT
// have. "M" is 01001101: the first six bits, 010011, are 19 and give T; the remaining 01 is filled
// up to 010000, which is 16 and gives Q, so the result is "TQ".
std::string base64url(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  // Read as unsigned, because a plain char from 0x80 up could be negative and would set all the
  // higher bits in the next step.
  for (unsigned char c : in) {
    // Bits already written stay above the `count` still to come and are masked off or shifted out
    // at the top. At most 4 are left over when the next 8 arrive, so no more than 12 are ever in
    // use.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      out += kAlphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // Two or four bits can be left here, and zeros fill them up to six. An input whose length is a
  // multiple of three leaves none.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// Three parts joined by dots, as in a JWT, with a fixed text in the place of the signature. The
// email and the plan come back in the status the sign-in test expects, so those claims have to
// stay in step with it.
std::string id_token(const std::string& email) {
  json::object claims{{"email", email},
                      {"https://api.openai.com/auth",
                       json::object{{"chatgpt_account_id", "acc-1"}, {"chatgpt_plan_type", "plus"}}}};
  return base64url(R"({"alg":"none"})") + "." + base64url(json::write(claims)) + ".sig";
}

// The test plays the browser and the fake server plays the issuer. A successful start opens a
// listener on the one callback port, and a callback or the time limit ends it, so each listener
// has to be gone before the next start can succeed.
TEST_F(TaskApiTest, CodexSignIn) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer issuer;
    configure(issuer.url() + "/v1");
    // Picked beforehand because the test itself has to send callbacks to this port; the daemon
    // takes it from the settings.
    const int callback = free_port();
    // Replaces any tarnwick.json as a whole. Three seconds keep the timeout step at the end short,
    // but the callbacks sent before it have to arrive within that time as well.
    testsupport::write_file(product() + "/tarnwick.json", R"({"services":{"codexLogin":{"issuer":")" +
                                                              issuer.url() +
                                                              R"(","loginTimeoutMs":3000,"callbackPort":)" +
                                                              std::to_string(callback) + "}}}");
    co_await start_daemon();
    auto feed = follow("/v1/events");
    auto before = co_await curl("GET", "/v1/auth/status");
    EXPECT_EQ(before.body, R"({"codex":{"authenticated":false},"copilot":{"authenticated":false}})");

    // Plays the browser coming back from the issuer. `query` brings its own question mark and must
    // already be percent-encoded, as it goes into the URL unchanged.
    auto page = [&](const std::string& query) -> Task<Answer> {
      auto argv = std::vector<std::string>{
          "curl",       "-s", "-i",
          "--max-time", "30", "http://127.0.0.1:" + std::to_string(callback) + "/auth/callback" + query};
      auto r = co_await platform::run_blocking([argv] { return testsupport::run(argv); });
      co_return parse_answer(r.out);
    };
    // Begins a sign-in and returns its state, after checking that the URL the user is sent to
    // carries the same one. The callback that follows needs that value.
    auto start = [&]() -> Task<std::string> {
      auto a = co_await curl("POST", "/v1/auth/codex/start");
      EXPECT_EQ(a.status, 200) << a.body;
      auto answer = a.json().as_object();
      std::string state(answer.at("state").as_string());
      EXPECT_EQ(state.size(), 43u);
      EXPECT_NE(std::string(answer.at("auth_url").as_string()).find("state=" + state), std::string::npos);
      co_return state;
    };

    struct Case {
      std::string query;  // "<state>" stands for the pending state
      std::string page;   // the failure text in the page
      std::string event;  // the failure notice's message
    };
    // Meant for the last case, the one with both a code and the right state, which is the only one
    // to get as far as the exchange.
    issuer.push_for("/oauth/token", FakeReply::text(400, "bad code"));
    // Error text reaches the page and the event in different forms: %3C in the query is the HTML
    // entity for a less-than sign in the page and the plain character in the event. Without a
    // description both say "Unknown error". The cases also fix which lack is reported for which
    // query. An empty `event` means the notice is not checked.
    const Case failures[] = {
        {"?error=access_denied&error_description=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
         "Login failed: access_denied - &lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
        {"?error=denied", "Login failed: denied - Unknown error", "Unknown error"},
        {"?state=<state>", "Missing authorization code", "Missing authorization code"},
        {"?code=c", "Missing state parameter", "Missing state parameter"},
        {"?code=c&state=wrong", "Invalid or expired state. Please try logging in again.",
         "Invalid or expired state"},
        {"?code=c&state=<state>", "Token exchange failed: ", ""},
    };
    // Counts listeners over the entire test. The log only grows, so the end of the third listener
    // shows as the third such line, and waiting for any line at all would be satisfied by an
    // earlier one.
    std::size_t stopped = 0;
    for (const auto& c : failures) {
      // A failed callback uses up its sign-in, so each case needs a start and a state of its own.
      auto state = co_await start();
      auto query = std::regex_replace(c.query, std::regex("<state>"), state);
      auto a = co_await page(query);
      EXPECT_EQ(a.status, 400) << query;
      EXPECT_NE(a.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
      // Only the beginning of the paragraph is compared, so the last case need not spell out what
      // follows "Token exchange failed: ".
      EXPECT_NE(a.body.find("  <p>" + c.page), std::string::npos) << a.body;
      EXPECT_EQ(a.body.find("<script>alert"), std::string::npos);
      // The listener stops, which frees the port for the next start.
      ++stopped;
      EXPECT_TRUE(co_await until(
          [&] { return occurrences(daemon->output(), "[DEBUG] OAuth callback server stopped") == stopped; }));
      if (!c.event.empty())
        EXPECT_NE(feed->output().find(json::write(json::object{{"provider", "codex"}, {"message", c.event}})),
                  std::string::npos)
            << feed->output();
    }

    // A second start while a listener holds the port is refused.
    auto state = co_await start();
    // The refusal must leave the sign-in in progress alone: the callback further down completes it
    // with the state from the start before this one.
    auto busy = co_await curl("POST", "/v1/auth/codex/start");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.message(), "Codex login callback port " + std::to_string(callback) + " is in use");

    issuer.push_for("/oauth/token",
                    FakeReply::json(200, json::object{{"id_token", id_token("me@example.com")},
                                                      {"access_token", "at-secret"},
                                                      {"refresh_token", "rt-secret"}}));
    auto ok = co_await page("?code=good&state=" + state);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(ok.body.find("<p>Logged in as me@example.com</p>"), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find("provider: 'codex'"), std::string::npos);
    ++stopped;
    EXPECT_TRUE(co_await until(
        [&] { return occurrences(daemon->output(), "[DEBUG] OAuth callback server stopped") == stopped; }));
    const std::string file = product() + "/credentials/codex-credentials.json";
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type from the mode and keeps the permission bits; 0600 lets the
    // owner read and write and nobody else do either.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The last request the issuer has received so far is the exchange for the successful callback.
    auto exchange = issuer.requests().back();
    EXPECT_NE(exchange.body.find("code=good"), std::string::npos);
    auto after = co_await curl("GET", "/v1/auth/status");
    EXPECT_EQ(after.body, R"({"codex":{"authenticated":true,"email":"me@example.com","plan":"plus"},)"
                          R"("copilot":{"authenticated":false}})");
    EXPECT_TRUE(co_await until([&] {
      auto events = sse_events(feed->output());
      // Exactly one is expected although seven sign-ins have ended by now, since the six failures
      // must not be announced as completed.
      return std::ranges::count(events, std::pair<std::string, std::string>{"auth.login.completed",
                                                                            R"({"provider":"codex"})"}) == 1;
    })) << feed->output();
    auto out = feed->output();
    // Followers are told that the sign-in is complete before they are told the new status.
    EXPECT_LT(out.find("auth.login.completed"), out.find(R"({"provider":"codex","authenticated":true})"));

    auto logout = co_await curl("POST", "/v1/auth/codex/logout");
    EXPECT_EQ(logout.body, R"({"success": true})");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(co_await until([&] {
      return feed->output().find(R"({"provider":"codex","authenticated":false})") != std::string::npos;
    }));
    // A sign-in nobody completes ends with its listener's time limit.
    co_await start();
    EXPECT_TRUE(co_await until([&] {
      return feed->output().find(R"({"provider":"codex","message":"Login timeout"})") != std::string::npos;
    })) << feed->output();
    co_await stop_daemon();
    // The state and the tokens never reach the output.
    auto log = daemon->output();
    // Finding this debug line shows that callbacks do get logged, which gives the two absences
    // below their meaning. `state` is the one from the successful sign-in.
    EXPECT_NE(log.find("[DEBUG] Received OAuth callback"), std::string::npos);
    EXPECT_EQ(log.find(state), std::string::npos);
    EXPECT_EQ(log.find("at-secret"), std::string::npos);
    co_await issuer.stop();
  }());
}

// Here the user has no callback to send: the daemon fetches a device code, polls until a token is
// granted and exchanges it for a second one. The fake server plays both GitHub bases, so all these
// requests can be counted in one place.
TEST_F(TaskApiTest, CopilotSignIn) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer github;
    configure(github.url() + "/v1");
    testsupport::write_file(product() + "/tarnwick.json",
                            R"({"services":{"copilotLogin":{"githubApiBase":")" + github.url() +
                                R"(","githubWebBase":")" + github.url() + R"("}}})");
    github.push_for("/login/device/code",
                    FakeReply::json(200, json::object{{"device_code", "dc-secret"},
                                                      {"user_code", "ABCD-1234"},
                                                      {"verification_uri", "https://x/device"},
                                                      {"expires_in", 60},
                                                      {"interval", 1}}));
    // Two answers to the polls, used in this order: still pending, then the token. They are the
    // reason exactly two polls are expected below.
    github.push_for("/login/oauth/access_token",
                    FakeReply::json(200, json::object{{"error", "authorization_pending"}}));
    github.push_for("/login/oauth/access_token",
                    FakeReply::json(200, json::object{{"access_token", "gho-secret"}}));
    github.push_for("/copilot_internal/v2/token",
                    FakeReply::json(200, json::object{{"token", "cop-secret"}, {"expires_at", 4102444800}}));
    co_await start_daemon();
    auto feed = follow("/v1/events");
    auto a = co_await curl("POST", "/v1/auth/copilot/start");
    EXPECT_EQ(a.status, 200);
    // The whole body is compared, so it also shows that the device code is kept back and the
    // caller sees just the user code.
    EXPECT_EQ(
        a.body,
        R"({"user_code":"ABCD-1234","verification_uri":"https://x/device","expires_in":60,"interval":1})");
    EXPECT_TRUE(co_await until([&] {
      return feed->output().find(R"({"provider":"copilot","authenticated":true})") != std::string::npos;
    })) << feed->output();
    auto out = feed->output();
    // The order is the same as in the Codex sign-in: completion first, then the new status.
    EXPECT_LT(out.find(R"(auth.login.completed)"),
              out.find(R"({"provider":"copilot","authenticated":true})"));
    int polls = 0;
    for (const auto& r : github.requests()) polls += r.target == "/login/oauth/access_token";
    EXPECT_EQ(polls, 2);
    auto status = co_await curl("GET", "/v1/auth/status");
    EXPECT_EQ(status.body, R"({"codex":{"authenticated":false},"copilot":{"authenticated":true}})");
    auto logout = co_await curl("POST", "/v1/auth/copilot/logout");
    EXPECT_EQ(logout.body, R"({"success": true})");
    status = co_await curl("GET", "/v1/auth/status");
    EXPECT_EQ(status.body, R"({"codex":{"authenticated":false},"copilot":{"authenticated":false}})");

    // GitHub refusing the device code answers the start at once.
    github.push_for("/login/device/code", FakeReply::text(503, "down"));
    auto refused = co_await curl("POST", "/v1/auth/copilot/start");
    EXPECT_EQ(refused.status, 500);
    // The kind of error is looked for in the head of the answer, while the JSON body only has to
    // bring a message.
    EXPECT_NE(refused.head.find("DeviceCodeError"), std::string::npos) << refused.head;
    EXPECT_TRUE(refused.json().at("error").as_object().contains("message"));

    // A second start replaces the sign-in still polling: only the second device code is ever polled.
    for (const char* code : {"dc-first", "dc-second"})
      github.push_for("/login/device/code", FakeReply::json(200, json::object{{"device_code", code},
                                                                              {"user_code", "U"},
                                                                              {"verification_uri", "v"},
                                                                              {"expires_in", 60},
                                                                              {"interval", 1}}));
    github.push_for("/login/oauth/access_token",
                    FakeReply::json(200, json::object{{"access_token", "gho-2"}}));
    github.push_for("/copilot_internal/v2/token",
                    FakeReply::json(200, json::object{{"token", "cop-2"}, {"expires_at", 4102444800}}));
    // Answers any poll beyond the queued one. A first sign-in that was still alive would thus go
    // on polling and show up among the requests looked at below.
    github.set_default_for("/login/oauth/access_token",
                           FakeReply::json(200, json::object{{"error", "authorization_pending"}}));
    // The earlier sign-in made requests too, so only those from this index on are looked at.
    const auto seen = github.requests().size();
    EXPECT_EQ((co_await curl("POST", "/v1/auth/copilot/start")).status, 200);
    EXPECT_EQ((co_await curl("POST", "/v1/auth/copilot/start")).status, 200);
    EXPECT_TRUE(co_await until([&] {
      // The feed still holds the notice from the first part of the test, so the new sign-in makes
      // it two.
      return (occurrences(feed->output(), R"({"provider":"copilot","authenticated":true})")) == 2;
    })) << feed->output();
    // Longer than the one-second interval, so a poll left over from the replaced sign-in would
    // have been sent by now.
    co_await platform::sleep_ms(1500);
    for (std::size_t i = seen; i < github.requests().size(); ++i)
      EXPECT_EQ(github.requests()[i].body.find("dc-first"), std::string::npos) << github.requests()[i].target;
    co_await stop_daemon();
    // The first sign-in's device code and both its tokens contain this word, so one search covers
    // all three.
    EXPECT_EQ(daemon->output().find("secret"), std::string::npos);
    co_await github.stop();
  }());
}

// A registered child whose server does not answer: proxied requests get 502.
TEST_F(TaskApiTest, UnreachableChildAnswers502) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    // Leaves the script 20 seconds to start and to send its registration with curl.
    configure(provider.url() + "/v1", 20000);
    const std::string script = root.path() + "/fake-tarnwick";
    const std::string new_id = "0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e";
    // Registers a port nothing listens on, then stays alive without serving.
    testsupport::write_file(script, std::string(R"(#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in --register-id) id=$2;; --register-port) rp=$2;; esac
  shift
done
echo $$ > "$0.pid"
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary )") +
                                        R"("{\"id\":\"$id\",\"port\":)" + std::to_string(free_port()) +
                                        R"(,\"new_id\":\")" + new_id +
                                        R"(\",\"cwd\":\"$PWD\",\"web_search\":false,\"model\":\"m\"}")" +
                                        R"( "http://127.0.0.1:$rp/v1/task/register"
exec sleep 60
)");
    ::chmod(script.c_str(), 0755);
    co_await start_daemon(script);
    auto made = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", work}}));
    EXPECT_EQ(made.status, 201) << made.body << daemon->output();
    for (const std::string route : {"/status", "/queued-messages"}) {
      auto proxied = co_await curl("GET", "/v1/task/" + new_id + route);
      EXPECT_EQ(proxied.status, 502) << route << proxied.body;
      // What follows the colon depends on how the connection failed, so only the prefix is
      // compared.
      if (proxied.status == 502)
        EXPECT_TRUE(proxied.message().starts_with("Task " + new_id + " is not reachable: ")) << proxied.body;
    }
    co_await stop_daemon();
    // The script may still be in its sleep, so it is ended by the pid it wrote; the exec kept that
    // pid. Without the file it never got that far and there is nothing to kill.
    if (fs::exists(script + ".pid")) ::kill(std::stoi(testsupport::read_file(script + ".pid")), SIGKILL);
    co_await provider.stop();
  }());
}

// The socket inodes a process holds ("socket:[N]" descriptors).
std::vector<std::string> sockets_of(int pid) {
  // A link reads like socket:[4711], where the number is the inode, so the same text in two
  // processes means one shared socket. A descriptor that closes during the walk is skipped, and a
  // process that cannot be read gives an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) out.push_back(target.string());
  }
  // Sorted because the caller looks sockets up with binary_search.
  std::sort(out.begin(), out.end());
  return out;
}

// A detached daemon with a running task server: the server inherited none of the daemon's sockets (its
// listener, its connections), and a SIGTERM to the daemon stops the task server's process group with it.
TEST_F(TaskApiTest, SigtermToADetachedDaemonStopsItsTaskServers) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    provider.set_default_for("/v1/chat/completions", text_reply("hello"));
    configure(provider.url() + "/v1");
    testsupport::RunOptions options;
    options.env = env();
    options.cwd = serve;
    // The command returns while the daemon goes on in the background. `daemon` therefore stays
    // null and no destructor ends the process, so both ways out of this test have to see to it.
    auto started = co_await platform::run_blocking([&] {
      return testsupport::run_tarnwick({"daemon", "--detach", "--port", "0", "--serve", serve}, options);
    });
    EXPECT_EQ(started.status, 0) << started.out << started.err;
    // Read once, without polling: the launching command has to return only after the daemon has
    // written this file.
    auto info = json::parse(testsupport::read_file(product() + "/daemon.json"));
    port = static_cast<int>(info.at("port").as_int64());
    const int pid = static_cast<int>(info.at("pid").as_int64());
    auto made = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", work}}));
    EXPECT_EQ(made.status, 201) << made.body;
    auto kids = children_of(pid);
    EXPECT_EQ(kids.size(), 1u);
    if (kids.empty()) {
      ::kill(pid, SIGKILL);
      co_return;
    }
    const int server = kids[0];
    auto own = sockets_of(pid);
    // With an empty list the comparison below would pass without showing anything.
    EXPECT_FALSE(own.empty());
    std::vector<std::string> shared;
    for (const auto& socket : sockets_of(server))
      if (std::binary_search(own.begin(), own.end(), socket)) shared.push_back(socket);
    EXPECT_TRUE(shared.empty()) << shared.size() << " of the daemon's sockets in the task server";
    // Noted while the server is alive, because getpgid fails with -1 once it is gone and the
    // clean-up needs the group.
    const int group = ::getpgid(server);
    EXPECT_GT(group, 0);

    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    // A process that has ended but has not been reaped still answers signal 0. Its stat line then
    // shows the state Z right after the command name in parentheses, and that counts as gone as
    // well.
    auto gone = [](int id) {
      return ::kill(id, 0) != 0 || proc_file(id, "stat").find(") Z ") != std::string::npos;
    };
    EXPECT_TRUE(co_await until([&]() -> bool { return gone(pid) && gone(server); }));
    // A negative pid addresses the entire group. These two lines act only when the expectation
    // above failed, so that nothing outlives the test.
    if (!gone(server)) ::kill(-group, SIGKILL);
    if (!gone(pid)) ::kill(pid, SIGKILL);
    co_await provider.stop();
  }());
}

// A task server carries a marker of its own in its environment, leads its own process group, and ends with
// the daemon that started it when that daemon is killed with SIGKILL (nothing of the daemon runs to stop it).
TEST_F(TaskApiTest, TaskServerEndsWithAKilledDaemon) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    provider.set_default_for("/v1/chat/completions", text_reply("hello"));
    configure(provider.url() + "/v1");
    co_await start_daemon();
    std::vector<int> servers;
    std::vector<std::string> markers;
    // Two tasks, so that their markers can be compared. They need different directories because a
    // directory takes one running task; lying inside the other one is no obstacle.
    for (const auto& cwd : {work, work + "/second"}) {
      fs::create_directories(cwd);
      auto made = co_await curl("POST", "/v1/task", json::write(json::object{{"cwd", cwd}}));
      EXPECT_EQ(made.status, 201) << made.body << daemon->output();
    }
    for (int kid : children_of(daemon->pid())) {
      servers.push_back(kid);
      EXPECT_EQ(::getpgid(kid), kid) << "a task server leads a group of its own";
      // The escape stands in the pattern and not in the string, as a real NUL would cut the
      // literal short. The marker has to begin an entry, at the start of the block or right after
      // a NUL, and be exactly 32 hexadecimal digits up to the next NUL.
      static const std::regex marked(std::string("(?:^|\\x00)TARNWICK_WORK_MARKER=([0-9a-f]{32})\\x00"));
      std::smatch m;
      // Needs a name of its own because the match `m` refers into this string.
      const std::string environment = proc_file(kid, "environ");
      if (std::regex_search(environment, m, marked))
        markers.push_back(m[1]);
      else
        ADD_FAILURE() << "task server " << kid << " carries no marker";
    }
    EXPECT_EQ(servers.size(), 2u);
    if (markers.size() == 2) EXPECT_NE(markers[0], markers[1]);

    auto gone = [](int id) { return !testsupport::process_runs(id); };
    EXPECT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    // The wait reports a process ended by a signal as 128 plus the signal's number, so 128 + 9 =
    // 137 here.
    EXPECT_EQ(
        co_await platform::run_blocking([this] { return daemon->wait(testsupport::kLoadedMachineBoundMs); }),
        128 + SIGKILL);
    // Checked through the pids saved earlier, since a dead daemon has no children left to list.
    const bool ended =
        co_await until([&]() -> bool { return std::all_of(servers.begin(), servers.end(), gone); });
    EXPECT_TRUE(ended) << "a task server outlived the killed daemon";
    // Clean-up after a failure. Each server was checked above to lead its own group, so its
    // negated pid reaches everything it started there.
    for (int server : servers)
      if (!gone(server)) ::kill(-server, SIGKILL);
    co_await provider.stop();
  }());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
