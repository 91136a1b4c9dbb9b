// What a file holds never ends a road: the files the program reads from a project, a home or a served folder
// (a rule, a skill, the prompt file, the line chat's history, a served page, a coding
// session's journal, the running daemon's record) holding a byte that is not UTF-8 (a Latin-1 letter, a cut
// four-byte sequence), a NUL or a byte-order mark. Against the built program on each road a user meets them:
// exec runs and asks the model, the line chat in a real terminal starts and answers, the task server answers
// its page with the file's bytes, the daemon lists its sessions, and a second daemon says in one line what it
// met. None exits with "Invalid UTF-8".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/shown.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/tmux.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace file_bytes_test {

using namespace testsupport::e2e;
using namespace std::string_literals;

// The four contents: each stands inside a file's text, between two plain words.
struct Content {
  const char* name;
  std::string bytes;
};
const std::vector<Content>& contents() {
  static const std::vector<Content> all = {
      {"a Latin-1 byte", "caf\xE9"},
      {"a NUL", std::string("a\0b", 3)},
      {"a byte-order mark",
       "\xEF\xBB\xBF"
       "bom"},
      {"a cut four-byte sequence", "\xF0\x9F\x98"},
  };
  return all;
}

enum class Road { Rule, Skill, PromptFile, History, ServedPage };
const char* road_name(Road r) {
  switch (r) {
    case Road::Rule:
      return "a project's rule on exec";
    case Road::Skill:
      return "a project's skill on exec";
    case Road::PromptFile:
      return "exec --prompt-file";
    case Road::History:
      return "the line chat's history in a terminal";
    case Road::ServedPage:
      break;
  }
  return "the task server's index.html";
}

struct Project {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string proj = dir.path() + "/proj";
  std::string state = proj + "/.ostrane/products/tarnwick";

  RunOptions options() const { return testsupport::home_options(home, proj); }
};

// Writes `content` at `path`, its folders made first.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::write_file(path, content);
}

struct Seen {
  bool held = false;  // the road went on as it should
  std::string said;   // what it said, for the message
};

// exec runs and the model is asked, with the file's text in what it is sent (a word of it, when `word`).
Task<Seen> exec_road(Project& p, FakeHttpServer& s, const std::string& prompt_file, const std::string& word) {
  auto r =
      co_await run_tarnwick_off_loop({"exec", "-m", "fake/m", "--prompt-file", prompt_file}, p.options());
  Seen seen;
  seen.held = r.status == 0 && !s.requests().empty() &&
              (word.empty() || s.requests()[0].body.find(word) != std::string::npos);
  seen.said = "exit status " + std::to_string(r.status) + ", " + std::to_string(s.requests().size()) +
              " model requests\n" + r.out + r.err;
  co_return seen;
}

Task<Seen> chat_road(Project& p) {
  const std::string command = "cd " + p.proj + " && env -u CI " + testsupport::tarnwick_bin() +
                              " -m fake/m 2> chat.err; echo exited $?; sleep 600";
  testsupport::TmuxSession tmux(command, p.home, 100, 40);
  Seen seen;
  seen.held = co_await platform::run_blocking([&] { return tmux.wait_for("$"); });
  if (seen.held) {
    tmux.type("hello");
    tmux.keys({"Enter"});
    seen.held = co_await platform::run_blocking([&] { return tmux.wait_for("planted reply"); });
  }
  seen.said = tmux.capture();
  if (fs::exists(p.proj + "/chat.err")) seen.said += testsupport::read_file(p.proj + "/chat.err");
  co_return seen;
}

Seen served_road(Project& p, const std::string& page) {
  testsupport::write_file(p.proj + "/index.html", page);
  TempDir scratch;
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", p.home}, {"CI", std::nullopt}, {"TARNWICK_SERVER_TOKEN", std::nullopt}};
  testsupport::clear_provider_keys(env);
  testsupport::Child child({testsupport::tarnwick_bin(), "server", "--serve", p.proj}, env, p.proj,
                           scratch.file("server.log"));
  Seen seen;
  const int port = child.wait_for_port("Listening on port ");
  if (port == 0) {
    seen.said = child.output();
    return seen;
  }
  auto r = testsupport::run({"curl", "-s", "--max-time", "20", "-o", scratch.file("page"), "-w",
                             "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/"},
                            p.options());
  const std::string body =
      fs::exists(scratch.file("page")) ? testsupport::read_file(scratch.file("page")) : "";
  seen.held = r.out == "200" && body == page;
  seen.said = "curl status " + std::to_string(r.status) + ", HTTP " + r.out + ", " +
              std::to_string(body.size()) + " bytes\n" + child.output();
  return seen;
}

// Each road, each content: the file's text is read as text allows (a byte that is not UTF-8 stands as
// U+FFFD) or its bytes are served as they are; the road never ends with an error.
TEST(FileBytes, NoByteAFileHoldsEndsARoad) {
  const std::string product = ".ostrane/products/tarnwick";
  for (const Content& c : contents()) {
    for (Road road : {Road::Rule, Road::Skill, Road::PromptFile, Road::History, Road::ServedPage}) {
      SCOPED_TRACE(std::string(road_name(road)) + " holding " + c.name);
      support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
        Project p;
        fs::create_directories(p.proj);
        testsupport::write_fake_providers(p.home, s.url() + "/v1");
        s.set_default(testsupport::text_reply("planted reply"));
        testsupport::write_file(p.proj + "/prompt.txt", "hello");
        const std::string text = "before " + c.bytes + " after\n";
        Seen seen;
        switch (road) {
          case Road::Rule:
            put(p.proj + "/" + product + "/rules/r.md",
                "---\nalwaysApply: true\ndescription: the rule\n---\n" + text);
            seen = co_await exec_road(p, s, "prompt.txt", "");
            break;
          case Road::Skill:
            put(p.proj + "/" + product + "/skills/x/SKILL.md",
                "---\nname: x\ndescription: the skill " + c.bytes + "\n---\n" + text);
            seen = co_await exec_road(p, s, "prompt.txt", "");
            break;
          case Road::PromptFile:
            testsupport::write_file(p.proj + "/latin.txt", "promptword " + text);
            seen = co_await exec_road(p, s, "latin.txt", "promptword");
            break;
          case Road::History:
            put(p.home + "/" + product + "/history", "earlier line\n" + text);
            seen = co_await chat_road(p);
            break;
          case Road::ServedPage:
            seen = co_await platform::run_blocking([&] { return served_road(p, "<p>" + text + "</p>"); });
            break;
        }
        EXPECT_TRUE(seen.held) << seen.said.substr(0, 4000);
        EXPECT_EQ(seen.said.find("Invalid UTF-8"), std::string::npos) << seen.said.substr(0, 4000);
      });
    }
  }
}

// A project file of a rule or a skill, and what exec does with it.
struct FrontMatterCase {
  const char* name;
  std::string file;                  // below the project's product folder
  std::string content;               // of that file
  int status;                        // of exec
  std::vector<std::string> sent;     // what the model's first request holds (exit 0)
  std::vector<std::string> unsent;   // what it does not hold
  std::vector<std::string> refused;  // what exec's output holds, beside the file's shown path (exit 1)
};

// The front matter of a project's rules and skills as editors and hands write it, on exec: a UTF-8
// byte-order mark before it (as some editors save a file) is no reason to ignore it; a raw NUL in a value,
// which YAML does not allow, is refused where it stands rather than read as another character; and a rule
// whose front matter does not read ends the run, as a broken rule does, with a line that names the file, its
// control characters shown inert.
TEST(FileBytes, AFrontMatterAfterAByteOrderMarkIsReadANulRefusedAndABrokenRuleNamed) {
  const std::vector<FrontMatterCase> cases = {
      {"a rule whose front matter is not YAML",
       "/rules/bad.md",
       "---\nalwaysApply: [true\n---\nbody\n",
       1,
       {},
       {},
       {"Rule file '", "bad.md': YAML error at line 3"}},
      {"a rule after a byte-order mark",
       "/rules/marked.md",
       "\xEF\xBB\xBF---\nalwaysApply: true\ndescription: MARKEDRULE\n---\nRULEBODY\n",
       0,
       {"## marked", "MARKEDRULE", "**Always Apply**: true", "RULEBODY"},
       {},
       {}},
      {"a skill after a byte-order mark",
       "/skills/marked/SKILL.md",
       "\xEF\xBB\xBF---\r\nname: marked\r\ndescription: MARKEDSKILL\r\n---\r\nSkill body\r\n",
       0,
       {"MARKEDSKILL"},
       {},
       {}},
      {"a rule with a NUL in a value",
       "/rules/nul.md",
       "---\nalwaysApply: true\ndescription: a\0bc\n---\nbody\n"s,
       1,
       {},
       {},
       {"Rule file '", "nul.md': YAML error at line 3, column 15: a NUL byte"}},
      {"a skill with a NUL in a value",
       "/skills/nul/SKILL.md",
       "---\nname: nul\ndescription: NULSKILL a\0bc\n---\n"s,
       0,
       {},
       {"NULSKILL"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      TempDir dir;
      const std::string home = dir.path() + "/home";
      // A project whose folder's name would set the terminal's title, were it written raw.
      const std::string proj = dir.path() +
                               "/proj \x1b]0;title\x07 \xC2\x9B"
                               "31m";
      const std::string path = proj + "/.ostrane/products/tarnwick" + c.file;
      fs::create_directories(fs::path(path).parent_path());
      testsupport::write_file(path, c.content);
      testsupport::write_file(proj + "/prompt.txt", "hello");
      testsupport::write_fake_providers(home, s.url() + "/v1");
      s.set_default(testsupport::text_reply("answered"));
      auto r = co_await run_tarnwick_off_loop({"exec", "-m", "fake/m", "--prompt-file", "prompt.txt"},
                                              testsupport::home_options(home, proj));
      const std::string said = r.out + r.err;
      EXPECT_EQ(r.status, c.status) << said;
      const std::string sent = s.requests().empty() ? "" : s.requests()[0].body;
      for (const auto& part : c.sent) EXPECT_NE(sent.find(part), std::string::npos) << part << "\n" << sent;
      for (const auto& part : c.unsent) EXPECT_EQ(sent.find(part), std::string::npos) << part << "\n" << sent;
      if (c.refused.empty()) co_return;
      EXPECT_TRUE(s.requests().empty()) << "the model was asked";
      for (const auto& part : c.refused)
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
      std::string shown = platform::terminal::shown_line(path);
      shown.pop_back();  // its line feed
      EXPECT_NE(said.find(shown), std::string::npos) << said;
      EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
      EXPECT_EQ(said.find("\xC2\x9B"), std::string::npos) << said;
    });
  }
}

// The coding daemon with one session whose journal holds each content in a command's text, beside a
// session that holds none: the listing answers 200 and lists both (the journal read as text allows); a
// journal whose line is no record (a NUL byte, which JSON does not allow raw) is passed over in the listing,
// named in the log, and its own GET says why.
class FileBytesDaemon : public testsupport::ScrivelDaemon {
 protected:
  void SetUp() override { start_in_empty_book(); }
  // Makes the session `session` through the daemon (one command whose text is "MARK"), then writes `bytes`
  // in the journal where its command's text stands.
  void write_session(const std::string& session, const std::string& bytes) const {
    const std::string command = R"({"protocol":"scrivel.v1","session_id":")" + session +
                                R"(","book_root":")" + book() +
                                R"(","model":"fake/m","packet":{"command_id":"c1","prompt":"MARK"}})";
    if (!fs::exists(journal_path(session))) {
      auto answer = post("/v1/code/sessions/" + session + "/commands", command);
      ASSERT_EQ(status_of(answer).substr(0, 1), "2") << answer.substr(0, 2000);
      marked_[session] = testsupport::read_file(journal_path(session));
    }
    std::string journal = marked_.at(session);
    ASSERT_NE(journal.find("MARK"), std::string::npos) << journal;
    for (auto at = journal.find("MARK"); at != std::string::npos;
         at = journal.find("MARK", at + bytes.size()))
      journal.replace(at, 4, bytes);
    testsupport::write_file(journal_path(session), journal);
  }
  mutable std::map<std::string, std::string> marked_;  // each session's journal as the daemon wrote it
};

TEST_F(FileBytesDaemon, OneSessionsBytesNeverDenyTheListing) {
  write_session("plain", "plain text");
  for (const auto& c : contents()) {
    SCOPED_TRACE(c.name);
    write_session("odd", "before " + c.bytes + " after");
    for (const std::string format : {"", "&format=listing", "&format=json"}) {
      auto answer = curl({base() + "/v1/code/sessions?book_root=" + book() + format});
      ASSERT_EQ(status_of(answer), "200") << format << "\n" << answer.substr(0, 2000);
      const std::string body = raw_body(answer);
      EXPECT_NE(body.find("\"plain\""), std::string::npos) << format << "\n" << body.substr(0, 2000);
      // A raw NUL is no JSON: that one session is passed over where its journal is replayed (the compact
      // form reads none); any other byte is read as text allows.
      const bool readable = c.bytes.find('\0') == std::string::npos || format == "&format=json";
      EXPECT_EQ(body.find("\"odd\"") != std::string::npos, readable) << format << "\n"
                                                                     << body.substr(0, 2000);
    }
    auto own = curl({base() + "/v1/code/sessions/odd?book_root=" + book()});
    if (c.bytes.find('\0') == std::string::npos) {
      EXPECT_EQ(status_of(own), "200") << own.substr(0, 2000);
    } else {
      ASSERT_EQ(status_of(own), "500") << own.substr(0, 2000);
      EXPECT_NE(raw_body(own).find("Scrivel journal contains invalid JSON at line 1"), std::string::npos)
          << own.substr(0, 2000);
    }
  }
}

// A second daemon for the folder whose running daemon's daemon.json holds what does not parse says so in
// one line naming the file, within seconds, and ends with status 1; one whose record holds a byte that is
// not UTF-8 inside a member still finds the running daemon.
TEST_F(FileBytesDaemon, ASecondDaemonSaysWhatTheRunningOnesRecordHolds) {
  const std::string record = state_dir() + "/daemon.json";
  const std::string kept = testsupport::read_file(record);
  struct Case {
    const char* name;
    std::string bytes;
    bool found;  // whether the second daemon still finds the running one
  };
  const Case cases[] = {
      {"not UTF-8 and no JSON", std::string("\xE9\xFF\0 junk", 7), false},
      {"a Latin-1 byte in a member", kept.substr(0, kept.size() - 1) + ",\"note\":\"caf\xE9\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten in place through another descriptor: the running daemon keeps its lock.
    {
      std::FILE* f = std::fopen(record.c_str(), "r+");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
      std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      std::fclose(f);
    }
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(detached ? "detached" : "in the foreground");
      auto o = options();
      o.timeout_ms = testsupport::kLoadedMachineBoundMs;
      std::vector<std::string> argv{testsupport::tarnwick_bin(), "daemon", "--port", "0", "--serve", serve_};
      if (detached) argv.push_back("--detach");
      auto r = testsupport::run(argv, o);
      const std::string said = r.out + r.err;
      // Without waiting out the minute the wait for a record takes, which ends saying so.
      EXPECT_EQ(said.find("has not written its record"), std::string::npos) << said;
      if (c.found) {
        EXPECT_EQ(said.find("is no daemon record"), std::string::npos) << said;
      } else {
        EXPECT_EQ(r.status, 1) << said;
        EXPECT_NE(said.find(record + " of the running daemon"), std::string::npos) << said;
        EXPECT_NE(said.find("is no daemon record"), std::string::npos) << said;
      }
    }
    // The running daemon still answers.
    EXPECT_EQ(status_of(curl({base() + "/v1/health"})), "200");
  }
  testsupport::write_file(record, kept);
}

}  // namespace file_bytes_test
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
