#include "scrivel/tools/process_tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/fake_roza.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

const std::string kBoundary =
    "shell command references a path outside the selected Pagrel; use relative book paths or Scrivel's "
    "semantic "
    "DidaRor tools";

TEST(ScrivelShellBoundary, TenRows) {
  struct Row {
    std::string root, command;
    bool refused;
  };
  for (const auto& row : std::vector<Row>{
           {"/w/b", "ls ../", true},
           {"/w/b", "echo $HOME", true},
           {"/w/b", "echo ${HOME}", true},
           {"/w/b", "cat ~/x", true},
           {"/w/b", "ls x/.roza/y", true},
           {"/w/b", "cat /etc/passwd", true},
           {"/w/b", "ls /tmp/", true},
           {"/w/b", "ls /private/var", true},
           {"/Users/ann/book", "cat /Users/bob/x", true},
           {"/Users/ann/book/", "cat /Users/ann/book/a.txt", false},
           {"/home/ann/book", "cat /home/ann/book/a.txt", true},
           {"/w/b", "ls /tmp", false},
           {"/w/b", "ls ..", false},
           {"/w/b", "echo $home", false},
       })
    EXPECT_EQ(shell_boundary_error(row.root, row.command),
              row.refused ? std::optional<std::string>(kBoundary) : std::nullopt)
        << row.command;
}

TEST(ScrivelToolEnv, CredentialsRemovedFromChild) {
  EXPECT_TRUE(tool_env_is_credential("OPENROUTER_API_KEY"));
  EXPECT_TRUE(tool_env_is_credential("GH_TOKEN"));
  EXPECT_TRUE(tool_env_is_credential("X_SECRET"));
  EXPECT_TRUE(tool_env_is_credential("HF_TOKEN"));
  EXPECT_FALSE(tool_env_is_credential("HF_TOKEN_FILE"));
  EXPECT_TRUE(tool_env_is_credential("my_token"));
  EXPECT_FALSE(tool_env_is_credential("PWD"));
  EXPECT_FALSE(tool_env_is_credential("PATH"));
  EXPECT_EQ(tool_child_argv({"PATH=/bin", "HOME=/h"}, "sh", {"-lc", "true"}),
            (std::vector<std::string>{"sh", "-lc", "true"}));
  EXPECT_EQ(tool_child_argv({"PATH=/bin", "A_API_KEY=k", "B_TOKEN="}, "roza", {"check"}),
            (std::vector<std::string>{"env", "-u", "A_API_KEY", "-u", "B_TOKEN", "roza", "check"}));
  EXPECT_EQ(tool_child_argv({"DATABASE_URL=postgres://u:p@db/x", "SITE=https://example.com/a@b"}, "sh", {}),
            (std::vector<std::string>{"env", "-u", "DATABASE_URL", "sh"}));
}

class ScrivelProcessTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(book_ + "/notes");
    if (const char* path = ::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (roza_.dir() + ":" + old_path_).c_str(), 1);
    ::setenv("TOOLS_TEST_API_KEY", "sk-test", 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TOOLS_TEST_API_KEY");
  }
  json::object shell(json::object args) { return block_on(tool_shell(book_, std::move(args))); }
  json::object ide(json::object args) { return block_on(tool_roza_ide(book_, std::move(args))); }
  json::object cmd(json::object args) { return block_on(tool_roza_cmd(book_, std::move(args))); }
  json::object check(json::object args) { return block_on(tool_roza_check(book_, std::move(args))); }

  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/books/b1";
  testsupport::FakeRoza roza_{dir_.path()};
  std::string old_path_;
};

TEST_F(ScrivelProcessTools, ShellStatusOutputAndCwd) {
  auto ok = shell({{"cmd", "echo a; echo b 1>&2"}});
  EXPECT_EQ(ok.at("message"), json::value("shell exited 0"));
  EXPECT_EQ(ok.at("output"), json::value("a\nb\n"));
  auto metadata = ok.at("metadata").as_object();
  EXPECT_EQ(metadata.at("cmd"), json::value("echo a; echo b 1>&2"));
  EXPECT_EQ(metadata.at("cwd"), json::value("."));
  EXPECT_EQ(metadata.at("status"), json::value(0));
  EXPECT_TRUE(metadata.at("elapsed_ms").is_int64());

  auto failed = shell({{"cmd", "echo x; exit 3"}, {"cwd", "notes"}});
  EXPECT_FALSE(failed.at("ok").as_bool());
  EXPECT_EQ(failed.at("message"), json::value("shell exited 3"));
  EXPECT_EQ(failed.at("output"), json::value("x\n"));
  EXPECT_EQ(failed.at("metadata").at("status"), json::value(3));
  EXPECT_EQ(failed.at("metadata").at("cwd"), json::value("notes"));
  EXPECT_EQ(shell({{"cmd", "pwd"}, {"cwd", "notes"}}).at("output"), json::value(book_ + "/notes\n"));

  EXPECT_EQ(shell({{"cmd", "ls"}, {"cwd", "../x"}}).at("message"),
            json::value("path escapes Pagrel root: ../x"));
  fs::create_symlink(dir_.path(), book_ + "/out");
  EXPECT_EQ(shell({{"cmd", "touch escaped"}, {"cwd", "out"}}).at("message"),
            json::value("path escapes Pagrel root: out"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/escaped"));
  EXPECT_EQ(shell({}).at("message"), json::value("cmd must be non-empty"));
  auto refused = shell({{"cmd", "cat ~/x"}});
  EXPECT_EQ(refused.at("message"), json::value(kBoundary));
  EXPECT_EQ(refused.at("metadata"), json::value(json::object()));
}

TEST_F(ScrivelProcessTools, ShellCapTimeoutAndEnvironment) {
  auto big = shell({{"cmd", "head -c 20000 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(big.at("output").as_string().size(), 12000u);
  EXPECT_TRUE(big.at("metadata").at("truncated").as_bool());

  auto slow = shell({{"cmd", "sleep 20"}, {"timeout_ms", 300}});
  EXPECT_FALSE(slow.at("ok").as_bool());
  EXPECT_TRUE(slow.at("message").as_string().starts_with("error running shell: ")) << slow.at("message");
  EXPECT_EQ(slow.at("output"), json::value(""));

  auto env = shell({{"cmd", "env"}});
  EXPECT_TRUE(env.at("ok").as_bool());
  EXPECT_EQ(env.at("output").as_string().find("_API_KEY="), std::string::npos);
  EXPECT_NE(env.at("output").as_string().find("PATH="), std::string::npos);
}

TEST_F(ScrivelProcessTools, RozaCmdArgumentsAndStatus) {
  auto ran = cmd({{"command", "test"},
                  {"target", "js"},
                  {"arg", "--update"},
                  {"args", {"-v", 3}},
                  {"test_update_kind", "golden"},
                  {"test_update_reason", "new output"},
                  {"path", "src/a"},
                  {"paths", {"src/b"}}});
  EXPECT_EQ(ran.at("message"), json::value("roza test exited expected status 0"));
  EXPECT_EQ(ran.at("output"), json::value("roza out\nroza err\n"));
  EXPECT_EQ(ran.at("metadata").at("command"), json::value("roza test --target js --update -v src/a src/b"));
  EXPECT_EQ(ran.at("metadata").at("test_update_kind"), json::value("golden"));
  auto run = cmd({{"command", "run"}, {"program_args", {"a", "b"}}, {"cwd", "notes"}});
  EXPECT_TRUE(run.at("ok").as_bool());
  roza_.set_status(1);
  auto expected_one = cmd({{"command", "check"}, {"expected_exit_code", 1}});
  EXPECT_EQ(expected_one.at("message"), json::value("roza check exited expected status 1"));
  roza_.set_status(0);
  auto wrong = cmd({{"command", "build"}, {"expected_exit_code", 1}});
  EXPECT_EQ(wrong.at("message"), json::value("roza build exited 0"));
  EXPECT_FALSE(wrong.at("ok").as_bool());
  EXPECT_EQ(wrong.at("metadata").at("expected_exit_code"), json::value(1));

  auto calls = roza_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{book_, "test", "--target", "js", "--update", "-v", "src/a", "src/b"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{book_ + "/notes", "run", "--", "a", "b"}));

  struct Row {
    json::object args;
    std::string message;
  };
  for (const auto& row : std::vector<Row>{
           {{{"command", "publish"}}, "unsupported roza_cmd command: publish"},
           {{{"command", "fmt"}, {"target", "js"}}, "roza fmt does not accept target in roza_cmd"},
           {{{"command", "build"}, {"target", "x86"}}, "unsupported roza_cmd target: x86"},
           {{{"command", "build"}, {"program_args", {"a"}}},
            "roza_cmd program_args are only valid for roza run"},
           {{{"command", "build"}, {"expected_exit_code", 256}},
            "roza_cmd expected_exit_code must be between 0 and 255"},
           {{{"command", "build"}, {"expected_exit_code", -1}},
            "roza_cmd expected_exit_code must be between 0 and 255"},
           {{{"command", "test"}, {"args", {"--update"}}, {"test_update_kind", "k"}},
            "roza test --update requires test_update_kind and test_update_reason"},
           {{{"command", "check"}, {"cwd", "../x"}}, "path escapes Pagrel root: ../x"},
           {{{"command", "check"}, {"path", "../../elsewhere"}}, "path escapes Pagrel root: ../../elsewhere"},
           {{{"command", "check"}, {"paths", {"ok", "/etc/passwd"}}},
            "path escapes Pagrel root: /etc/passwd"},
       })
    EXPECT_EQ(cmd(row.args).at("message"), json::value(row.message));
  EXPECT_EQ(cmd({{"command", "publish"}}).at("metadata"), (json::object{{"command", "publish"}}));
  EXPECT_EQ(roza_.calls().size(), 4u);
  EXPECT_TRUE(cmd({{"command", "fmt"}}).at("ok").as_bool());
  EXPECT_TRUE(cmd({{"command", "build"}, {"args", {"--update"}}}).at("ok").as_bool());
}

TEST_F(ScrivelProcessTools, RozaIdeArgumentsAndModuleRoot) {
  fs::create_directories(book_ + "/src/lib");
  fs::create_directories(book_ + "/pkg/v1.2");
  testsupport::write_file(book_ + "/roza.mod.json", "{}");
  testsupport::write_file(book_ + "/src/lib/roza.pkg.json", "{}");
  fs::create_directories(book_ + "/mod/deep");
  testsupport::write_file(book_ + "/mod/roza.mod", "");

  auto peek = ide({{"action", "peek_def"}, {"query", "Foo"}});
  EXPECT_EQ(peek.at("message"), json::value("roza ide peek_def exited 0"));
  EXPECT_EQ(peek.at("metadata").at("command"), json::value("roza ide peek-def Foo"));
  EXPECT_EQ(peek.at("metadata").at("action"), json::value("peek_def"));
  auto outline = ide({{"action", "outline"},
                      {"path", "src/lib/a.ro"},
                      {"query", "q"},
                      {"no_check", true},
                      {"target", "wasm-gc"}});
  EXPECT_EQ(outline.at("metadata").at("cwd"), json::value("."));
  EXPECT_EQ(outline.at("metadata").at("command"),
            json::value("roza ide outline --no-check --target wasm-gc src/lib/a.ro"));
  auto deep = ide({{"action", "doc"}, {"query", "x"}, {"path", "mod/deep/file.ro"}, {"target", "all"}});
  EXPECT_EQ(deep.at("metadata").at("cwd"), json::value("mod"));
  EXPECT_EQ(deep.at("metadata").at("command"), json::value("roza ide doc x"));
  auto hover = ide({{"action", "hover"}, {"query", "x"}, {"loc", "a:1:2"}, {"cwd", "notes"}});
  EXPECT_EQ(hover.at("metadata").at("command"), json::value("roza ide hover --loc a:1:2 x"));
  roza_.set_status(1);
  auto failed = ide({{"action", "find_references"}, {"query", "x"}});
  EXPECT_EQ(failed.at("message"), json::value("roza ide find_references exited 1"));
  EXPECT_EQ(failed.at("output"), json::value("roza out\nroza err\n"));

  auto calls = roza_.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{book_, "ide", "peek-def", "Foo"}));
  EXPECT_EQ(calls[2][0], book_ + "/mod");
  EXPECT_EQ(calls[3][0], book_ + "/notes");

  struct Row {
    json::object args;
    std::string message;
  };
  for (const auto& row : std::vector<Row>{
           {{{"action", "rename"}, {"query", "x"}}, "unsupported roza_ide action: rename"},
           {{{"action", "hover"}, {"query", "x"}}, "roza_ide hover requires loc"},
           {{{"action", "hover"}, {"loc", "a:1"}}, "roza_ide hover requires query"},
           {{{"action", "outline"}, {"query", "x"}}, "roza_ide outline requires path"},
           {{{"action", "doc"}}, "roza_ide doc requires query"},
           {{{"action", "doc"}, {"query", "x"}, {"target", "x86"}}, "unsupported roza_ide target: x86"},
           {{{"action", "outline"}, {"path", "../../a.ro"}}, "path escapes Pagrel root: ../../a.ro"},
       })
    EXPECT_EQ(ide(row.args).at("message"), json::value(row.message));
  EXPECT_EQ(roza_.calls().size(), 5u);
}

TEST_F(ScrivelProcessTools, RozaCheckWatcherStateAcrossRuns) {
  auto state_path = dir_.path() + "/.ostrane/products/tarnwick/scrivel/watchers/roza-check.json";
  EXPECT_EQ(roza_check_state_path(book_), state_path);
  auto first = check({});
  EXPECT_EQ(first.at("message"), json::value("roza check passed; watcher=started; status=running; seq=1"));
  auto saved = json::parse(testsupport::read_file(state_path));
  EXPECT_EQ(saved, first.at("metadata"));
  EXPECT_EQ(saved.at("command"), json::value("roza check --watch --diagnostic-limit 10 (cwd=.)"));
  EXPECT_EQ(saved.at("key"), json::value("roza-check:" + book_));
  EXPECT_EQ(saved.at("id"), json::value(roza_check_id("roza-check:" + book_)));
  EXPECT_EQ(saved.at("restart_count"), json::value(0));
  EXPECT_EQ(saved.at("output"), json::value("roza out\nroza err\n"));
  EXPECT_EQ(saved.at("state_path"), json::value(state_path));
  EXPECT_EQ(testsupport::read_file(state_path), json::write_pretty(saved));

  auto second = check({});
  EXPECT_EQ(second.at("metadata").at("watcher"), json::value("reused"));
  EXPECT_EQ(second.at("metadata").at("seq"), json::value(2));
  auto third = check({{"target", "all"}});
  EXPECT_EQ(third.at("metadata").at("watcher"), json::value("replaced"));
  EXPECT_EQ(third.at("metadata").at("command"),
            json::value("roza check --watch --diagnostic-limit 10 all (cwd=.)"));
  EXPECT_EQ(third.at("metadata").at("restart_count"), json::value(1));
  roza_.set_status(2);
  auto failed = check({{"target", "all"}});
  EXPECT_EQ(failed.at("message"),
            json::value("roza check failed with status 2; watcher=reused; status=stopped; seq=4"));
  EXPECT_EQ(failed.at("metadata").at("exit_code"), json::value(2));
  roza_.set_status(0);
  EXPECT_EQ(check({{"target", "all"}}).at("metadata").at("watcher"), json::value("restarted"));

  testsupport::write_file(state_path, "[1, 2]");
  EXPECT_EQ(check({}).at("message"),
            json::value("roza check passed; watcher=started; status=running; seq=1"));
  testsupport::write_file(state_path, "{not json");
  EXPECT_EQ(check({}).at("metadata").at("seq"), json::value(1));

  auto calls = roza_.calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{book_, "check"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{book_, "check", "--target", "all"}));
  EXPECT_EQ(check({{"target", "x86"}}).at("message"), json::value("unsupported roza_check target: x86"));
  EXPECT_EQ(check({{"cwd", "../x"}}).at("message"), json::value("path escapes Pagrel root: ../x"));
  EXPECT_EQ(roza_.calls().size(), 7u);
}

TEST(ScrivelRozaCheck, WatcherIdHash) {
  // 5381 * 33 + 'a' = 177670; a long key wraps in signed 32-bit arithmetic.
  EXPECT_EQ(roza_check_id("a"), "roza-check-177670");
  EXPECT_EQ(roza_check_id(""), "roza-check-5381");
  auto wrapped = roza_check_id("roza-check:/work/suite/books/b1");
  std::int32_t hash = 5381;
  for (unsigned char c : std::string("roza-check:/work/suite/books/b1"))
    hash = static_cast<std::int32_t>(static_cast<std::uint32_t>(hash) * 33u + c);
  EXPECT_EQ(wrapped, "roza-check-" + std::to_string(hash));
  // A code point beyond the BMP counts once.
  EXPECT_EQ(roza_check_id("\xF0\x9F\x98\x80"), "roza-check-" + std::to_string(5381 * 33 + 0x1F600));
  EXPECT_EQ(roza_check_message("lead", json::object{}), "lead; watcher=started; status=stopped; seq=0");
}

}  // namespace
