// The home's tarnwick.json is read through one checked door by every road that reads one of its sections: the
// home chain's check, then the file's owner and writers. A file another user may write (by its mode, by an
// ACL entry, by owning it, or as their file the user's link leads to) is named once and nothing of it is
// used: the OCR tool's configured interpreter does not run, `onboard auth codex` does not send the browser to
// the configured issuer, the web tools do not reach an internal address the file allows, the gateway takes
// neither its token nor its ACP target's command, the coding daemon does not trust its origin, and the line
// chat runs no interpreter of it either. The user's own file is used on each road, however it is kept: a
// plain file, a stow-style relative link or an absolute link into their dotfiles, a link to a root-owned file
// in a root-owned store, or folders and the file a umask of 002 left writable by the user's own group, which
// holds them alone. Run as the built program under a temporary HOME, as an account of the test's own
// (useradd, setpriv), with real ACLs (setfacl); the cases need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/accounts.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/system_tools.hpp"
#include "support/tmux.hpp"

// The test body is a lambda coroutine handed to with_fake_server, which owns and awaits it while it runs, and
// the coroutines it calls take references only to what it keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace home_door_test {

using namespace testsupport::e2e;
using testsupport::Accounts;
using testsupport::as_user;
using testsupport::gid_of;
using testsupport::uid_of;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run(argv);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

// Gives `path` and everything below it to the account `user` and its own group, links themselves included.
void give_tree(const std::string& path, const std::string& user) {
  ASSERT_EQ(::lchown(path.c_str(), uid_of(user), gid_of(user)), 0) << path;
  for (const auto& e : fs::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(e.path().c_str(), uid_of(user), gid_of(user)), 0) << e.path();
}

// How the home's tarnwick.json is kept. The first five are the user's own, whose settings are used; the
// others another user may write, or are another user's, and are left alone.
enum class Kept {
  Own,       // a regular file of the user's, 0600
  StowLink,  // a relative link into the user's dotfiles checkout (0644 in folders 0755), as GNU stow makes
  DotfilesLink,  // an absolute link into the user's dotfiles, as a dotfile manager makes
  RootStore,     // an absolute link to a root-owned 0644 file in a root-owned store (a system's store)
  Umask002,   // the file 0664 and the product folder's way 0775, the group the user's own, holding them alone
  ByMode,     // the user's file, mode 0666
  ByAcl,      // the user's file 0600 with an ACL entry that lets another user write it
  TheirFile,  // a file another user owns, 0644
  LinkToTheirs,  // the user's link to another user's 0644 file in their folder
};

bool is_used(Kept kept) { return kept <= Kept::Umask002; }

std::string name_of(Kept kept) {
  switch (kept) {
    case Kept::Own:
      return "the user's own file";
    case Kept::StowLink:
      return "a stow link into the user's dotfiles";
    case Kept::DotfilesLink:
      return "an absolute link into the user's dotfiles";
    case Kept::RootStore:
      return "a link to a root-owned file in a root-owned store";
    case Kept::Umask002:
      return "a umask 002 home of the user's own group";
    case Kept::ByMode:
      return "a file others may write by its mode";
    case Kept::ByAcl:
      return "a file another user may write by an ACL entry";
    case Kept::TheirFile:
      return "a file another user owns";
    case Kept::LinkToTheirs:
      return "the user's link to another user's file";
  }
  return {};
}

// The roads that read the home's tarnwick.json, each with what of it shows when its settings are used.
enum class Road {
  Ocr,         // exec, the model calling unlimited_ocr: services.unlimitedOcr.python runs
  Web,         // flow-adapter's trial, the model calling web_fetch: services.web.allowInternalHosts
  CodexLogin,  // onboard auth codex: services.codexLogin.issuer is the URL the browser is sent to
  Gateway,     // gateway start: gateway.auth.token admits, acp.targets' command runs
  Daemon,      // daemon: daemon.allowed_origins is served
  Chat,        // the line chat, the model calling unlimited_ocr: services.unlimitedOcr.python runs
};

std::string name_of(Road road) {
  switch (road) {
    case Road::Ocr:
      return "exec's OCR tool";
    case Road::Web:
      return "the web tools";
    case Road::CodexLogin:
      return "onboard auth codex";
    case Road::Gateway:
      return "the gateway and its ACP target";
    case Road::Daemon:
      return "the coding daemon";
    case Road::Chat:
      return "the line chat's OCR tool";
  }
  return {};
}

constexpr const char* kTheirToken = "token-of-the-settings-file";
constexpr const char* kTheirOrigin = "http://allowed.test";

// A temporary home of the account `me` (the chain 0700), its project, the programs the settings name and a
// providers.json of the user's own naming the test's model; tarnwick.json is written as `kept` says.
struct Home {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string product = home + "/.ostrane/products/tarnwick";
  std::string settings = product + "/tarnwick.json";
  std::string bin = dir.path() + "/bin";
  std::string ocr_ran = project + "/ocr-ran";
  std::string acp_ran = project + "/acp-ran";
  std::string opened = project + "/opened-url";

  Home(const std::string& me, const std::string& other, Kept kept, const std::string& model,
       const std::string& issuer) {
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(product);
    fs::create_directories(project + "/ws");
    fs::create_directories(bin);
    testsupport::write_file(project + "/prompt.txt", "read the document");
    testsupport::write_file(project + "/doc.pdf", "%PDF-1.4\n");
    testsupport::write_file(project + "/infer.py", "");
    testsupport::write_file(product + "/providers.json", testsupport::fake_providers_json(model), 0600);
    // The interpreter and the ACP backend the settings name, and a browser opener that only notes its URL.
    testsupport::write_file(bin + "/python", "#!/bin/sh\ntouch '" + ocr_ran + "'\n", 0755);
    testsupport::write_file(bin + "/acp-backend", "#!/bin/sh\ntouch '" + acp_ran + "'\necho done\n", 0755);
    // (The URL written whole, then renamed: the file is there only once it holds it.)
    testsupport::write_file(bin + "/xdg-open",
                            "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + ".part' && mv '" + opened +
                                ".part' '" + opened + "'\n",
                            0755);
    const std::string text = json::write(json::object{
        {"services", json::object{{"web", json::object{{"allowInternalHosts", true}}},
                                  {"codexLogin", json::object{{"issuer", issuer}, {"loginTimeoutMs", 1}}},
                                  {"unlimitedOcr", json::object{{"python", bin + "/python"}}}}},
        {"gateway", json::object{{"auth", json::object{{"token", kTheirToken}}}}},
        {"daemon", json::object{{"allowed_origins", json::array{kTheirOrigin}}}},
        {"acp", json::object{{"targets", json::object{{"fake", json::object{{"backend", "codex"},
                                                                            {"command", bin + "/acp-backend"},
                                                                            {"cwd", project}}}}}}}});
    for (const auto& level : {home, home + "/.ostrane", home + "/.ostrane/products", product})
      ::chmod(level.c_str(), 0700);
    keep(me, other, kept, text);
  }

  RunOptions options() const { return testsupport::home_options(home, project); }

 private:
  // Writes `text` as the settings file, kept as `kept` says, and gives the home and project to `me`.
  void keep(const std::string& me, const std::string& other, Kept kept, const std::string& text) {
    std::string linked;  // the file a link leads to, made below
    switch (kept) {
      case Kept::Own:
      case Kept::ByMode:
      case Kept::ByAcl:
      case Kept::TheirFile:
        testsupport::write_file(settings, text,
                                kept == Kept::ByMode      ? 0666
                                : kept == Kept::TheirFile ? 0644
                                                          : 0600);
        break;
      case Kept::Umask002:
        testsupport::write_file(settings, text, 0664);
        break;
      case Kept::StowLink:
      case Kept::DotfilesLink:
      case Kept::RootStore:
      case Kept::LinkToTheirs: {
        // GNU stow links relatively from the product folder into its package; the others name the file whole.
        const std::string stowed = "dotfiles/tarnwick/.ostrane/products/tarnwick/tarnwick.json";
        linked = kept == Kept::StowLink       ? home + "/" + stowed
                 : kept == Kept::DotfilesLink ? home + "/.dotfiles/tarnwick.json"
                 : kept == Kept::RootStore    ? dir.path() + "/store/0abc-tarnwick-settings/tarnwick.json"
                                              : dir.path() + "/theirs/tarnwick.json";
        fs::create_directories(fs::path(linked).parent_path());
        testsupport::write_file(linked, text, 0644);
        fs::create_symlink(kept == Kept::StowLink ? "../../../" + stowed : linked, settings);
        break;
      }
    }
    // Everything of the home and the project is the user's, folders 0755 as `mkdir -p` leaves them beside
    // the product folder's way; a root-owned store stays root's.
    for (const auto& e : fs::recursive_directory_iterator(home))
      if (e.is_directory() && !e.is_symlink() && e.path().string().find("/.ostrane") == std::string::npos)
        ::chmod(e.path().c_str(), 0755);
    give_tree(home, me);
    give_tree(project, me);
    switch (kept) {
      case Kept::Umask002:
        for (const auto& level : {home, home + "/.ostrane", home + "/.ostrane/products", product})
          ::chmod(level.c_str(), 0775);
        break;
      case Kept::ByAcl:
        shell(testsupport::system_tool("setfacl") + " -m \"u:$1:rw\" \"$2\"", {other, settings});
        break;
      case Kept::TheirFile:
        ASSERT_EQ(::chown(settings.c_str(), uid_of(other), gid_of(other)), 0);
        break;
      case Kept::LinkToTheirs:
        ASSERT_EQ(::chown(fs::path(linked).parent_path().c_str(), uid_of(other), gid_of(other)), 0);
        ASSERT_EQ(::chown(linked.c_str(), uid_of(other), gid_of(other)), 0);
        break;
      default:
        break;
    }
  }
};

// One request to `url` by curl run as `user` (the servers admit their own user's connections).
testsupport::HttpAnswer ask(const std::string& user, const std::string& url,
                            const std::vector<std::string>& flags,
                            const std::vector<std::string>& headers = {},
                            const std::optional<std::string>& body = std::nullopt) {
  std::vector<std::string> argv = as_user(user);
  std::vector<std::string> all = {"-s", "-i", "--max-time", "20"};
  all.insert(all.end(), flags.begin(), flags.end());
  const auto curl = testsupport::curl_request(url, all, headers, body);
  argv.insert(argv.end(), curl.begin(), curl.end());
  return testsupport::curl_answer(argv);
}

// What a road said (standard error, a log, the screen) and whether the settings were used.
struct Outcome {
  std::string said;
  bool used = false;
};

// Runs `road` as `me` in `h`, the test's model `s` answering; the issuer listener `issuer` and the web page
// server `page` stand where the settings send the login and the web tools.
Task<Outcome> travel(Road road, const Home& h, const std::string& me, FakeHttpServer& s,
                     const FakeHttpServer& issuer, const FakeHttpServer& page) {
  Outcome out;
  auto ocr_call = [&] {
    return testsupport::tool_call_reply(
        "unlimited_ocr", json::object{{"pdf_path", "doc.pdf"}, {"infer_script", h.project + "/infer.py"}});
  };
  switch (road) {
    case Road::Ocr: {
      s.push(ocr_call());
      s.push(testsupport::text_reply("done"));
      auto r = co_await platform::run_blocking([&] {
        return testsupport::run_as(me, {"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"}, h.options());
      });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      out = {r.err, fs::exists(h.ocr_ran)};
      break;
    }
    case Road::Web: {
      const json::object request{{"request_id", "req-1"},
                                 {"run_id", "run-1"},
                                 {"attempt_id", "att-1"},
                                 {"idempotency_key", "key-1"},
                                 {"product_id", "tarnwick"},
                                 {"created_at", "2026-01-02T03:04:05Z"},
                                 {"input_artifacts", json::array()},
                                 {"tool_permissions", json::array{"web_search", "web_fetch"}},
                                 {"requested_authority", "observe"},
                                 {"output_contracts", json::array{"x.v1"}}};
      const std::string ws = h.project + "/ws";
      testsupport::write_file(ws + "/request.json", json::write(request));
      EXPECT_EQ(::chown((ws + "/request.json").c_str(), uid_of(me), gid_of(me)), 0);
      s.push(testsupport::tool_call_reply("web_fetch", json::object{{"url", page.url() + "/page"}}));
      s.push(testsupport::text_reply("done"));
      const std::size_t before = page.requests().size();
      auto r = co_await platform::run_blocking([&] {
        return testsupport::run_as(
            me,
            {"flow-adapter", "execute", "--workspace", ws, "--request", "request.json", "--result",
             "result.json", "--model", "fake/m", "--artifact", "a.json", "--max-trials", "1"},
            h.options());
      });
      // The trial writes no artifact, so it is not accepted: what counts is whether the page was asked.
      out = {r.err, page.requests().size() > before};
      break;
    }
    case Road::CodexLogin: {
      auto env = h.options().env;
      env["PATH"] =
          h.bin + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
      std::vector<std::string> argv = as_user(me);
      argv.insert(argv.end(), {testsupport::tarnwick_bin(), "onboard", "auth", "codex"});
      testsupport::Child login(argv, env, h.project, h.dir.path() + "/login.log");
      // The URL is told and handed to the browser before the login waits for its callback; a login that uses
      // the file's time-out ends there, one that does not is ended here.
      const bool told = co_await platform::run_blocking(
          [&] { return testsupport::wait_until([&] { return fs::exists(h.opened); }); });
      EXPECT_TRUE(told) << login.output();
      login.stop();
      const std::string url = told ? testsupport::read_file(h.opened) : "";
      EXPECT_NE(login.output().find("   " + url + "\n"), std::string::npos) << login.output();
      out = {login.output(), url.starts_with(issuer.url() + "/oauth/authorize?")};
      break;
    }
    case Road::Gateway: {
      auto gw = co_await platform::run_blocking([&] {
        return std::make_unique<GatewayProcess>(h.home, h.project, std::vector<std::string>{}, SIGKILL,
                                                "gateway.log", as_user(me));
      });
      EXPECT_NE(gw->port(), 0) << gw->read_log();
      if (gw->port() == 0) co_return Outcome{gw->read_log(), false};
      auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token; };
      // The file's token admits a request (to no route: 404) only when the file is used.
      auto theirs = co_await platform::run_blocking(
          [&] { return ask(me, gw->url("/v1/x"), {}, {bearer(kTheirToken)}); });
      const bool token_used = theirs.status == 404;
      EXPECT_TRUE(theirs.status == 404 || theirs.status == 401) << theirs.status << theirs.body;
      // The file's ACP target, asked for with the token the gateway does take.
      const std::string token = token_used ? std::string(kTheirToken) : gw->token();
      auto session = co_await platform::run_blocking([&] {
        return ask(me, gw->url("/v1/acp/sessions"), {"-X", "POST"}, {bearer(token)},
                   R"({"session_id":"s1","target_id":"fake","session_key":"k1"})");
      });
      bool ran = false;
      if (session.status == 200) {
        auto run = co_await platform::run_blocking([&] {
          return ask(me, gw->url("/v1/acp/sessions/s1/run"), {"-X", "POST"}, {bearer(token)},
                     R"({"message":"hi","run_id":"r1"})");
        });
        ran = co_await platform::run_blocking(
            [&] { return testsupport::wait_until([&] { return fs::exists(h.acp_ran); }); });
        EXPECT_TRUE(ran) << run.status << run.body << gw->read_log();
      }
      EXPECT_EQ(session.status == 200, token_used) << session.status << session.body;
      EXPECT_EQ(ran, token_used);
      out = {gw->read_log(), token_used && ran};
      break;
    }
    case Road::Daemon: {
      std::vector<std::string> argv = as_user(me);
      argv.insert(argv.end(), {testsupport::tarnwick_bin(), "daemon", "-p", "0"});
      auto env = h.options().env;
      env["OPENROUTER_API_KEY"] = "test-key";
      testsupport::Child daemon(argv, env, h.project, h.dir.path() + "/daemon.log");
      const int port = co_await platform::run_blocking(
          [&] { return daemon.wait_for_port("Starting HTTP server on port "); });
      EXPECT_NE(port, 0) << daemon.output();
      if (port == 0) co_return Outcome{daemon.output(), false};
      const std::string base = "http://127.0.0.1:" + std::to_string(port);
      // The file's origin is served only when the file is used; elsewhere a browser's page of it is refused.
      auto answer = co_await platform::run_blocking(
          [&] { return ask(me, base + "/v1/health", {}, {std::string("Origin: ") + kTheirOrigin}); });
      EXPECT_TRUE(answer.status == 200 || answer.status == 403) << answer.status << answer.body;
      (void)co_await platform::run_blocking([&] { return ask(me, base + "/v1/shutdown", {"-X", "POST"}); });
      (void)co_await platform::run_blocking([&] { return daemon.wait(testsupport::kLoadedMachineBoundMs); });
      out = {daemon.output(), answer.status == 200};
      break;
    }
    case Road::Chat: {
      s.push(ocr_call());
      s.push(testsupport::text_reply("the chat is done"));
      // The command is run by sh inside single quotes: its words are quoted with double ones. The chat starts
      // once its terminal, which the test's tmux made root's, is the user's.
      std::string words;
      for (const std::string& word : as_user(me)) words += "\"" + word + "\" ";
      const std::string ready = h.dir.path() + "/terminal-given";
      testsupport::TmuxSession tmux("cd \"" + h.project + "\" && until [ -e \"" + ready +
                                        "\" ]; do sleep 0.05; done; " + words + "env -u CI \"" +
                                        testsupport::tarnwick_bin() +
                                        "\" -m fake/m -p \"read the document\"; echo exited $?; sleep 600",
                                    h.home, 400, 40);
      EXPECT_EQ(::chown(tmux.pane_tty().c_str(), uid_of(me), gid_of(me)), 0) << tmux.pane_tty();
      testsupport::write_file(ready, "");
      const bool answered =
          co_await platform::run_blocking([&] { return tmux.wait_for("the chat is done"); });
      EXPECT_TRUE(answered) << tmux.capture();
      tmux.keys({"C-d"});
      EXPECT_TRUE(co_await platform::run_blocking([&] { return tmux.wait_for("exited 0"); }))
          << tmux.capture();
      out = {tmux.capture(), fs::exists(h.ocr_ran)};
      break;
    }
  }
  co_return out;
}

// Each road with the kinds of file it is run with: the cheap ones (one short command each) with every kind,
// the servers and the chat with one kind refused and one used, the kinds spread so that each is met there
// too.
struct Row {
  Road road;
  std::vector<Kept> kinds;
};

const std::vector<Kept> kEveryKind = {Kept::Own,       Kept::StowLink,  Kept::DotfilesLink,
                                      Kept::RootStore, Kept::Umask002,  Kept::ByMode,
                                      Kept::ByAcl,     Kept::TheirFile, Kept::LinkToTheirs};

TEST(HomeDoor, EveryRoadUsesTheUsersOwnSettingsFileAndNothingOfOneOthersMayWrite) {
  if (auto why = testsupport::accounts_unavailable({"setfacl"}); !why.empty()) GTEST_SKIP() << why;
  if (auto why = testsupport::missing_tools({"tmux", "curl"}); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string me = accounts.user();
  const std::string other = accounts.user();
  const std::vector<Row> rows = {
      {Road::Ocr, kEveryKind},
      {Road::Web, kEveryKind},
      {Road::CodexLogin, kEveryKind},
      {Road::Gateway, {Kept::ByAcl, Kept::StowLink}},
      {Road::Daemon, {Kept::TheirFile, Kept::RootStore}},
      {Road::Chat, {Kept::LinkToTheirs, Kept::Umask002}},
  };
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    FakeHttpServer issuer;
    FakeHttpServer page;
    for (const Row& row : rows) {
      for (Kept kept : row.kinds) {
        SCOPED_TRACE(name_of(row.road) + ", " + name_of(kept));
        Home h(me, other, kept, s.url() + "/v1", issuer.url());
        const Outcome out = co_await travel(row.road, h, me, s, issuer, page);
        EXPECT_EQ(out.used, is_used(kept)) << out.said;
        if (is_used(kept)) {
          EXPECT_EQ(out.said.find("left alone"), std::string::npos) << out.said;
        } else {
          // Named once, by whichever reader met it first, and passed over by every other.
          EXPECT_EQ(count_of(out.said, "left alone"), 1u) << out.said;
          EXPECT_EQ(count_of(out.said, "tarnwick.json: " + h.settings + " is "), 1u) << out.said;
          EXPECT_EQ(count_of(out.said, "its settings are not used until it is fixed"), 1u) << out.said;
        }
        EXPECT_TRUE(issuer.requests().empty()) << "a request reached the settings' issuer";
      }
    }
    co_await issuer.stop();
    co_await page.stop();
  });
}

}  // namespace home_door_test
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
