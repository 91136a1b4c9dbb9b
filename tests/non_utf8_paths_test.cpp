// A home, a working folder and a project file whose names are not UTF-8 (a Latin-1 e-acute, 0xE9) never move
// or stop a command: on Linux a path is bytes, carried as bytes to every open and spawn, and decoded as text
// allows (U+FFFD) only where it is shown as text. On each road a user meets them (exec with a tool reading
// the file, the line chat and the full-screen chat in a real terminal, the task server, the gateway, the
// coding daemon, onboard, conversations), the road works and writes into the home, never into the folder it
// was run from. A home that cannot be used (HOME empty or relative) ends each road with one line naming why.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/utf.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/tmux.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace non_utf8_paths_test {

using namespace testsupport::e2e;

constexpr const char* kProduct = "/.ostrane/products/tarnwick";

// A home and a project folder, both named with 0xE9, the project holding a file named with it too.
struct Place {
  TempDir dir;
  std::string home = dir.path() + "/h\xE9";
  std::string proj = dir.path() + "/w\xE9";
  std::string file = proj + "/caf\xE9.txt";

  Place() {
    fs::create_directories(home + kProduct);
    fs::create_directories(proj);
    testsupport::write_file(proj + "/pr\xE9.txt", "hello");
    testsupport::write_file(file, "the needle line\n");
    testsupport::write_file(proj + "/index.html", "<p>served page</p>");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e{{"HOME", home},
                                                        {"CI", std::nullopt},
                                                        {"GIT_CONFIG_NOSYSTEM", "1"},
                                                        {"TARNWICK_SERVER_TOKEN", std::nullopt}};
    testsupport::clear_provider_keys(e);
    return e;
  }
  RunOptions options() const {
    RunOptions o;
    o.env = env();
    o.cwd = proj;
    return o;
  }
};

struct Seen {
  bool held = false;  // the road went on as it should
  std::string said;   // what it said, for the message
};

// The model asks for a search of the project, which finds the file named with 0xE9; its line and its name
// (as text allows) reach the model in the next request.
// (The pattern does not match its own text, which the log exec keeps in the working folder records.)
void answer_with_a_search(FakeHttpServer& s, const std::string& line = "the needle line") {
  const std::string pattern = "[" + line.substr(0, 1) + "]" + line.substr(1);
  s.push(testsupport::tool_call_reply("search_files",
                                      json::object{{"path", "."}, {"regex", pattern}, {"kind", "regex"}}));
  s.set_default(testsupport::text_reply("planted reply"));
}

// exec: the model asks for a search, then for a command that shows, as hexadecimal bytes, an environment
// value and the working folder the command was started in: both reach the child as their bytes.
Task<Seen> exec_road(Place& p, FakeHttpServer& s) {
  answer_with_a_search(s);
  s.push(testsupport::tool_call_reply(
      "execute_command",
      json::object{{"command", R"cmd(printf '%s|' "$TW_BYTES" "$(pwd)" | od -An -tx1 | tr -d ' \n')cmd"}}));
  auto options = p.options();
  options.env["TW_BYTES"] = "v\xE9";
  auto r = co_await run_tarnwick_off_loop({"exec", "-m", "fake/m", "--prompt-file", "pr\xE9.txt"}, options);
  Seen seen;
  const std::string second = s.requests().size() >= 2 ? s.requests()[1].body : "";
  const std::string third = s.requests().size() >= 3 ? s.requests()[2].body : "";
  std::string folder_hex;
  for (unsigned char c : p.proj) {
    static constexpr char kHex[] = "0123456789abcdef";
    folder_hex += kHex[c >> 4];
    folder_hex += kHex[c & 15];
  }
  // The file is named as the search found it, beneath the working folder, as text allows; what the model
  // is sent is UTF-8.
  bool utf8 = true;
  for (const auto& request : s.requests()) utf8 = utf8 && platform::utf::is_valid(request.body);
  // So are the log's records (exec keeps them in the working folder), where both are named.
  const std::string log = p.proj + "/logs.jsonl";
  utf8 = utf8 && fs::exists(log) && platform::utf::is_valid(testsupport::read_file(log));
  seen.held = r.status == 0 && utf8 && second.find("the needle line") != std::string::npos &&
              second.find(R"(\"path\":\"caf)"
                          "\xEF\xBF\xBD"
                          R"(.txt\")") != std::string::npos &&
              third.find("76e97c" + folder_hex + "7c") != std::string::npos;
  seen.said = "exit status " + std::to_string(r.status) + ", " + std::to_string(s.requests().size()) +
              " model requests\n" + r.out + r.err + "\nthe tool's answer in the second request: " +
              second.substr(std::min(second.size(), second.find("\"role\":\"tool\"")), 2000) +
              "\nthe command's answer in the third: " +
              third.substr(std::min(third.size(), third.rfind("\"role\":\"tool\"")), 1000);
  co_return seen;
}

// A chat in a real terminal, started from a script (so that the names' bytes reach the shell as they
// are): once it shows `ready`, the line `word` typed (shown after `prompt`) is answered, after a search
// that found the line `needle` in the project.
Task<Seen> chat_road(Place& p, FakeHttpServer& s, const std::vector<std::string>& words,
                     const std::string& ready, const std::string& prompt, const std::string& word = "hello",
                     const std::string& needle = "the needle line") {
  const std::size_t before = s.requests().size();
  answer_with_a_search(s, needle);
  s.set_default(testsupport::text_reply("the reply to " + word));
  const std::string script = p.dir.file("chat.sh");
  std::string command = "cd '" + p.proj + "' && HOME='" + p.home + "' exec env -u CI GIT_CONFIG_NOSYSTEM=1 " +
                        testsupport::tarnwick_bin();
  for (const auto& w : words) command += " " + w;
  testsupport::write_file(script, command + " 2> '" + p.dir.file("chat.err") + "'\n");
  testsupport::TmuxSession tmux("sh " + script + "; echo exited $?; sleep 600", p.dir.path(), 100, 40);
  Seen seen;
  seen.held = co_await platform::run_blocking([&] { return tmux.wait_for(ready); });
  if (seen.held) {
    tmux.type(word);
    seen.held = co_await platform::run_blocking([&] { return tmux.wait_for(prompt + word); });
    tmux.keys({"Enter"});
    seen.held = co_await platform::run_blocking([&] { return tmux.wait_for("the reply to " + word); });
  }
  const std::string second = s.requests().size() >= before + 2 ? s.requests()[before + 1].body : "";
  seen.held = seen.held && second.find(R"(\"match_line\":\")" + needle) != std::string::npos;
  seen.said = std::to_string(s.requests().size() - before) + " model requests, the search's answer " +
              (second.find(needle) == std::string::npos ? "not " : "") + "sent\n";
  if (fs::exists(p.dir.file("chat.err"))) seen.said += testsupport::read_file(p.dir.file("chat.err"));
  seen.said += tmux.capture();

  co_return seen;
}

// A server started in the project: it says its port and answers `path` with 200 and `want` in the body.
Seen served_road(Place& p, const std::vector<std::string>& words, const std::string& said,
                 const std::string& path, const std::string& want) {
  std::vector<std::string> argv{testsupport::tarnwick_bin()};
  argv.insert(argv.end(), words.begin(), words.end());
  testsupport::Child child(argv, p.env(), p.proj, p.dir.file("server.log"));
  Seen seen;
  const int port = child.wait_for_port(said);
  if (port == 0) {
    seen.said = child.output();
    return seen;
  }
  auto r = testsupport::run({"curl", "-s", "--max-time", "20", "-o", p.dir.file("page"), "-w", "%{http_code}",
                             "http://127.0.0.1:" + std::to_string(port) + path});
  const std::string body = fs::exists(p.dir.file("page")) ? testsupport::read_file(p.dir.file("page")) : "";
  seen.held = r.out == "200" && body.find(want) != std::string::npos;
  seen.said = "HTTP " + r.out + ": " + body.substr(0, 2000) + "\n" + child.output();
  return seen;
}

enum class Road { Exec, LineChat, FullScreenChat, Server, Gateway, Daemon, Onboard, Conversations, Resumed };

const char* road_name(Road r) {
  switch (r) {
    case Road::Exec:
      return "exec";
    case Road::LineChat:
      return "the line chat";
    case Road::FullScreenChat:
      return "the full-screen chat";
    case Road::Server:
      return "server";
    case Road::Gateway:
      return "gateway start";
    case Road::Daemon:
      return "daemon";
    case Road::Onboard:
      return "onboard init and status";
    case Road::Conversations:
      return "conversations";
    case Road::Resumed:
      break;
  }
  return "the line chat resuming exec's conversation";
}

TEST(NonUtf8Paths, EveryRoadWorksWithAHomeAFolderAndAFileNamedWithBytesThatAreNotUtf8) {
  for (Road road : {Road::Exec, Road::LineChat, Road::FullScreenChat, Road::Server, Road::Gateway,
                    Road::Daemon, Road::Onboard, Road::Conversations, Road::Resumed}) {
    SCOPED_TRACE(road_name(road));
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Place p;
      testsupport::write_fake_providers(p.home, s.url() + "/v1");
      Seen seen;
      switch (road) {
        case Road::Exec:
          seen = co_await exec_road(p, s);
          // The conversation is kept in the home.
          seen.held = seen.held && fs::exists(p.home + kProduct + "/conversations");
          break;
        case Road::LineChat:
          seen = co_await chat_road(p, s, {"-m", "fake/m"}, "$", "$ ");
          break;
        case Road::FullScreenChat:
          seen = co_await chat_road(p, s, {"tui", "-m", "fake/m"}, "[idle] idle | connected", "> ");
          break;
        case Road::Server:
          seen = co_await platform::run_blocking([&] {
            return served_road(p, {"server", "--port", "0"}, "Listening on port ", "/", "served page");
          });
          break;
        case Road::Gateway:
          seen = co_await platform::run_blocking([&] {
            return served_road(p, {"gateway", "start", "--port", "0"}, "Gateway started on port ", "/health",
                               "ok");
          });
          seen.held = seen.held && fs::exists(p.home + kProduct + "/gateway/token");
          break;
        case Road::Daemon:
          // The daemon's product folder is the folder it serves, the project.
          testsupport::write_fake_providers(p.proj, s.url() + "/v1");
          seen = co_await platform::run_blocking([&] {
            return served_road(p, {"daemon", "--port", "0"}, "Starting HTTP server on port ", "/v1/health",
                               "");
          });
          seen.held = seen.held && fs::exists(p.proj + kProduct + "/daemon.json");
          break;
        case Road::Onboard: {
          auto init = co_await run_tarnwick_off_loop({"onboard", "init", "--model", "fake/m"}, p.options());
          auto status = co_await run_tarnwick_off_loop({"onboard", "status"}, p.options());
          // The same home named with --home (HOME another one) is read as it is named.
          TempDir other;
          auto named = p.options();
          named.env["HOME"] = other.path();
          auto given = co_await run_tarnwick_off_loop({"onboard", "status", "--home", p.home}, named);
          const std::string config = p.home + kProduct + "/tarnwick.json";
          seen.held = init.status == 0 && status.status == 0 && fs::exists(config) &&
                      testsupport::read_file(config).find("fake/m") != std::string::npos &&
                      status.out.find("fake/m") != std::string::npos && given.status == 0 &&
                      given.out.find("fake/m") != std::string::npos &&
                      fs::exists(p.home + kProduct + "/workspace/AGENTS.md");
          seen.said = "init " + std::to_string(init.status) + ": " + init.out + init.err + "\nstatus " +
                      std::to_string(status.status) + ": " + status.out + status.err + "\nstatus --home " +
                      std::to_string(given.status) + ": " + given.out + given.err;
          break;
        }
        case Road::Conversations: {
          seen = co_await exec_road(p, s);
          auto r = co_await run_tarnwick_off_loop({"conversations"}, p.options());
          seen.held = seen.held && r.status == 0 && r.out.find("Messages: ") != std::string::npos;
          seen.said += "\nconversations " + std::to_string(r.status) + ": " + r.out + r.err;
          break;
        }
        case Road::Resumed: {
          // The conversation records its folder as text; resumed there, its tools work in that folder.
          seen = co_await exec_road(p, s);
          auto r = co_await run_tarnwick_off_loop({"conversations"}, p.options());
          const auto at = r.out.find("1. ");
          const std::string id = at == std::string::npos ? "" : r.out.substr(at + 3, 36);
          testsupport::write_file(p.proj + "/caf\xE9 2.txt", "the other line\n");
          const Seen exec = seen;
          seen = co_await chat_road(p, s, {"-r", id, "-m", "fake/m"}, "$", "$ ", "again", "the other line");
          seen.held = exec.held && seen.held;
          seen.said = "resumed " + id + ":\n" + seen.said + "\n" + exec.said;
          break;
        }
      }
      EXPECT_TRUE(seen.held) << seen.said.substr(0, 6000);
      EXPECT_EQ(seen.said.find("Invalid UTF-8"), std::string::npos) << seen.said.substr(0, 6000);
      // Nothing of the product is written into the folder the command was run from (but by the daemon,
      // whose product folder is the folder it serves). Nothing is made under a name whose byte was
      // replaced (a path decoded and then used again).
      for (const auto& entry : fs::recursive_directory_iterator(p.dir.path()))
        EXPECT_EQ(entry.path().string().find("\xEF\xBF\xBD"), std::string::npos) << entry.path().string();
      if (road != Road::Daemon)
        EXPECT_FALSE(fs::exists(p.proj + "/.ostrane")) << "the project stood in for the home";
    });
  }
}

// HOME empty, relative, naming a folder that is not there (a service account's /nonexistent) or a file: each
// road that reads the home ends with status 1 and the one line naming HOME and why on standard error, and
// writes nothing into the folder it was run from; `version` reads nothing of the home and answers.
TEST(NonUtf8Paths, AHomeThatCannotBeUsedEndsEveryRoadWithOneLine) {
  struct Case {
    std::string home;  // "@" stands for the test's own folder
    std::string line;
  };
  const Case cases[] = {
      {"", "No home folder to use: HOME is empty\n"},
      {"rel\xE9", "No home folder to use: HOME is not an absolute path: rel\xEF\xBF\xBD\n"},
      {"@/gone\xE9", "No home folder to use: HOME is @/gone\xEF\xBF\xBD, which does not exist\n"},
      {"@/w\xE9/pr\xE9.txt",
       "No home folder to use: HOME is @/w\xEF\xBF\xBD/pr\xEF\xBF\xBD.txt, which is not a folder\n"},
  };
  const std::vector<std::vector<std::string>> roads = {
      {"exec", "-m", "fake/m", "--prompt-file", "pr\xE9.txt"},
      {"onboard", "init"},
      {"onboard", "status"},
      {"conversations"},
      {"server", "--port", "0"},
      {"gateway", "start", "--port", "0"},
      {"gateway", "health", "--url", "http://127.0.0.1:1"},
      {"daemon", "--port", "0"},
  };
  auto placed = [](std::string text, const Place& p) {
    const std::string dir = p.dir.path();
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
      text.replace(at, 1, dir);
    return text;
  };
  for (const auto& c : cases) {
    for (const auto& road : roads) {
      SCOPED_TRACE("HOME=\"" + c.home + "\" " + road[0] + (road.size() > 1 ? " " + road[1] : ""));
      Place p;
      auto o = p.options();
      o.env["HOME"] = placed(c.home, p);
      auto r = testsupport::run_tarnwick(road, o);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, placed(c.line, p));
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(p.proj + "/.ostrane")) << "the working folder stood in for the home";
      EXPECT_FALSE(fs::exists(p.proj + "/rel\xE9")) << "a relative home was made in the working folder";
      EXPECT_FALSE(fs::exists(p.dir.path() + "/gone\xE9")) << "a missing home was made";
    }
    Place p;
    auto o = p.options();
    o.env["HOME"] = placed(c.home, p);
    auto version = testsupport::run_tarnwick({"version"}, o);
    EXPECT_EQ(version.status, 0) << version.out << version.err;
    EXPECT_EQ(version.err, "");
  }
}

}  // namespace non_utf8_paths_test
   // NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
   // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
