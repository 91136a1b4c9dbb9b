// What a user sees of a file or folder the program leaves alone, run as the built program under a temporary
// HOME: one line on standard error per cause, said once per process (never on standard output, which a
// script takes as the answer); the full-screen chat shows it in its notice area; the conversation listing
// passes over a link or a folder named like a conversation without a word; and another user's link or
// folder on the way to the home's product folder ends every command that keeps its state there (a user's
// own link, a home folder kept elsewhere, keeps working). Giving a folder to another user needs root:
// without it those cases skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/cloned_project.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: owned by with_fake_server,
// which awaits it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

constexpr uid_t kOther = 65534;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A temporary home and project, and a folder outside both.
struct Place {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string outside = dir.path() + "/outside";
  std::string prompt = dir.path() + "/prompt.txt";

  Place() {
    for (const auto& d : {home, project, outside}) fs::create_directories(d);
    testsupport::write_file(prompt, "hello");
  }
  std::string product(const std::string& root) const { return root + "/.ostrane/products/tarnwick"; }
  RunOptions options() const { return testsupport::home_options(home, project); }
};

// A refused file on the way of a run that goes on: said once on standard error, not on standard output.
TEST(Refusals, AFileLeftAloneIsSaidOnceOnStandardErrorNeverOnStandardOutput) {
  struct Case {
    std::string name;
    std::function<void(const Place&)> plant;
    std::function<std::string(const Place&)> named;  // what the one line names
    std::function<std::string(const Place&)> line;   // the line itself
    bool model_in_project = false;                   // the home cannot hold the providers file
    std::string logged;                              // the log's line, once, before the file's path
  };
  const auto skill = [](const Place& p) { return p.product(p.project) + "/skills/bad/SKILL.md"; };
  const auto rule = [](const Place& p) { return p.product(p.project) + "/rules/bad.md"; };
  const auto fifo = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  };
  const auto passed_over = [](const std::string& path) {
    return "warning: '" + path + "' is not a regular file; it is passed over";
  };
  const std::vector<Case> cases = {
      {"a skill file that is a FIFO", [&](const Place& p) { fifo(skill(p)); }, skill,
       [&](const Place& p) { return passed_over(skill(p)); }, false, "Skill file '"},
      {"a rule file that is a FIFO", [&](const Place& p) { fifo(rule(p)); }, rule,
       [&](const Place& p) { return passed_over(rule(p)); }, false, "Rule file '"},
      {"a project's .ostrane that is a plain file",
       [](const Place& p) { testsupport::write_file(p.project + "/.ostrane", "x"); },
       [](const Place& p) { return p.project + "/.ostrane"; },
       [](const Place& p) {
         return p.project +
                "/.ostrane is left alone: it is not a folder; its settings are not used until it is "
                "fixed";
       },
       false, ""},
      {"a home's .ostrane that is a plain file",
       [](const Place& p) { testsupport::write_file(p.home + "/.ostrane", "x"); },
       [](const Place& p) { return p.home + "/.ostrane is left alone: it is not a folder; its settings"; },
       [](const Place& p) {
         return p.home +
                "/.ostrane is left alone: it is not a folder; its settings are not used until it is "
                "fixed";
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    c.plant(p);
    support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
      server.set_default(testsupport::text_reply("Done."));
      if (c.model_in_project)
        support::write_file(p.product(p.project) + "/tarnwick.json",
                            testsupport::models_config_json("fake", server.url() + "/v1"));
      else
        testsupport::write_fake_providers(p.home, server.url() + "/v1");
      const std::string log = p.dir.path() + "/run.jsonl";
      auto r = co_await run_tarnwick_off_loop(
          {"exec", "--prompt-file", p.prompt, "-m", "fake/m", "--log-file", log}, p.options());
      EXPECT_EQ(count_of(r.err, c.named(p)), 1U) << r.err;
      EXPECT_NE(r.err.find(c.line(p) + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(c.named(p)), std::string::npos) << r.out;
      // One cause, one line: the settings files below a folder that is none are not named each.
      EXPECT_EQ(count_of(r.err, "its settings are not used"),
                c.name.find(".ostrane") != std::string::npos ? 1U : 0U)
          << r.err;
      if (!c.model_in_project) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
      if (!c.logged.empty())
        EXPECT_EQ(count_of(testsupport::read_file(log), c.logged + c.named(p) + "'"), 1U)
            << testsupport::read_file(log);
    });
  }
}

// The full-screen chat's screen would hide what was said before it came up: its notice area shows it.
TEST(Refusals, TheFullScreenChatShowsARefusedSettingsFileInItsNoticeArea) {
  Place p;
  const std::string providers = p.product(p.home) + "/providers.json";
  fs::create_directories(p.product(p.home));
  ASSERT_EQ(::mkfifo(providers.c_str(), 0644), 0);
  // The model is never asked: the chat waits for a message.
  support::write_file(p.product(p.project) + "/tarnwick.json",
                      testsupport::models_config_json("P", "http://127.0.0.1:9/v1"));
  const std::string command = "cd " + p.project + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                              testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
  testsupport::TmuxSession tmux(command, p.home, 250, 30);
  ASSERT_TRUE(tmux.wait_for("[idle] idle | connected")) << tmux.capture();
  const std::string screen = tmux.capture();
  EXPECT_NE(screen.find("providers.json: " + providers + " is not readable: not a regular file"),
            std::string::npos)
      << screen;
  tmux.keys({"C-c"});
  EXPECT_TRUE(tmux.wait_for("exit status 0")) << tmux.capture();
}

// The listing shows the conversations it can read and passes over what only has a conversation's name; a
// load by such an id still says why it is refused.
TEST(Refusals, TheConversationListingPassesOverALinkOrAFolderSilently) {
  Place p;
  const auto conversation = [](const std::string& id, const std::string& name) {
    return R"({"name":")" + name + R"(","id":")" + id +
           R"(","events":[],"created_at":1,"updated_at":2,"cwd":"/w","web_search":false})";
  };
  const std::string kept = "0b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d";
  const std::string linked = "1b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d";
  const std::string folded = "2b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d";
  testsupport::write_file(p.outside + "/c.json", conversation(linked, "elsewhere"));
  // A conversation, a link to one elsewhere and a folder, each named like a conversation file.
  const auto plant = [&](const std::string& folder) {
    fs::create_directories(folder);
    testsupport::write_file(folder + "/" + kept + ".json", conversation(kept, "kept"));
    fs::create_symlink(p.outside + "/c.json", folder + "/" + linked + ".json");
    fs::create_directory(folder + "/" + folded + ".json");
  };
  const std::string folder = p.product(p.home) + "/conversations";
  plant(folder);

  auto listed = testsupport::run_tarnwick({"conversations"}, p.options());
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("1. " + kept + "\n    Name: kept\n"), std::string::npos) << listed.out;
  for (const std::string& id : {linked, folded}) {
    SCOPED_TRACE(id);
    EXPECT_EQ((listed.out + listed.err).find(id), std::string::npos) << listed.out << listed.err;
    auto shown = testsupport::run_tarnwick({"conversation", id}, p.options());
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(
        shown.out.find("Conversation " + id + " could not be read from " + folder + "/" + id + ".json: "),
        std::string::npos)
        << shown.out << shown.err;
  }
  EXPECT_EQ((listed.out + listed.err).find("Failed to load"), std::string::npos) << listed.out << listed.err;

  // The daemon lists its store at start the same way.
  const std::string serve = p.dir.path() + "/serve";
  plant(p.product(serve) + "/conversations");
  auto env = p.options().env;
  env["OPENROUTER_API_KEY"] = "test-key";
  testsupport::Child daemon({testsupport::tarnwick_bin(), "daemon", "--port", "0", "--serve", serve}, env,
                            serve, p.dir.path() + "/daemon.log");
  ASSERT_NE(daemon.wait_for_port("Starting HTTP server on port "), 0) << daemon.output();
  // The listing's lines may come after the server's first line.
  const std::string loaded = "Loaded conversation '" + kept + "'";
  for (int waited = 0;
       waited < testsupport::kLoadedMachineBoundMs && daemon.output().find(loaded) == std::string::npos;
       waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(daemon.output().find(loaded), std::string::npos) << daemon.output();
  EXPECT_EQ(daemon.output().find("Failed to load"), std::string::npos) << daemon.output();
  EXPECT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.wait(testsupport::kLoadedMachineBoundMs), 128 + SIGTERM) << daemon.output();
}

// Every command that keeps its state in the home's product folder, as a user starts it.
const std::vector<std::vector<std::string>> kRoads = {
    {"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"},
    {"--model", "fake/m"},
    {"tui", "-m", "fake/m"},
    {"gateway", "start", "--port", "0"},
    {"daemon"},
    {"server"},
};

TEST(Refusals, AnotherUsersLinkOrFolderOnTheWayToTheHomesProductFolderEndsEveryRoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder or link to another user needs root";
  struct Case {
    std::string name;
    std::function<void(const Place&)> plant;
    std::string refused;  // below the home
  };
  const auto own = [](const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0); };
  const std::vector<Case> cases = {
      {"another user's product folder",
       [&](const Place& p) {
         fs::create_directories(p.product(p.home));
         own(p.product(p.home), kOther);
       },
       "/.ostrane/products/tarnwick"},
      {"another user's link in their folder, to a folder of mine",
       [&](const Place& p) {
         fs::create_directories(p.home + "/.ostrane/products");
         fs::create_directory_symlink(p.outside, p.product(p.home));
         own(p.product(p.home), kOther);
         own(p.home + "/.ostrane/products", kOther);
       },
       "/.ostrane/products/tarnwick"},
      {"my link to another user's folder",
       [&](const Place& p) {
         fs::create_directories(p.home + "/.ostrane/products");
         fs::create_directory_symlink(p.outside, p.product(p.home));
         own(p.outside, kOther);
       },
       "/.ostrane/products/tarnwick"},
      {"another user's link in place of .ostrane",
       [&](const Place& p) {
         fs::create_directory_symlink(p.outside, p.home + "/.ostrane");
         own(p.home + "/.ostrane", kOther);
       },
       "/.ostrane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    testsupport::write_file(p.project + "/prompt.txt", "hello");
    testsupport::write_file(p.outside + "/providers.json", "{}");
    c.plant(p);
    const auto home_before = testsupport::tree(p.home);
    const auto outside_before = testsupport::tree(p.outside);
    for (const auto& road : kRoads) {
      SCOPED_TRACE(road.front());
      auto r = testsupport::run_tarnwick(road, p.options());
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(p.home + c.refused + " is left alone: it belongs to another user (uid 65534)\n"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(r.out.find("left alone"), std::string::npos) << r.out;
    }
    EXPECT_EQ(testsupport::tree(p.home), home_before);
    EXPECT_EQ(testsupport::tree(p.outside), outside_before);
  }
}

// A home folder the user keeps elsewhere (a dotfiles checkout) through a link of their own is used as before.
TEST(Refusals, AUsersOwnLinkToTheirHomeFolderKeepsWorking) {
  Place p;
  const std::string kept = p.outside + "/dotfiles/ostrane";
  fs::create_directories(kept);
  fs::create_directory_symlink(kept, p.home + "/.ostrane");
  support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
    server.set_default(testsupport::text_reply("Done."));
    testsupport::write_fake_providers(p.home, server.url() + "/v1");
    auto r = co_await run_tarnwick_off_loop({"exec", "--prompt-file", p.prompt, "-m", "fake/m"}, p.options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::is_empty(kept + "/products/tarnwick/conversations"));
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
