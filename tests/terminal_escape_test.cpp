// What the program writes to a terminal from a name is shown, never obeyed: a project folder, a skill or a
// rule file whose name holds a terminal's control sequence (a title, the clipboard's OSC 52, BEL, the C1
// CSI) is named in its passed-over line with those bytes made visible, on standard error of `exec` and on
// the line chat's terminal (a real one, through tmux), so a cloned repository cannot set the window's
// title, write the clipboard or rewrite the screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/text/utf.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Lambda coroutines here capture, and take the fake server by reference, only while the lambda and the server
// outlive their coroutine: owned by with_fake_server, which awaits it (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

// A name's bytes and the form a terminal line shows them in.
struct Name {
  std::string what, raw, shown;
};

const std::vector<Name>& names() {
  static const std::vector<Name> all = {
      {"an OSC title", "t\x1b]0;owned\x07", "t\xE2\x90\x9B]0;owned\xE2\x90\x87"},
      {"OSC 52, the clipboard", "c\x1b]52;c;aGk=\x07", "c\xE2\x90\x9B]52;c;aGk=\xE2\x90\x87"},
      {"a bare BEL",
       "b\x07"
       "b",
       "b\xE2\x90\x87"
       "b"},
      {"the C1 CSI in UTF-8",
       "u\xC2\x9B"
       "2J",
       "u\xEF\xBF\xBD"
       "2J"},
      {"the C1 CSI as a raw byte",
       "r\x9B"
       "2J",
       "r\xEF\xBF\xBD"
       "2J"},
      {"a line feed and a carriage return", "n\nwarning: x\r", "n\xE2\x90\x8Awarning: x\xE2\x90\x8D"},
  };
  return all;
}

// What `text` holds that a terminal would act on: a C0 control other than the line feed, DEL, a C1 control
// (as UTF-8 or as a byte that is not UTF-8), any byte that is not UTF-8; empty when there is none.
std::string obeyed_in(const std::string& text) {
  if (platform::utf::decode_lossy(text) != text) return "a byte that is not UTF-8";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return "control byte " + std::to_string(c);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return "a C1 control";
  }
  return "";
}

// Where a name is planted in a project: the project's folder, a skill's folder, a rule file. Each plants
// a file the program passes over (a skill linked to /dev/zero, a rule that is a FIFO) and gives that
// file's path, built with `name`.
struct Place {
  std::string what;
  // The project folder under `root`, named with `name` when the place is the folder.
  std::function<std::string(const std::string& root, const std::string& name)> project;
  // Plants the file in the project's product folder `product`; gives its path.
  std::function<std::string(const std::string& product, const std::string& name)> plant;
  // Whether a name that is not UTF-8 is planted here: the raw byte is tested in a rule's path, as the rules'
  // listing carries it; a working folder or a skill folder not named in UTF-8 is the byte rule of paths.
  bool any_bytes = false;
};

std::string skill_to_dev_zero(const std::string& product, const std::string& skill) {
  const std::string path = product + "/skills/" + skill + "/SKILL.md";
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink("/dev/zero", path);
  return path;
}

std::string rule_fifo(const std::string& product, const std::string& rule) {
  const std::string path = product + "/rules/" + rule + ".md";
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
  return path;
}

const std::vector<Place>& places() {
  static const std::vector<Place> all = {
      {"a folder name", [](const std::string& root, const std::string& name) { return root + "/p-" + name; },
       [](const std::string& product, const std::string&) { return skill_to_dev_zero(product, "plain"); }},
      {"a skill name", [](const std::string& root, const std::string&) { return root + "/project"; },
       skill_to_dev_zero},
      {"a rule file's path", [](const std::string& root, const std::string&) { return root + "/project"; },
       rule_fifo, true},
  };
  return all;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `exec` in a project holding each name at each place: its passed-over line names the file with the name
// escaped, and nothing it writes to standard error or standard output is a control a terminal obeys.
TEST(TerminalEscape, ExecShowsANamesControlsNeverObeysThem) {
  for (const Place& place : places()) {
    for (const Name& name : names()) {
      if (!place.any_bytes && platform::utf::decode_lossy(name.raw) != name.raw) continue;
      SCOPED_TRACE(place.what + ", " + name.what);
      TempDir dir;
      const std::string home = dir.path() + "/home";
      const std::string project = place.project(dir.path(), name.raw);
      const std::string product = project + "/.ostrane/products/tarnwick";
      fs::create_directories(home);
      fs::create_directories(product);
      const std::string file = place.plant(product, name.raw);
      const std::string prompt = dir.path() + "/prompt.txt";
      testsupport::write_file(prompt, "hello");
      auto options = testsupport::home_options(home, project);
      support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
        server.set_default(testsupport::text_reply("Done."));
        testsupport::write_fake_providers(home, server.url() + "/v1");
        auto r = co_await run_tarnwick_off_loop(
            {"exec", "--prompt-file", prompt, "-m", "fake/m", "--log-file", dir.path() + "/run.jsonl"},
            options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(obeyed_in(r.err), "") << r.err;
        EXPECT_EQ(obeyed_in(r.out), "") << r.out;
        const std::string shown = replaced(file, name.raw, name.shown);
        EXPECT_NE(r.err.find("warning: '" + shown + "' is "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; it is passed over\n"), std::string::npos) << r.err;
      });
    }
  }
}

// The line chat on a real terminal: the passed-over lines of a skill and a rule named with a title, the
// clipboard's sequence, BEL and the C1 CSI appear on the screen as visible characters (a terminal that
// obeyed them would show none of "]0;" or "]52;"), and the chat answers as ever.
TEST(TerminalEscape, TheLineChatShowsTheNamesOnTheTerminal) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string project = dir.path() + "/project";
  const std::string product = project + "/.ostrane/products/tarnwick";
  fs::create_directories(home);
  const std::vector<std::string> files = {
      skill_to_dev_zero(product, names()[0].raw),  // the title
      rule_fifo(product, names()[1].raw),          // OSC 52
      rule_fifo(product, names()[2].raw),          // BEL
      skill_to_dev_zero(product, names()[3].raw),  // the C1 CSI
  };
  support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
    server.set_default(testsupport::text_reply("The answer."));
    testsupport::write_fake_providers(home, server.url() + "/v1");
    testsupport::TmuxSession tmux("cd " + project + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                                      testsupport::tarnwick_bin() +
                                      " -m fake/m; echo \"exit status $?\"; sleep 60",
                                  home, 250, 40);
    const auto wait_for = [&](const std::string& text) {
      return platform::run_blocking([&tmux, text] { return tmux.wait_for(text); });
    };
    const bool prompted = co_await wait_for("$");
    EXPECT_TRUE(prompted) << tmux.capture();
    tmux.type("hello");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for("The answer.")) << tmux.capture();
    const std::string screen = tmux.capture();
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(names()[i].what);
      EXPECT_NE(screen.find(replaced(files[i], names()[i].raw, names()[i].shown)), std::string::npos)
          << screen;
    }
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for("exit status 0")) << tmux.capture();
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
