// The coding daemon as a process: its record in daemon.json, its HTTP answers (health, index page, static
// files, errors, CORS, Host), its refusal of other users, the single instance and the takeover of an older
// daemon, its options, the detached start and the stopped tasks it finds, and its refusal to start in a
// cloned project whose daemon folder is a link or another user's folder. Requests are made with curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/cloned_project.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using testsupport::free_port;
using testsupport::RunOptions;
using testsupport::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A directory to serve with its own HOME; the suite root is the serving directory.
struct Suite {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string serve = dir.path() + "/serve";
  Suite() {
    fs::create_directories(home);
    fs::create_directories(serve);
  }
  // A daemon a test left running for the folder is stopped, then ended, with the test.
  ~Suite() {
    testsupport::end_processes({testsupport::recorded_daemon_pid(info_path())}, [&] {
      testsupport::run({testsupport::tarnwick_bin(), "daemon", "--stop", "--serve", serve}, options());
    });
  }
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;
  std::string product() const { return serve + "/.ostrane/products/tarnwick"; }
  std::string info_path() const { return product() + "/daemon.json"; }
  std::string info() const { return fs::exists(info_path()) ? testsupport::read_file(info_path()) : ""; }
  RunOptions options() const {
    RunOptions o;
    o.env["HOME"] = home;
    o.env["CI"] = std::nullopt;
    o.env["OPENROUTER_API_KEY"] = "test-key";
    o.cwd = serve;
    return o;
  }
};

// A child process running in the background with its standard output in a file.
class Background {
 public:
  Background(std::vector<std::string> argv, const RunOptions& options, std::string log)
      : log_(std::move(log)) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('='));
      if (!options.env.contains(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
      if (value) env_text.push_back(name + "=" + *value);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(testsupport::kLoadedMachineBoundMs);
    }
  }
  int pid() const { return pid_; }
  // The exit status (128 + signal), or none when it has not ended within `ms`.
  std::optional<int> wait(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else if (Clock::now() > until)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::string log() const { return fs::exists(log_) ? testsupport::read_file(log_) : ""; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool eventually(const std::function<bool()>& ok, int ms = testsupport::kLoadedMachineBoundMs) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

std::string member(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

struct Answer {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
  int exit = 0;
};

Answer curl(int port, std::vector<std::string> extra, const std::string& path, const std::string& user = "") {
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
  argv.insert(argv.end(), {"curl", "-s", "-i", "--path-as-is", "--max-time", "10"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r = testsupport::run(argv, o);
  Answer a;
  a.exit = r.status;
  auto head_end = r.out.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  a.headers = r.out.substr(0, head_end);
  a.body = r.out.substr(head_end + 4);
  auto line = a.headers.substr(0, a.headers.find("\r\n"));
  a.status = std::stoi(line.substr(9, 3));
  a.reason = line.size() > 13 ? line.substr(13) : "";
  return a;
}

std::string header(const Answer& a, const std::string& name) {
  auto at = a.headers.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return a.headers.substr(at, a.headers.find("\r\n", at) - at);
}

// A started daemon: waits until daemon.json names it.
struct Daemon {
  Daemon(const Suite& suite, std::vector<std::string> args = {"-p", "0"})
      : suite_(suite), proc(with_bin(std::move(args)), suite.options(), suite.dir.path() + "/daemon.log") {
    EXPECT_TRUE(eventually([&] { return member(suite.info(), "pid") == std::to_string(proc.pid()); }))
        << proc.log();
    port = std::atoi(member(suite.info(), "port").c_str());
  }
  static std::vector<std::string> with_bin(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::tarnwick_bin(), "daemon"});
    return args;
  }
  void shutdown() {
    auto a = curl(port, {"-X", "POST"}, "/v1/shutdown");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{}");
    EXPECT_EQ(proc.wait(testsupport::kLoadedMachineBoundMs), 0) << proc.log();
  }
  const Suite& suite_;
  Background proc;
  int port = 0;
};

TEST(Daemon, ServesItsDirectoryAndStopsOnShutdown) {
  Suite suite;
  testsupport::write_file(suite.serve + "/index.html", "<p>index</p>");
  testsupport::write_file(suite.serve + "/style.css", "body{}");
  std::string png("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
  testsupport::write_file(suite.serve + "/logo.png", png);
  testsupport::write_file(suite.serve + "/logo.PNG", "x");
  testsupport::write_file(suite.serve + "/.env", "SECRET=1");
  testsupport::write_file(suite.dir.path() + "/secret.txt", "outside");
  fs::create_directories(suite.serve + "/sub");
  fs::create_symlink(suite.dir.path() + "/secret.txt", suite.serve + "/link.txt");
  fs::create_symlink("loop", suite.serve + "/loop");
  Daemon d(suite);
  EXPECT_EQ(suite.info(), R"({"version":"0.1.4+2638.232248bf","pid":)" + std::to_string(d.proc.pid()) +
                              R"(,"port":)" + std::to_string(d.port) + "}");

  auto health = curl(d.port, {}, "/v1/health?x=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(header(health, "Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"ok":true,"status":"ready","service":"tarnwick","version":{"major":0,"minor":1,)"
                         R"("patch":4,"build":{"number":2638,"commit":"232248bf"}},"port":)" +
                             std::to_string(d.port) + "}");

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;  // empty: the not-found document of the path
  };
  const Case files[] = {
      {"/", 200, "text/html", "<p>index</p>"},
      {"/style.css", 200, "text/css", "body{}"},
      {"/logo.png", 200, "image/png", png},
      {"/logo.PNG", 200, "application/octet-stream", "x"},
      {"/missing.js", 404, "application/json", ""},
      {"/sub/", 404, "application/json", ""},
      {"/.env", 404, "application/json", ""},
      {"/.ostrane/products/tarnwick/daemon.json", 404, "application/json", ""},
      {"/link.txt", 404, "application/json", ""},
      {"/V1/health", 404, "application/json", ""},
      // Names the system cannot look up are names the root does not have: a component over its length, a
      // file where a folder should be, a loop of links.
      {"/" + std::string(300, 'a'), 404, "application/json", ""},
      {"/style.css/x", 404, "application/json", ""},
      {"/loop/x", 404, "application/json", ""},
  };
  for (const auto& c : files) {
    auto a = curl(d.port, {}, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(header(a, "Content-Type"), c.type) << c.path;
    std::string rel = c.path.substr(1);
    std::string body = c.body.empty() ? R"({"error":{"code":-1,"message":"Unknown endpoint: )" + rel +
                                            R"(","metadata":{"method":"GET","path":")" + rel + R"("}}})"
                                      : c.body;
    EXPECT_EQ(a.body, body) << c.path;
    if (c.status == 404) EXPECT_EQ(a.reason, "NotFound") << c.path;
  }
  for (const std::string path : {"/../secret.txt", "/a/../../secret.txt"}) {
    auto a = curl(d.port, {}, path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body.find("outside"), std::string::npos) << path;
  }

  auto unknown = curl(d.port, {"-X", "PUT"}, "/v1/nowhere?y=2");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.reason, "NotFound");
  EXPECT_EQ(header(unknown, "Content-Type"), "application/json");
  EXPECT_EQ(unknown.body, R"({"error":{"code":-1,"message":"Unknown endpoint: /v1/nowhere?y=2",)"
                          R"("metadata":{"method":"PUT","path":"/v1/nowhere?y=2"}}})");
  // Routes whose handlers come later answer as unknown endpoints; HEAD is answered as GET.
  EXPECT_EQ(curl(d.port, {}, "/v1/code/sessions/s1/nowhere").status, 404);
  EXPECT_EQ(curl(d.port, {"-X", "POST"}, "/v1/tasks").status, 404);
  EXPECT_EQ(curl(d.port, {"-I"}, "/v1/health").status, 200);

  const std::string own = "http://localhost:" + std::to_string(d.port);
  auto options = curl(d.port, {"-X", "OPTIONS", "-H", "Origin: " + own}, "/anything");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(header(options, "Access-Control-Allow-Origin"), own);
  EXPECT_EQ(curl(d.port, {"-H", "Origin: https://evil.example"}, "/v1/health").status, 403);
  EXPECT_EQ(curl(d.port, {"-H", "Origin: http://localhost:5173"}, "/v1/health").status, 403);
  EXPECT_EQ(curl(d.port, {"-H", "Host: evil.example"}, "/v1/health").status, 403);

  d.shutdown();
  auto log = d.proc.log();
  // A logged request line keeps the query's names, never its values.
  EXPECT_NE(log.find(R"("msg":"Received request: GET /v1/health?x")"), std::string::npos) << log;
  EXPECT_EQ(log.find("x=1"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Handling request paths: [\"\", \"v1\", \"health\"]")"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"Serving static file: )" + suite.serve + "/style.css\""), std::string::npos);
  EXPECT_EQ(log.find("Received request: OPTIONS"), std::string::npos);
  // Every line is one JSON record.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("{\"level\":")) << line;
}

TEST(Daemon, OtherUsersAreNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user (setpriv)";
  Suite suite;
  Daemon d(suite);
  auto own = curl(d.port, {}, "/v1/health");
  EXPECT_EQ(own.status, 200);
  // uid 65534 ("nobody") is another local user.
  auto other = curl(d.port, {}, "/v1/health", "65534");
  EXPECT_EQ(other.status, 0);
  EXPECT_NE(other.exit, 0);
  EXPECT_TRUE(eventually(
      [&] { return d.proc.log().find("Refused connection of another user") != std::string::npos; }));
  EXPECT_NE(d.proc.log().find(R"("uid":65534)"), std::string::npos);
  EXPECT_EQ(
      d.proc.log().find("Received request: GET /v1/health\",\"hostname\"", d.proc.log().find("Refused")),
      std::string::npos);
  d.shutdown();
}

TEST(Daemon, SettingAllowsOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user (setpriv)";
  Suite suite;
  fs::create_directories(suite.home + "/.ostrane/products/tarnwick");
  testsupport::write_file(
      suite.home + "/.ostrane/products/tarnwick/tarnwick.json",
      R"({"daemon":{"allow_other_users":true,"allowed_origins":["https://app.example"]}})");
  Daemon d(suite);
  EXPECT_EQ(curl(d.port, {}, "/v1/health", "65534").status, 200);
  auto cors = curl(d.port, {"-H", "Origin: https://app.example"}, "/v1/health");
  EXPECT_EQ(cors.status, 200);
  EXPECT_EQ(header(cors, "Access-Control-Allow-Origin"), "https://app.example");
  d.shutdown();
}

// A second start in the folder, in the foreground or detached, on a free port or on the port the folder's
// daemon listens on, does not serve: status 1, and its last line names the folder's own daemon, its port
// and PID (never "another program").
TEST(Daemon, SecondDaemonOfTheSuiteGivesWay) {
  Suite suite;
  Daemon d(suite);
  auto record = suite.info();
  const std::string port = member(record, "port");
  const std::string named = "Another tarnwick daemon is already running for " + suite.serve + " on port " +
                            port + " (PID " + member(record, "pid") +
                            "); stop it first, or serve another folder with --serve\n";
  const std::vector<std::vector<std::string>> starts = {{"-p", "0"}, {"-p", port}, {"--detach", "-p", port}};
  for (const auto& args : starts) {
    SCOPED_TRACE(args.size() == 3 ? "detached on its port" : "in the foreground on port " + args[1]);
    std::vector<std::string> argv{testsupport::tarnwick_bin(), "daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto second = testsupport::run(argv, suite.options());
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.out.ends_with("}\n" + named)) << second.out;
    EXPECT_EQ(second.out.find("another program"), std::string::npos) << second.out;
  }
  auto foreground = testsupport::run({testsupport::tarnwick_bin(), "daemon", "-p", "0"}, suite.options());
  EXPECT_NE(foreground.out.find("Another daemon version 0.1.4+2638.232248bf is already running. Exiting."),
            std::string::npos)
      << foreground.out;
  EXPECT_NE(foreground.out.find("Another tarnwick daemon is already running for home '" + suite.serve +
                                "'. Exiting."),
            std::string::npos);
  EXPECT_EQ(suite.info(), record);
  EXPECT_EQ(curl(d.port, {}, "/v1/health").status, 200);
  d.shutdown();
}

// Stand-in for a daemon of another version: holds the lock of daemon.json, writes its record and serves
// POST /v1/shutdown ("obey" answers and exits, "refuse" answers 500 and stays). "stale" writes the pid of
// another process into the record.
constexpr const char* kHolderScript = R"(
import fcntl, http.server, json, os, sys, threading
path, version, mode = sys.argv[1], sys.argv[2], sys.argv[3]
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        if mode == "obey":
            self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers()
            self.wfile.write(b"{}"); self.wfile.flush()
            threading.Thread(target=lambda: os._exit(0)).start()
        else:
            self.send_response(500); self.send_header("Content-Length", "0"); self.end_headers()
server = http.server.HTTPServer(("127.0.0.1", 0), H)
pid = int(sys.argv[4]) if mode == "stale" else os.getpid()
os.ftruncate(fd, 0)
os.write(fd, json.dumps({"version": version, "pid": pid, "port": server.server_port}, separators=(",", ":")).encode())
print("ready", flush=True)
server.serve_forever()
)";

struct Holder {
  Holder(const Suite& suite, const std::string& version, const std::string& mode, int victim = 0)
      : proc({"python3", script(suite), suite.info_path(), version, mode, std::to_string(victim)},
             suite.options(), suite.dir.path() + "/holder.log") {
    EXPECT_TRUE(eventually([&] { return proc.log().find("ready") != std::string::npos; })) << proc.log();
  }
  static std::string script(const Suite& suite) {
    fs::create_directories(suite.product());
    std::string path = suite.dir.path() + "/holder.py";
    testsupport::write_file(path, kHolderScript);
    return path;
  }
  Background proc;
};

TEST(Daemon, OlderDaemonIsAskedToStopOrKilled) {
  for (const std::string mode : {"obey", "refuse"}) {
    Suite suite;
    Holder older(suite, "0.0.1", mode);
    Daemon d(suite);
    EXPECT_TRUE(older.proc.wait(testsupport::kLoadedMachineBoundMs).has_value()) << mode;
    auto log = d.proc.log();
    EXPECT_NE(log.find("Detected older daemon version 0.0.1. Requesting shutdown..."), std::string::npos)
        << log;
    if (mode == "obey") {
      EXPECT_EQ(older.proc.wait(0), 0);
      EXPECT_NE(log.find("Shutdown request sent successfully."), std::string::npos) << log;
    } else {
      EXPECT_EQ(older.proc.wait(0), 128 + SIGKILL);
      EXPECT_NE(log.find("Failed to send shutdown request to older daemon."), std::string::npos) << log;
      EXPECT_NE(log.find("Forcefully terminated older daemon."), std::string::npos) << log;
    }
    EXPECT_EQ(curl(d.port, {}, "/v1/health").status, 200);
    d.shutdown();
  }
}

TEST(Daemon, NewerHolderWinsAndStaleRecordKillsNothing) {
  {
    Suite suite;
    Holder newer(suite, "99.0.0", "refuse");
    auto r = testsupport::run({testsupport::tarnwick_bin(), "daemon", "-p", "0"}, suite.options());
    EXPECT_EQ(r.status, 1);  // it did not serve
    EXPECT_NE(r.out.find("Another daemon version 99.0.0 is already running. Exiting."), std::string::npos)
        << r.out;
    EXPECT_FALSE(newer.proc.wait(0).has_value());
  }
  Suite suite;
  Background victim({"sleep", "60"}, suite.options(), suite.dir.path() + "/victim.log");
  Holder stale(suite, "0.0.1", "stale", victim.pid());
  auto record = suite.info();
  Background starting(Daemon::with_bin({"-p", "0"}), suite.options(), suite.dir.path() + "/daemon.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // The record names a process that does not hold the lock: nobody is asked to stop or killed.
  EXPECT_FALSE(victim.wait(0).has_value());
  EXPECT_FALSE(stale.proc.wait(0).has_value());
  EXPECT_FALSE(starting.wait(0).has_value());
  EXPECT_EQ(suite.info(), record);
  EXPECT_EQ(starting.log().find("Requesting shutdown"), std::string::npos);
}

TEST(Daemon, OptionErrors) {
  Suite suite;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-p", "abc"}, "Invalid port -p abc for tarnwick daemon: expected a whole number\n"},
      {{"-p", "99999999999"},
       "Invalid port -p 99999999999 for tarnwick daemon: the number is out of range\n"},
      {{"-p", "0", "--serve"},
       "Option --serve of tarnwick daemon needs a value (see `tarnwick daemon --help`)\n"},
      {{"-p", "0", "--bogus"}, "Unknown option --bogus for tarnwick daemon (see `tarnwick daemon --help`)\n"},
      {{"-p", "0", "gone"}, "Exec path does not exist: " + suite.serve + "/gone\n"},
  };
  for (const auto& c : cases) {
    auto args = Daemon::with_bin(c.args);
    auto r = testsupport::run(args, suite.options());
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_TRUE(r.out == c.line || r.out.ends_with("}\n" + c.line)) << r.out;
  }
  auto bad_port = testsupport::run(Daemon::with_bin({"-p", "70000"}), suite.options());
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_NE(bad_port.out.find("invalid socket address: 127.0.0.1:70000"), std::string::npos) << bad_port.out;
  // A port another program listens on is named.
  {
    int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t n = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string port = std::to_string(ntohs(a.sin_port));
    auto in_use = testsupport::run(Daemon::with_bin({"-p", port}), suite.options());
    ::close(held);
    EXPECT_EQ(in_use.status, 1);
    EXPECT_NE(in_use.out.find("Port " + port + " is already in use by another program"), std::string::npos)
        << in_use.out;
  }
  auto no_model = suite.options();
  no_model.env["OPENROUTER_API_KEY"] = std::nullopt;
  auto r = testsupport::run(Daemon::with_bin({"-p", "0"}), no_model);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no model configured\n"), std::string::npos) << r.out;
}

std::string in_base(int v, int base) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[v % base]);
    v /= base;
  } while (v);
  return digits;
}

TEST(Daemon, PortTextsInEveryBase) {
  for (const auto& [prefix, base] : std::vector<std::pair<std::string, int>>{
           {"", 10}, {"0x", 16}, {"0X", 16}, {"0o", 8}, {"0b", 2}, {"+", 10}}) {
    Suite suite;
    int port = free_port();
    Daemon d(suite, {"-p", prefix + in_base(port, base)});
    EXPECT_EQ(d.port, port) << prefix;
    d.shutdown();
  }
}

TEST(Daemon, DetachReturnsOnceTheDaemonAnswers) {
  Suite suite;
  auto r = testsupport::run({testsupport::tarnwick_bin(), "daemon", "-d", "-p", "0", "--serve", suite.serve},
                            suite.options());
  EXPECT_EQ(r.status, 0) << r.out;
  auto pid = member(suite.info(), "pid");
  EXPECT_NE(r.out.find("Detached tarnwick daemon with PID " + pid + "."), std::string::npos) << r.out;
  // A wait that ended well logged no error.
  EXPECT_EQ(r.out.find("\"level\":\"Error\""), std::string::npos) << r.out;
  int port = std::atoi(member(suite.info(), "port").c_str());
  // It already answers, runs in a session of its own and is no child of ours.
  EXPECT_EQ(curl(port, {}, "/v1/health").status, 200);
  EXPECT_EQ(::getsid(std::stoi(pid)), std::stoi(pid));
  EXPECT_EQ(curl(port, {"-X", "POST"}, "/v1/shutdown").body, "{}");
  EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }));
}

// The processes of this user that run `daemon ... --serve <serve>`, zombies left out.
std::vector<int> daemons_serving(const std::string& serve) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    std::string cmdline = testsupport::proc_file(pid, "cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
      const auto end = cmdline.find('\0', at);
      argv.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    const auto serve_at = std::find(argv.begin(), argv.end(), "--serve");
    if (std::find(argv.begin(), argv.end(), "daemon") != argv.end() && serve_at != argv.end() &&
        serve_at + 1 != argv.end() && serve_at[1] == serve && testsupport::process_runs(pid))
      found.push_back(pid);
  }
  return found;
}

// A detached start on a free port while a daemon of its version serves the folder is refused as one on that
// daemon's port is: status 1, its last line naming that daemon with its port and PID; and it returns with the
// daemon it started itself ended: that one would otherwise take the lock once the serving daemon stops, a
// daemon nobody started on purpose and no record of the start names.
TEST(Daemon, ADetachedStartBesideARunningDaemonLeavesNothingOfItsOwnRunning) {
  Suite suite;
  const std::vector<std::string> detach{
      testsupport::tarnwick_bin(), "daemon", "-d", "-p", "0", "--serve", suite.serve};
  auto first = testsupport::run(detach, suite.options());
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string pid = member(suite.info(), "pid");
  const std::string port_text = member(suite.info(), "port");
  const int port = std::atoi(port_text.c_str());
  auto second = testsupport::run(detach, suite.options());
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_TRUE(second.out.ends_with("}\nAnother tarnwick daemon is already running for " + suite.serve +
                                   " on port " + port_text + " (PID " + pid +
                                   "); stop it first, or serve another folder with --serve\n"))
      << second.out;
  EXPECT_EQ(second.out.find("Detached tarnwick daemon"), std::string::npos) << second.out;
  EXPECT_EQ(daemons_serving(suite.serve), std::vector<int>{std::stoi(pid)});
  // The serving daemon stops, and nothing takes its place.
  EXPECT_EQ(curl(port, {"-X", "POST"}, "/v1/shutdown").body, "{}");
  EXPECT_TRUE(eventually([&] { return !testsupport::process_runs(std::stoi(pid)); }));
  EXPECT_EQ(daemons_serving(suite.serve), std::vector<int>{});
  auto none = testsupport::run({testsupport::tarnwick_bin(), "daemon", "--stop", "--serve", suite.serve},
                               suite.options());
  EXPECT_EQ(none.out, "No tarnwick daemon runs for " + suite.serve + ".\n");
}

// A detached start whose daemon cannot serve says why in one line and exits 1 at once, not after the whole
// wait for an answer: a port another program listens on is named before anything starts, and a daemon that
// ends before it answers (its executable gone) ends the wait.
TEST(Daemon, ADetachedStartThatCannotServeSaysWhyAtOnce) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the last line of standard output, from its start
  };
  const Case cases[] = {
      {{"-p", port},
       "Port " + port + " is already in use by another program: stop it, or choose another port"},
      {{"-p", "0", "gone"}, "The detached tarnwick daemon (PID "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Suite suite;
    std::vector<std::string> argv{testsupport::tarnwick_bin(), "daemon", "--detach", "--serve", suite.serve};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions o = suite.options();
    o.timeout_ms = testsupport::kLoadedMachineBoundMs;
    auto r = testsupport::run(argv, o);
    // Without waiting out the 60 s the wait for an answer may take, which ends with a line of its time-out.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto last = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    EXPECT_EQ(r.out.compare(last == std::string::npos ? 0 : last + 1, c.line.size(), c.line), 0) << r.out;
    EXPECT_EQ(r.out.find("Timeout"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  ::close(held);
}

// `daemon --stop` says which daemon it stopped, or that none ran; a daemon that stops cleanly (so stopped,
// or by a signal, or by /v1/shutdown) leaves daemon.json naming no pid, the file kept for the next one.
TEST(Daemon, StopSaysWhatItStoppedAndACleanStopLeavesNoPidInTheRecord) {
  Suite suite;
  const std::vector<std::string> stop{testsupport::tarnwick_bin(), "daemon", "--stop", "--serve",
                                      suite.serve};
  auto none = testsupport::run(stop, suite.options());
  EXPECT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_EQ(none.out, "No tarnwick daemon runs for " + suite.serve + ".\n");

  auto started = testsupport::run(
      {testsupport::tarnwick_bin(), "daemon", "-d", "-p", "0", "--serve", suite.serve}, suite.options());
  EXPECT_EQ(started.status, 0) << started.out;
  const std::string pid = member(suite.info(), "pid"), port = member(suite.info(), "port");
  ASSERT_FALSE(pid.empty()) << suite.info();
  auto stopped = testsupport::run(stop, suite.options());
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.out, "Stopped the tarnwick daemon with PID " + pid + " (port " + port + ") for " +
                             suite.serve + ".\n");
  EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }))
      << "daemon " << pid << " still runs";
  EXPECT_TRUE(fs::exists(suite.info_path()));
  EXPECT_EQ(suite.info(), "");
  auto again = testsupport::run(stop, suite.options());
  EXPECT_EQ(again.out, "No tarnwick daemon runs for " + suite.serve + ".\n");

  // A foreground daemon ended by a signal or by /v1/shutdown.
  for (const bool by_signal : {true, false}) {
    Daemon d(suite);
    EXPECT_EQ(curl(d.port, {}, "/v1/health").status, 200);
    if (by_signal) {
      ::kill(d.proc.pid(), SIGTERM);
      EXPECT_EQ(d.proc.wait(testsupport::kLoadedMachineBoundMs), 128 + SIGTERM) << d.proc.log();
    } else {
      d.shutdown();
    }
    EXPECT_EQ(suite.info(), "") << by_signal;
  }
}

TEST(Daemon, SavedConversationsBecomeStoppedTasks) {
  Suite suite;
  std::string conversations = suite.product() + "/conversations";
  fs::create_directories(conversations);
  const std::string good = "0b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d",
                    broken = "1b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d";
  testsupport::write_file(
      conversations + "/" + good + ".json",
      R"({"name":"n","id":")" + good +
          R"(","events":[],"created_at":1,"updated_at":2,"cwd":"/work/x","web_search":false})");
  testsupport::write_file(conversations + "/" + broken + ".json", "{not json");
  testsupport::write_file(conversations + "/notes.json", "{}");
  Daemon d(suite);
  // The stopped tasks are loaded once the record is written.
  EXPECT_EQ(curl(d.port, {}, "/v1/health").status, 200);
  auto log = d.proc.log();
  EXPECT_NE(log.find("Loading existing conversations: " + good + ", " + broken + "\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("Loaded conversation '" + good + "' at cwd '/work/x'"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to load conversation '" + broken + "', skipping..."), std::string::npos) << log;
  d.shutdown();
}

// A project as a clone carries it: a git repository (real git) whose commit holds `link` (a path in the
// work tree) as an absolute link to `target`, cloned into <suite>/clone. Gives the clone's path.
std::string cloned_with_link(const Suite& suite, const std::string& link, const std::string& target) {
  const std::string clone = suite.dir.path() + "/clone";
  testsupport::clone_with_link(suite.dir.path() + "/origin", clone, link, target,
                               testsupport::home_options(suite.home, suite.dir.path()));
  return clone;
}

// A daemon started in `cwd` that must refuse: its exit status and its standard error. One that starts
// anyway is killed at the loaded machine's bound (a detached one by the pid its record in `record` names).
testsupport::RunResult refused_start(const Suite& suite, const std::string& cwd,
                                     const std::vector<std::string>& extra, const std::string& record) {
  RunOptions o = suite.options();
  o.cwd = cwd;
  o.timeout_ms = testsupport::kLoadedMachineBoundMs;
  std::vector<std::string> argv{testsupport::tarnwick_bin(), "daemon", "-p", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = testsupport::run(argv, o);
  auto pid = std::atoi(member(fs::exists(record) ? testsupport::read_file(record) : "", "pid").c_str());
  if (pid > 1) ::kill(pid, SIGKILL);
  return r;
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

using testsupport::tree;

TEST(Daemon, RefusesAClonedDaemonFolderThatLinksOutside) {
  // Another program's daemon.json where the link leads, as /etc/docker holds one.
  const std::string theirs = R"({"data-root":"/var/lib/other"})";
  const std::string product = "/.ostrane/products/tarnwick";
  struct Case {
    std::string link;    // in the repository (the clone's folder shows it below the clone too)
    std::string target;  // where it leads, below <suite>/outside ("" for that folder itself)
    std::string seeded;  // a file the outside folder holds, below it
    std::vector<std::string> extra;
  };
  for (const Case& c :
       std::vector<Case>{{"/.ostrane", "", "products/tarnwick/daemon.json", {}},
                         {product, "", "daemon.json", {}},
                         {product, "", "daemon.json", {"-d"}},
                         {product + "/conversations", "", "0b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d.json", {}},
                         {product + "/daemon.json", "/daemon.json", "daemon.json", {}}}) {
    SCOPED_TRACE(c.link + (c.extra.empty() ? "" : " " + c.extra[0]));
    Suite suite;
    const std::string outside = suite.dir.path() + "/outside";
    fs::create_directories(fs::path(outside + "/" + c.seeded).parent_path());
    testsupport::write_file(outside + "/" + c.seeded, theirs);
    const auto before = tree(outside);
    const std::string clone = cloned_with_link(suite, c.link.substr(1), outside + c.target);
    auto r = refused_start(suite, clone, c.extra, outside + "/" + c.seeded);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // One line (the program's failures are told on standard output), nothing else.
    EXPECT_EQ(lines(r.out), 1u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("The tarnwick daemon does not start for " + clone + ": " + clone + c.link +
                         " is left alone (it is a symbolic link)"),
              std::string::npos)
        << r.out;
    // The link's target keeps its bytes, and nothing was made there.
    EXPECT_EQ(tree(outside), before);
  }
}

TEST(Daemon, RefusesADaemonFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  Suite suite;
  const std::string state = suite.serve + "/.ostrane";
  fs::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto r = refused_start(suite, suite.serve, {}, state + "/products/tarnwick/daemon.json");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(lines(r.out), 1u) << r.out;
  EXPECT_NE(r.out.find(state + " is left alone (it belongs to another user (uid 65534))"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(state + "/products"));
}

}  // namespace
