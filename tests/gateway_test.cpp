// `tarnwick gateway` as the built executable: help and version, and a gateway started on port 0 under a
// temporary HOME, driven over loopback with curl (and headless Chromium for the operator UI when present).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "support/chromium.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/sse_client.hpp"

namespace {

using namespace testsupport::e2e;
using testsupport::read_file;

// Filled by curl() from the text that `curl -i` prints. When no usable answer came back, status
// stays 0, so a later comparison with an expected status fails instead of passing by accident.
struct Reply {
  int status = 0;
  std::string status_line;
  std::string headers;
  std::string body;
};

// One curl exchange; `args` are curl options after the URL.
Reply curl(const std::string& url, const std::vector<std::string>& args = {}) {
  // `-i` puts the response head before the body in the output, which the split below depends on.
  // The 20 seconds bound a gateway that never answers, and curl accepts the caller's options after
  // the URL.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20", url};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r = testsupport::run(argv, o);
  Reply reply;
  // The head ends at the first blank line. Without one, the whole output counts as head and the
  // body is empty. Only the first head is split off, so an interim answer before the real one
  // would leave the real one in `body`.
  auto split = r.out.find("\r\n\r\n");
  std::string head = r.out.substr(0, split);
  reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
  reply.status_line = head.substr(0, head.find("\r\n"));
  reply.headers = head;
  // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 404 NotFound" the conversion starts at "404" and
  // stops at the space, giving 404. The line must be longer than the 12 characters of "HTTP/1.1
  // 404", which also keeps the offset inside the string when the output is empty.
  if (reply.status_line.size() > 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
  return reply;
}

// The gateway's own state below the HOME it is started with: the tests here read and plant its
// `token` file and its `sessions/sessions.json`.
std::string gateway_dir(const std::string& home) { return home + "/.ostrane/products/tarnwick/gateway"; }

// Keeps only the permission bits, so a regular file of mode 0100600 gives 0600 and can be compared
// with the octal literal directly.
unsigned mode_of(const std::string& path) {
  // Zeroed first, so a file that cannot be examined gives mode 0, which never equals the 0600 the
  // tests expect.
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test gets its own fixture object, hence a fresh HOME and working folder. Members are
// destroyed in reverse order, so `gw` goes before the two folders its process was started with.
struct Gateway : ::testing::Test {
  TempDir home, cwd;
  std::unique_ptr<GatewayProcess> gw;
  std::string token;

  // May be called again in one test to restart on the same HOME, but only after stop(): the
  // assignment builds the new process before it destroys the old object.
  void start(std::vector<std::string> extra = {}) {
    gw = std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::move(extra));
    ASSERT_NE(gw->port(), 0) << gw->read_log();
    // The file is taken byte for byte, blanks included. With no token file, `token` keeps its old
    // value, and the test must set it by hand before bearer() or stop() can work.
    if (fs::exists(gateway_dir(home.path()) + "/token"))
      token = read_file(gateway_dir(home.path()) + "/token");
  }
  // Built from `token` at the time of the call, so a test that assigns `token` changes what later
  // requests send.
  std::string bearer() const { return "Authorization: Bearer " + token; }
  // Posts one frame. `--data-binary` sends the bytes unchanged, which the invalid UTF-8 case
  // needs. The body travels as a command-line argument, so a very large one has to go through a
  // file instead.
  Reply rpc(const std::string& body, bool with_token = true) const {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    if (with_token) args.insert(args.end(), {"-H", bearer()});
    return curl(gw->url("/v1/rpc"), args);
  }
  // Ends the gateway through its own API, so `token` must hold the value the gateway accepts. Each
  // call therefore also checks that the token works, that the shutdown is acknowledged before the
  // process goes, and that it exits with status 0.
  void stop() {
    auto r = curl(gw->url("/v1/shutdown"), {"-X", "POST", "-H", bearer()});
    EXPECT_EQ(r.body, "{\"shutting_down\":true}");
    EXPECT_EQ(gw->wait_exit(testsupport::kLoadedMachineBoundMs), 0) << gw->read_log();
  }
};

TEST(GatewayCommand, HelpAndVersion) {
  TempDir home;
  RunOptions o;
  o.env["HOME"] = home.path();
  // The first three forms ask for help, the last three must be refused. "Start" shows that words
  // are matched with their case, and "version x" that a known word followed by an extra one is
  // refused too.
  for (const auto& args : std::vector<std::vector<std::string>>{{"gateway"},
                                                                {"gateway", "help"},
                                                                {"gateway", "-h"},
                                                                {"gateway", "frobnicate"},
                                                                {"gateway", "Start"},
                                                                {"gateway", "version", "x"}}) {
    auto r = testsupport::run_tarnwick(args, o);
    // The help asked for is a normal end; a word the command does not know is refused by name, status 1.
    const bool asked = args.size() == 1 || args[1] == "help" || args[1] == "-h";
    EXPECT_EQ(r.status, asked ? 0 : 1) << args.back();
    // The message names the last word: for {"gateway", "version", "x"} it must contain " x for
    // tarnwick gateway". The leading space keeps a longer word ending in "x" from matching, and
    // the single newline shows that the help text is not printed along with the refusal.
    if (!asked) {
      EXPECT_NE(r.out.find(" " + args.back() + " for tarnwick gateway"), std::string::npos) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
      continue;
    }
    // The line count together with the exact beginning and end pins the help text without
    // repeating it here; adding or removing a line of help means changing this number.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 70) << args.back();
    EXPECT_TRUE(
        r.out.starts_with("Tarnwick Gateway - Long-running AI agent service\n\nUsage: tarnwick gateway"));
    EXPECT_TRUE(r.out.ends_with("  --config-json <json>   Raw channel/account JSON config\n"));
  }
  // The top-level command's output serves as the expected text, so no version number is written
  // into the test.
  auto version = testsupport::run_tarnwick({"version"}, o);
  for (const char* word : {"version", "-v", "--version"}) {
    auto r = testsupport::run_tarnwick({"gateway", word}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version.out) << word;
  }
}

TEST_F(Gateway, RoutesTokenAndCrossSiteRefusals) {
  start();
  // This HOME had no token file before start(), so the token is one the gateway generated itself,
  // and its file must be readable by the owner alone.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(mode_of(gateway_dir(home.path()) + "/token"), 0600u);

  auto index = curl(gw->url("/"));
  EXPECT_EQ(index.status, 200);
  auto doc = json::parse(index.body);
  EXPECT_EQ(doc.at("name"), "Tarnwick Gateway");
  EXPECT_EQ(doc.at("protocol_version"), 1);
  // Counts the endpoints the index lists, so a change to that list has to be repeated here.
  EXPECT_EQ(doc.at("endpoints").as_array().size(), 32u);

  // `status_line` is compared whole, with the reason as the gateway spells it ("NotFound", one
  // word).
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string status_line;
    std::string body;
  };
  const std::string auth = bearer();
  // Paths match exactly and with their case: "/health/" and "/V1/jobs" are unknown although
  // "/health" and "/v1/jobs" exist. A known path with the wrong method also gives 404, not 405. A
  // missing token and a wrong one both give 401, told apart by the message, while the webhook path
  // answers without any token.
  const Case cases[] = {
      {"/v2",
       {},
       "HTTP/1.1 404 NotFound",
       R"({"error":{"code":"not_found","message":"Endpoint not found: /v2"}})"},
      {"/health/",
       {},
       "HTTP/1.1 404 NotFound",
       R"({"error":{"code":"not_found","message":"Endpoint not found: /health/"}})"},
      {"/v1/jobs",
       {},
       "HTTP/1.1 401 Unauthorized",
       R"({"error":{"code":"unauthorized","message":"Auth token required"}})"},
      {"/v1/jobs",
       {"-H", "Authorization: Bearer nope"},
       "HTTP/1.1 401 Unauthorized",
       R"({"error":{"code":"unauthorized","message":"Invalid auth token"}})"},
      {"/v1/jobs?limit=5", {"-H", auth}, "HTTP/1.1 200 OK", R"({"jobs":[]})"},  // the route ignores the query
      {"/V1/jobs",
       {},
       "HTTP/1.1 404 NotFound",
       R"({"error":{"code":"not_found","message":"Endpoint not found: /V1/jobs"}})"},
      {"/health",
       {"-X", "PUT"},
       "HTTP/1.1 404 NotFound",
       R"({"error":{"code":"not_found","message":"Endpoint not found: /health"}})"},
      {"/webhook/telegram",
       {"-X", "POST"},
       "HTTP/1.1 404 NotFound",
       R"({"error":{"code":"webhook_not_found","message":"No webhook registered for channel: telegram"}})"},
      {"/health", {}, "HTTP/1.1 200 OK", R"(HEALTH)"},
  };
  for (const auto& c : cases) {
    auto r = curl(gw->url(c.path), c.args);
    EXPECT_EQ(r.status_line, c.status_line) << c.path;
    // HEALTH is a marker and not a body to compare: the real answer is checked by its status and
    // its number of members, the other rows byte for byte.
    if (c.body == "HEALTH") {
      auto h = json::parse(r.body);
      EXPECT_EQ(h.at("status"), "ok");
      EXPECT_EQ(h.as_object().size(), 4u);
    } else {
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << c.path;
    }
  }

  // Preflights are answered before the router; a foreign page and a foreign Host name are refused.
  const std::string own = "http://127.0.0.1:" + std::to_string(gw->port());
  // Sent without a bearer token, as a browser sends its preflights. A plain GET of the same path
  // without a token gives 401 in the table above, so 204 shows that the preflight is answered
  // ahead of the token check.
  auto options = curl(gw->url("/v1/jobs"), {"-X", "OPTIONS", "-H", "Origin: " + own});
  EXPECT_EQ(options.status, 204);
  EXPECT_NE(options.headers.find("Access-Control-Allow-Origin: " + own), std::string::npos);
  // /health needs no token, so a 403 here can only come from the Origin or Host check.
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Origin: https://evil.example"}).status, 403);
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Host: evil.example"}).status, 403);
  // A page of another local server is foreign too.
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Origin: http://127.0.0.1:9"}).status, 403);
  // Scheme, host and port all count: the gateway's own origin uses its actual port, and the same
  // machine on another port does not match it.
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Origin: http://localhost:5173"}).status, 403);

  // SSE: the greeting arrives at once; the stream stays open until curl gives up.
  auto events = testsupport::run({"curl", "-s", "-N", "--max-time", "2", "-H", auth, gw->url("/v1/events")});
  // Comparing the whole output also demands that no other event arrives in the two seconds before
  // curl gives up.
  EXPECT_EQ(events.out, "event: connected\ndata: Gateway event stream connected\n\n");

  stop();
  // Read after stop(), when the process has exited and the shutdown line has been written.
  EXPECT_NE(gw->read_log().find("Shutdown requested, stopping gateway..."), std::string::npos);
  // The token is kept across restarts.
  auto first = token;
  start();
  // start() has read the token file again, so this compares what the file holds after the second
  // launch with what it held after the first.
  EXPECT_EQ(token, first);
  stop();
}

TEST_F(Gateway, ConfiguredOriginsHostsAndToken) {
  fs::create_directories(home.path() + "/.ostrane/products/tarnwick");
  // Has to be in place before start(). Port 1 is there only to lose against the command line, and
  // the blanks around the token are there to be dropped: the requests below authenticate with
  // plain "configured".
  testsupport::write_file(home.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                          R"({"gateway":{"port":1,"auth":{"token":"  configured "},)"
                          R"("allowed_origins":["https://ui.example"],"allowed_hosts":["tunnel.example"]}})");
  start();  // --port 0 wins over the configured port
  // A configured token means none is generated or stored. start() therefore found no file and left
  // `token` empty, which is why the next line sets it for bearer() and stop().
  EXPECT_FALSE(fs::exists(gateway_dir(home.path()) + "/token"));
  token = "configured";
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Host: tunnel.example"}).status, 200);
  // Configuring hosts extends the accepted names by those listed and does not switch the Host
  // check off.
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Host: other.example"}).status, 403);
  auto allowed = curl(gw->url("/health"), {"-H", "Origin: https://ui.example"});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_NE(allowed.headers.find("Access-Control-Allow-Origin: https://ui.example"), std::string::npos);
  // An origin must match as a whole; one that merely begins with an allowed origin is refused.
  EXPECT_EQ(curl(gw->url("/health"), {"-H", "Origin: https://ui.example.evil"}).status, 403);
  // The 404 proves that the configured token was accepted: for an unknown path under /v1/ a wrong
  // token gives 401, as the next test shows, so the token is checked before the path is looked up.
  EXPECT_EQ(curl(gw->url("/v1/x"), {"-H", bearer()}).status, 404);
  stop();
}

TEST_F(Gateway, TokenFileOthersCouldReadIsReplaced) {
  fs::create_directories(gateway_dir(home.path()));
  // Mode 0644 lets every user of the machine read the file, which is what makes the gateway
  // discard this token.
  testsupport::write_file(gateway_dir(home.path()) + "/token", "  leaked-token \n", 0644);
  start();
  EXPECT_NE(token, "leaked-token");
  // The planted content is 16 characters long with its blanks, so a length of 44 shows that the
  // file was written anew and not just given a stricter mode.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(mode_of(gateway_dir(home.path()) + "/token"), 0600u);
  // The old value must be dead as well as gone from the file: 401 means it is no longer accepted,
  // where an accepted token would give 404 for this unknown path.
  EXPECT_EQ(curl(gw->url("/v1/x"), {"-H", "Authorization: Bearer leaked-token"}).status, 401);
  stop();

  // An owner-only file is read, its surrounding blanks dropped, and left as it is.
  testsupport::write_file(gateway_dir(home.path()) + "/token", "  kept-token \n", 0600);
  start();
  // start() reads the file raw, so finding the blanks still there shows that the gateway did not
  // rewrite it.
  EXPECT_EQ(token, "  kept-token \n");
  // stop() now sends the trimmed value. Its shutdown succeeds only if the gateway dropped the
  // blanks when it read the file.
  token = "kept-token";
  stop();
}

TEST_F(Gateway, RpcFramesConnectAndSessions) {
  // The sessions are planted before the start. "k2" differs from its session_id "s2" and has no
  // updated_at, so the cases below can show that sessions are listed by session_id and that a
  // missing time becomes 0.
  fs::create_directories(gateway_dir(home.path()) + "/sessions");
  testsupport::write_file(
      gateway_dir(home.path()) + "/sessions/sessions.json",
      R"([{"session_key":"k1","entry":{"session_id":"k1","updated_at":5,"channel":"feishu"}},)"
      R"({"session_key":"k2","entry":{"session_id":"s2"}}])");
  start();
  struct Case {
    std::string body;
    std::string status_line;
    std::string reply;
  };
  // Two layers of failure: a body that is not a valid request frame gets HTTP 400 with a bare
  // error object, while a well-formed request whose method fails gets HTTP 200 with "ok":false and
  // the request's id.
  const std::string bad = "HTTP/1.1 400 BadRequest";
  const std::string ok = "HTTP/1.1 200 OK";
  // The texts are pasted in without JSON escaping, so codes and messages passed here must not
  // contain quotes or backslashes.
  auto frame_error = [](const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
  };
  // Only the beginning is fixed, since the rest of the connect payload is examined field by field
  // further down.
  const std::string connect_ok_prefix = R"({"type":"res","id":"c","ok":true,"payload":{"protocol":1,)";
  // `versions` is a run of JSON members without braces, `auth` a complete JSON object; both are
  // inserted as they are.
  auto connect = [&](const std::string& versions, const std::string& auth) {
    return R"({"type":"req","id":"c","method":"connect","params":{)" + versions +
           R"(,"client":{"id":"x","mode":"Cli"},"role":"Operator","auth":)" + auth + "}}";
  };
  // Row order matters, because the rows share one gateway. sessions.list must come before the
  // resets, since it expects both sessions. Resetting " k1" finds nothing, as ids match exactly;
  // "k1" is then reset once, and a second try gives false. The connect rows show the order of its
  // checks: versions 2 to 3 fail on the version even with a wrong token, while 0 to 5 include the
  // supported 1 and so get as far as the token.
  const Case cases[] = {
      {"\xff", bad, frame_error("invalid_utf8", "Invalid UTF-8 in request body")},
      {"", bad, frame_error("parse_error", "Invalid JSON: Unexpected end of input")},
      {"[]", bad, frame_error("invalid_frame", "Invalid frame format")},
      {"{}", bad, frame_error("invalid_frame", "Invalid frame type")},
      {R"({"type":"req","id":1,"method":"health"})", bad,
       frame_error("invalid_frame", "Missing or invalid id")},
      {R"({"type":"req","id":"1"})", bad, frame_error("invalid_frame", "Missing or invalid method")},
      {R"({"type":"res","id":"1"})", bad, frame_error("invalid_frame", "Missing or invalid ok")},
      {R"({"type":"evt"})", bad, frame_error("invalid_frame", "Missing or invalid event")},
      {R"({"type":"res","id":"1","ok":true})", bad,
       frame_error("unexpected_frame", "Expected request frame")},
      {R"({"type":"evt","event":"tick"})", bad, frame_error("unexpected_frame", "Expected request frame")},
      {R"({"type":"req","id":"7","method":"Health"})", ok,
       R"({"type":"res","id":"7","ok":false,"payload":null,"error":{"code":"method_not_found","message":"Method not found: Health"}})"},
      {R"({"type":"req","id":"8","method":"jobs.list"})", ok,
       R"({"type":"res","id":"8","ok":true,"payload":{"jobs":[]},"error":null})"},
      {R"({"type":"req","id":"c","method":"connect"})", ok,
       R"({"type":"res","id":"c","ok":false,"payload":null,"error":{"code":"missing_params","message":"Missing connect params"}})"},
      {R"({"type":"req","id":"c","method":"connect","params":null})", ok,
       R"j({"type":"res","id":"c","ok":false,"payload":null,"error":{"code":"invalid_params","message":"Invalid connect params: JsonDecodeError((, Expected object to deserialize ConnectParams))"}})j"},
      {R"({"type":"req","id":"c","method":"connect","params":{"min_protocol":1,"max_protocol":1,"client":{"id":"x","mode":"cli"},"role":"Operator"}})",
       ok,
       R"j({"type":"res","id":"c","ok":false,"payload":null,"error":{"code":"invalid_params","message":"Invalid connect params: JsonDecodeError((/client/mode, Unknown enum constructor cli when deserializing ClientMode))"}})j"},
      {connect(R"("min_protocol":2,"max_protocol":3)", R"({"token":"wrong"})"), ok,
       R"({"type":"res","id":"c","ok":false,"payload":null,"error":{"code":"protocol_version_mismatch","message":"Protocol version mismatch. Server supports 1","details":{"min_client":2,"max_client":3,"server":1}}})"},
      {connect(R"("min_protocol":1,"max_protocol":1)", "{}"), ok,
       R"({"type":"res","id":"c","ok":false,"payload":null,"error":{"code":"unauthorized","message":"Auth token required"}})"},
      {connect(R"("min_protocol":0,"max_protocol":5)", R"({"token":"wrong"})"), ok,
       R"({"type":"res","id":"c","ok":false,"payload":null,"error":{"code":"unauthorized","message":"Invalid auth token"}})"},
      {R"({"type":"req","id":"s","method":"sessions.list"})", ok,
       R"({"type":"res","id":"s","ok":true,"payload":{"sessions":[{"session_id":"k1","updated_at":5,"channel":"feishu"},{"session_id":"s2","updated_at":0}]},"error":null})"},
      {R"({"type":"req","id":"r","method":"sessions.reset","params":[]})", ok,
       R"({"type":"res","id":"r","ok":false,"payload":null,"error":{"code":"invalid_params","message":"Params must be an object"}})"},
      {R"({"type":"req","id":"r","method":"sessions.reset","params":{"session_id":7}})", ok,
       R"({"type":"res","id":"r","ok":false,"payload":null,"error":{"code":"missing_session_id","message":"Missing session_id"}})"},
      {R"({"type":"req","id":"r","method":"sessions.reset","params":{"session_id":" k1"}})", ok,
       R"({"type":"res","id":"r","ok":true,"payload":{"reset":false},"error":null})"},
      {R"({"type":"req","id":"r","method":"sessions.reset","params":{"session_id":"k1"}})", ok,
       R"({"type":"res","id":"r","ok":true,"payload":{"reset":true},"error":null})"},
      {R"({"type":"req","id":"r","method":"sessions.reset","params":{"session_id":"k1"}})", ok,
       R"({"type":"res","id":"r","ok":true,"payload":{"reset":false},"error":null})"},
      {R"({"type":"req","id":"x","method":"config.set","params":{"port":1}})", ok,
       R"({"type":"res","id":"x","ok":false,"payload":null,"error":{"code":"not_supported","message":"config.set is not supported: the gateway's settings are read-only"}})"},
  };
  for (const auto& c : cases) {
    // Every row carries the valid header, so an "unauthorized" reply in the table comes from the
    // token inside the connect params, which is checked separately.
    auto r = rpc(c.body);
    EXPECT_EQ(r.status_line, c.status_line) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The reset is stored on disk, not only in memory: k1 is gone, and k2 has been written back with
  // its absent fields filled in as 0 and an empty list.
  EXPECT_EQ(read_file(gateway_dir(home.path()) + "/sessions/sessions.json"),
            R"([{"session_key":"k2","entry":{"session_id":"s2","updated_at":0,"messages":[]}}])");

  // A frame without the header never reaches the dispatcher.
  auto refused = rpc(R"({"type":"req","id":"1","method":"connect"})", false);
  // With the header, the same connect frame gives HTTP 200 and "missing_params", so the 401 shows
  // that the request was refused before the frame was handled.
  EXPECT_EQ(refused.status, 401);

  auto hello = rpc(connect(R"("min_protocol":1,"max_protocol":1)", R"({"token":")" + token + R"("})"));
  EXPECT_TRUE(hello.body.starts_with(connect_ok_prefix)) << hello.body;
  auto payload = json::parse(hello.body).at("payload");
  // The same 48 names are spelled out, in order, in RpcMethodsListedAreTheMethodsAnswered; both
  // places change together.
  EXPECT_EQ(payload.at("features").at("methods").as_array().size(), 48u);
  EXPECT_EQ(json::write(payload.at("policy")),
            R"({"max_payload":10485760,"max_buffered_bytes":16777216,"tick_interval_ms":30000})");

  auto health = json::parse(rpc(R"({"type":"req","id":"h","method":"health"})").body).at("payload");
  // Two sessions were planted and k1 was reset above, which leaves s2 as the only one.
  EXPECT_EQ(health.at("active_sessions"), 1);

  auto config = json::parse(rpc(R"({"type":"req","id":"g","method":"config.get"})").body).at("payload");
  // The gateway was started on port 0, so config.get has to report the port it was really given.
  EXPECT_EQ(config.at("port"), gw->port());

  // Bodies above the advertised payload limit are refused.
  std::string big(10 * 1024 * 1024 + 1, ' ');
  // One byte above max_payload: 10 * 1024 * 1024 is 10485760, and the body has 10485761 bytes. It
  // goes through a file because that is far too long for a command-line argument.
  testsupport::write_file(home.file("big.json"), big);
  // The empty "Expect:" header keeps curl from asking for "100 Continue" first, as it may for
  // large bodies. Such an interim answer would come first in the output, and curl() would take it
  // for the final status.
  auto too_large = curl(gw->url("/v1/rpc"), {"-X", "POST", "-H", bearer(), "-H", "Expect:", "--data-binary",
                                             "@" + home.file("big.json")});
  EXPECT_EQ(too_large.status, 413);
  stop();
}

TEST_F(Gateway, OperatorUiFiles) {
  // The bundle is looked up below the working folder the gateway is started in, so the test
  // switches between "not built" and "built" by creating this folder between two starts.
  const auto dist = cwd.path() + "/ui/fenwold-job/dist";
  // Without a bundle: the page, which needs no token, says where below the working folder it was looked
  // for and names no folder of the machine; the gateway's log names it.
  start();
  auto page = curl(gw->url("/ui"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tarnwick UI Not Built</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<code>ui/fenwold-job/dist</code>"), std::string::npos) << page.body;
  // The page can be read without a token, so neither of the two temporary folders nor the general
  // "/tmp/" prefix may appear in it.
  for (const std::string& folder : {cwd.path(), home.path(), std::string("/tmp/")})
    EXPECT_EQ(page.body.find(folder), std::string::npos) << page.body;
  EXPECT_NE(gw->read_log().find("Operator UI bundle not found under '" + dist + "'"), std::string::npos)
      << gw->read_log();
  stop();

  fs::create_directories(dist + "/assets");
  testsupport::write_file(dist + "/index.html",
                          "<!doctype html><html><body><p id=\"t\">fixture</p>"
                          "<script src=\"/assets/app.js\"></script></body></html>");
  // The script leaves a visible trace: "app ran" can appear in the page's DOM only if the script
  // was executed, which the browser part relies on.
  testsupport::write_file(dist + "/assets/app.js", "document.getElementById('t').textContent='app ran';");
  // The explicit length of 10 is needed because the data contains a zero byte, where a plain C
  // string would end. The table below repeats the same bytes, so a body cut at the zero would be
  // noticed.
  testsupport::write_file(dist + "/logo.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10));
  testsupport::write_file(cwd.file("secret.txt"), "secret");
  // The link lies inside the bundle but its target outside, so a check of the requested path alone
  // would let it through; the file it leads to has to be considered too.
  fs::create_symlink(cwd.file("secret.txt"), dist + "/link.txt");
  start();
  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body_start;
  };
  // A path under /ui that names no file, like jobs/42, gets index.html so that the page can do its
  // own routing, but a missing name with an extension, like missing.css, is a 404. The parent path
  // and the link out of the bundle are both answered with "ui_not_found", never with the file's
  // content.
  const Case cases[] = {
      {"/ui", 200, "text/html", "<!doctype html><html><body><p id=\"t\">"},
      {"/ui/jobs/42", 200, "text/html", "<!doctype html>"},
      {"/assets/app.js", 200, "application/javascript", "document."},
      {"/ui/logo.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
      {"/ui/missing.css", 404, "application/json",
       R"({"error":{"code":"ui_asset_not_found","message":"UI asset not found: missing.css"}})"},
      {"/ui/../secret.txt", 404, "application/json", R"({"error":{"code":"ui_not_found")"},
      {"/ui/link.txt", 404, "application/json", R"({"error":{"code":"ui_not_found")"},
  };
  for (const auto& c : cases) {
    // Without `--path-as-is` curl would itself shorten "/ui/../secret.txt" to "/secret.txt", and
    // the gateway would never see the parent step.
    auto r = curl(gw->url(c.path), {"--path-as-is"});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.headers.find("Content-Type: " + c.content_type), std::string::npos) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path << ": " << r.body;
  }

  // In a browser: the page is a file of the working directory, so it is sandboxed and its script does not
  // run with the gateway's origin; a page of another origin cannot read the API.
  const std::string chromium = testsupport::chromium_path();
  if (!chromium.empty()) {
    TempDir profile;
    std::vector<std::string> argv = testsupport::chromium_dump_dom(chromium, profile.path());
    // The address is kept as the last argument, which the second browser run below uses to replace
    // it.
    argv.push_back(gw->url("/ui/jobs/7"));
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["CI"] = std::nullopt;
    auto dom = testsupport::run(argv, o);
    // The two checks belong together: the fixture text shows that the page did load, so the
    // absence of "app ran" means the script was held back and not that the page was missing.
    EXPECT_NE(dom.out.find("<p id=\"t\">fixture</p>"), std::string::npos) << dom.out << dom.err;
    EXPECT_EQ(dom.out.find("app ran"), std::string::npos) << dom.out << dom.err;

    testsupport::write_file(home.file("foreign.html"),
                            "<html><body><p id=\"r\">pending</p><script>fetch('" + gw->url("/health") +
                                "').then(r => r.text()).then(t => document.getElementById('r').textContent = "
                                "'read ' + t, e => document.getElementById('r').textContent = 'refused');"
                                "</script></body></html>");
    // Overwrites the gateway's address with a flag and then appends the new address. The virtual
    // time budget gives the fetch time to settle before the DOM is printed.
    argv.back() = "--virtual-time-budget=5000";
    argv.push_back("file://" + home.file("foreign.html"));
    auto foreign = testsupport::run(argv, o);
    EXPECT_NE(foreign.out.find("<p id=\"r\">refused</p>"), std::string::npos) << foreign.out << foreign.err;
  }
  stop();
  // Kept for the very end, after stop(): the HTTP checks have run in full and the gateway is down
  // by the time the test is reported as skipped.
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed; the browser half did not run";
}

// The names the connect answer publishes are the methods dispatch answers: each listed one, and the
// unlisted alias "agent.run", gets an answer of its own (no "method_not_found"), in the order clients read.
TEST_F(Gateway, RpcMethodsListedAreTheMethodsAnswered) {
  start();
  auto hello = rpc(R"({"type":"req","id":"c","method":"connect","params":{"min_protocol":1,"max_protocol":1,)"
                   R"("client":{"id":"x","mode":"Cli"},"role":"Operator","auth":{"token":")" +
                   token + R"("}}})");
  const auto payload = json::parse(hello.body).at("payload");
  std::vector<std::string> listed;
  for (const auto& name : payload.at("features").at("methods").as_array())
    listed.emplace_back(name.as_string());
  // Compared as a sequence, so a method added, removed or moved in the published list has to be
  // changed here in the same way.
  const std::vector<std::string> expected = {
      "connect",
      "agent",
      "agent.wait",
      "sessions.list",
      "sessions.reset",
      "config.get",
      "config.set",
      "health",
      "runs.list",
      "runs.get",
      "artifacts.list",
      "artifacts.get",
      "workspace.get",
      "plugins.list",
      "plugins.get",
      "memories.list",
      "memories.get",
      "memories.create",
      "memories.search",
      "jobs.list",
      "jobs.get",
      "jobs.create",
      "jobs.update",
      "jobs.run",
      "jobs.cancel",
      "jobs.force_cancel",
      "jobs.runs.list",
      "jobs.runs.get",
      "jobs.ui.get",
      "jobs.ui.events",
      "jobs.ask",
      "channels.list",
      "channels.get",
      "channels.configure",
      "channels.start",
      "channels.stop",
      "acp.targets.list",
      "acp.targets.get",
      "acp.sessions.list",
      "acp.sessions.get",
      "acp.sessions.create",
      "acp.sessions.reset",
      "acp.sessions.run",
      "acp.runs.list",
      "acp.runs.get",
      "acp.runs.cancel",
      "acp.ui.get",
      "acp.ui.events",
  };
  EXPECT_EQ(listed, expected);
  auto answered = listed;
  // The alias is added to a copy after the comparison, because it must be answered without being
  // listed.
  answered.emplace_back("agent.run");
  for (const auto& name : answered) {
    if (name == "connect") continue;  // answered above
    // No params are sent, so a method may well refuse, as config.set does with "not_supported".
    // Such a refusal still proves that the name was dispatched; only "method_not_found" counts as
    // a failure.
    auto r = rpc(R"({"type":"req","id":"m","method":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << name;
    auto reply = json::parse(r.body);
    EXPECT_EQ(reply.at("id"), "m") << name;
    if (!reply.at("ok").as_bool()) EXPECT_NE(reply.at("error").at("code"), "method_not_found") << name;
  }
  // Names match as a whole: neither the bare prefix "acp." nor a known name with something
  // appended, like "agent.run.x", reaches a method.
  for (const std::string name : {"jobs.nope", "acp.", "agent.run.x", ""}) {
    auto r = rpc(R"({"type":"req","id":"u","method":")" + name + R"("})");
    EXPECT_EQ(r.body,
              R"({"type":"res","id":"u","ok":false,"payload":null,"error":{"code":"method_not_found",)"
              R"("message":"Method not found: )" +
                  name + R"("}})")
        << name;
  }
  stop();
}

// The ACP paths are rows of the route table: each answers its own method and path shape, and every other
// method or shape under /v1/acp is not found.
TEST_F(Gateway, AcpPathsAnswerTheirMethodsAndShapes) {
  start();
  const std::string auth = bearer();
  // The generic answer for a path or method outside the route table. Its code "not_found" differs
  // from codes such as "run_not_found", which mean that a route matched but the id did not exist.
  auto not_found = [](const std::string& path) {
    return "404 " + std::string(R"({"error":{"code":"not_found","message":"Endpoint not found: )") + path +
           R"("}})";
  };
  struct Case {
    std::string method;
    std::string path;
    std::string answer;  // status, a space, the body
  };
  // The bodies tell how far each request got. "/v1/acp/sessions/" still matches the route for one
  // session, with an empty id, and "%20t" comes back undecoded. Running the nonexistent session s1
  // gives 400 for the empty body and not 404, so the payload is parsed before the session is
  // looked up. The rows with not_found() have a wrong method, a missing part or one part too many.
  const Case cases[] = {
      {"GET", "/v1/acp/runs", R"(200 {"runs":[]})"},
      {"GET", "/v1/acp/runs?x=1", R"(200 {"runs":[]})"},
      {"GET", "/v1/acp/sessions", R"(200 {"sessions":[]})"},
      {"GET", "/v1/acp/runs/r1",
       R"(404 {"error":{"code":"run_not_found","message":"ACP run not found: r1"}})"},
      {"GET", "/v1/acp/sessions/",
       R"(404 {"error":{"code":"session_not_found","message":"ACP session not found: "}})"},
      {"GET", "/v1/acp/targets/%20t",
       R"(404 {"error":{"code":"target_not_found","message":"ACP target not found: %20t"}})"},
      {"POST", "/v1/acp/sessions/s1/reset",
       R"(404 {"error":{"code":"session_not_found","message":"ACP session not found: s1"}})"},
      {"POST", "/v1/acp/sessions/s1/detach",
       R"(404 {"error":{"code":"session_not_found","message":"ACP session not found: s1"}})"},
      {"POST", "/v1/acp/sessions",
       R"(400 {"error":{"code":"invalid_json","message":"Invalid ACP session payload: Unexpected end of input"}})"},
      {"POST", "/v1/acp/sessions/s1/run",
       R"(400 {"error":{"code":"invalid_json","message":"Invalid ACP run payload: Unexpected end of input"}})"},
      {"GET", "/v1/acp", not_found("/v1/acp")},
      {"GET", "/v1/acp/", not_found("/v1/acp/")},
      {"GET", "/v1/acp/nope", not_found("/v1/acp/nope")},
      {"GET", "/v1/acp/targets/a/b", not_found("/v1/acp/targets/a/b")},
      {"GET", "/v1/acp/ui/x", not_found("/v1/acp/ui/x")},
      {"GET", "/v1/acp/events/x", not_found("/v1/acp/events/x")},
      {"GET", "/v1/acp/sessions/s1/run", not_found("/v1/acp/sessions/s1/run")},
      {"POST", "/v1/acp/targets", not_found("/v1/acp/targets")},
      {"POST", "/v1/acp/ui", not_found("/v1/acp/ui")},
      {"POST", "/v1/acp/sessions/s1", not_found("/v1/acp/sessions/s1")},
      {"POST", "/v1/acp/sessions/s1/run/x", not_found("/v1/acp/sessions/s1/run/x")},
      {"POST", "/v1/acp/sessions/s1/cancel", not_found("/v1/acp/sessions/s1/cancel")},
      {"POST", "/v1/acp/runs/r1/reset", not_found("/v1/acp/runs/r1/reset")},
      {"DELETE", "/v1/acp/sessions", not_found("/v1/acp/sessions")},
      {"PUT", "/v1/acp/runs/r1/cancel", not_found("/v1/acp/runs/r1/cancel")},
  };
  for (const auto& c : cases) {
    // A valid token goes with every row, so no 401 can hide which route was or was not matched.
    auto r = curl(gw->url(c.path), {"-X", c.method, "-H", auth});
    EXPECT_EQ(std::to_string(r.status) + " " + r.body, c.answer) << c.method << " " << c.path;
  }
  stop();
}

// The lambda coroutines below capture only while the lambda outlives its coroutine: each is awaited in the
// statement that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// A client of /v1/events that a restart of the gateway cut off comes back with the last id it received (as
// a browser's EventSource does): the restarted gateway's log counts from 0 again, and its events, those of a
// whole agent run while the client was away included, reach the client all the same, each once; ids of the
// new start then resume as before.
TEST_F(Gateway, EventStreamResumesAcrossARestart) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the fake server outlives the body
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // The provider file points the gateway at the fake model and has to exist before the first
    // launch.
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    // Used for the first start and the restart alike. The old GatewayProcess is released first, so
    // that two gateways are never run on one HOME, and the new one is built through run_blocking
    // to keep that work off the event loop.
    auto launch = [this]() -> Task<void> {
      gw.reset();
      gw = co_await platform::run_blocking([this] {
        return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
      });
      // start() is not used in this test, so the token has to be loaded here before any request
      // calls bearer().
      token = testsupport::gateway_token(home.path());
    };
    auto post = [this](std::string path, std::string body) -> Task<testsupport::CodedReply> {
      co_return co_await testsupport::curl_coded_async(gw->url(path),
                                                       {"-X", "POST", "-H", bearer(), "--data-binary", body});
    };
    // Starts an agent run and waits until it has ended.
    auto agent_run = [&](std::string run_id) -> Task<void> {
      // Queues the model's answer before the run is requested. Each run gets the same two-part
      // text, so each should produce the same number of events.
      model.push(agent::testing::text_reply({"Hello ", "there"}));
      auto accepted =
          co_await post("/v1/agent", R"({"message":"hi","model":"fake/m","run_id":")" + run_id + R"("})");
      EXPECT_EQ(accepted.status, 202) << accepted.body;
      // 202 only means the run was accepted, so its state is polled: up to 300 times with 100 ms
      // between, about 30 seconds plus the time of the requests.
      for (int i = 0; i < 300; ++i) {
        auto r = co_await testsupport::curl_coded_async(gw->url("/v1/runs/" + run_id), {"-H", bearer()});
        if (r.status == 200 && r.doc().at("status") == "completed") co_return;
        co_await platform::sleep_ms(100);
      }
      // Reached only when the polling ran out. The state is fetched once more for the message, and
      // ADD_FAILURE records the failure without ending the test.
      auto last = co_await testsupport::curl_coded_async(gw->url("/v1/runs/" + run_id), {"-H", bearer()});
      ADD_FAILURE() << "run " << run_id << " never completed: " << last.status << " " << last.body << "\n"
                    << gw->read_log();
    };
    std::map<std::string, int> seen;  // agent events received per run
    std::vector<std::string> ids;
    // Reads until no event has come for `quiet_ms` (a read given up leaves the connection unusable).
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in one statement
    auto drain = [&](testsupport::SseClient& client, int quiet_ms) -> Task<void> {
      while (auto e = co_await client.next_within(quiet_ms)) {
        // Other events, such as the greeting on connecting, are left out of both the counts and
        // the ids.
        if (e->type != "agent_event") continue;
        ++seen[std::string(json::parse(e->data).at("run_id").as_string())];
        ids.push_back(e->last_event_id);
      }
    };

    co_await launch();
    if (gw->port() == 0) co_return;
    // The header is set once for all connections, which works across the restart because the token
    // is kept in the same HOME. The address is not kept: see the retarget below.
    testsupport::SseClient client(gw->url("/v1/events"), {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(co_await client.connect(), 200);
    co_await agent_run("r1");
    co_await drain(client, 1000);
    // The first run, watched without interruption, sets the number each later run must reach. It
    // has to be above 1, so that losing part of a run can be told from losing all of it.
    const int per_run = seen["r1"];
    EXPECT_GT(per_run, 1);
    const std::string before = client.last_event_id();
    EXPECT_FALSE(before.empty());
    // drain() ended with a read that was given up, so this connection cannot be used again; the
    // client keeps its last id for the next connect.
    client.drop();

    // The gateway starts again; a whole run happens while the client is away.
    co_await launch();
    if (gw->port() == 0) co_return;
    // Runs to its end before the client reconnects, so its events can reach the client only by
    // being replayed from the gateway's log.
    co_await agent_run("r2");
    // The restarted gateway was again given a free port, so the client needs the new address; its
    // remembered id stays as it was.
    client.retarget(gw->url("/v1/events"));
    EXPECT_EQ(co_await client.connect(), 200);
    co_await drain(client, 1000);
    // `before` comes from a log that no longer exists. If the new gateway took it for a position
    // in its own log, events of r2 would be skipped and the count would fall short.
    EXPECT_EQ(seen["r2"], per_run) << "sent " << before << " to the restarted gateway";
    const std::string after = client.last_event_id();
    EXPECT_NE(after, before);

    // Ids of the new start resume after their event: a run while the client is away, then one it sees live.
    client.drop();
    // No restart this time, so `after` is a position in the running gateway's log: r3 has to be
    // replayed from just behind it and r4 delivered as it happens, without a gap or repeat where
    // the two meet.
    co_await agent_run("r3");
    EXPECT_EQ(co_await client.connect(), 200);
    co_await agent_run("r4");
    co_await drain(client, 1000);
    client.drop();
    // Equality of the whole map checks three things at once: no run lost an event, none received
    // one twice, and no events of an unknown run appeared.
    EXPECT_EQ(seen, (std::map<std::string, int>{
                        {"r1", per_run}, {"r2", per_run}, {"r3", per_run}, {"r4", per_run}}));
    // One entry per connect: nothing to resume from at first, then the last id of the old start,
    // then the last id of the new one.
    EXPECT_EQ(client.sent_ids(), (std::vector<std::string>{"", before, after}));
    // The ids of both starts are in one list, so an id of the restarted gateway must also differ
    // from every one received before the restart, even though its log counts from 0 again.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "an id came twice";
  });
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

}  // namespace
