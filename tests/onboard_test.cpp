// The onboard and acp commands run as the built executable under a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/json/value.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/planted.hpp"
#include "support/run.hpp"

namespace {

using namespace testsupport::e2e;
using testsupport::read_file;

// Each test case builds its own Env, so nothing carries over from one to the next. The two folders
// are separate: home stands in for the user's HOME, and cwd is where the command is started.
// Successive run() calls on one Env share state only through the files left in these folders,
// since each call is a new run of the executable.
struct Env {
  TempDir home, cwd;
  // This is the home's settings file. Nothing creates it or its parent folders here, so a test
  // that plants a file must call create_directories on the parent first.
  std::string config() const { return home.path() + "/.ostrane/products/tarnwick/tarnwick.json"; }
  // HOME is set for every run, so commands given without --home still work under the temporary
  // folder.
  testsupport::RunResult run(const std::vector<std::string>& args) const {
    RunOptions o;
    o.env["HOME"] = home.path();
    o.cwd = cwd.path();
    return testsupport::run_tarnwick(args, o);
  }
};

// Gives the permission bits alone, without the file type. st starts zeroed, so a path that cannot
// be read gives 0, which fails against the modes expected below, such as 0600. A link is followed,
// so the mode is that of the file it leads to.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A line feed ends a line rather than starting another: "a\nb\n" gives two lines, and so does
// "a\nb". Empty lines in the middle are kept, and an empty text gives no lines, so indexing [0] on
// the result needs output to be there.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // Without a further line feed nl is npos, and substr cuts the very large length down to the
    // rest of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// How many lines of `text` hold `part`.
std::size_t lines_naming(const std::string& text, const std::string& part) {
  // A line holding the part twice still adds one, unlike count_of, which counts each occurrence.
  std::size_t n = 0;
  for (const auto& line : lines_of(text)) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// `onboard help` prints the same 39 lines for each spelling tried, even with an extra word after
// it, and a lone --json after onboard counts as asking for help too.
TEST(Onboard, HelpAndUnknownWords) {
  Env e;
  for (auto args : std::vector<std::vector<std::string>>{
           {"onboard", "help"}, {"onboard", "-h"}, {"onboard", "--json"}, {"onboard", "help", "extra"}}) {
    auto r = e.run(args);
    EXPECT_EQ(r.status, 0) << args.back();
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 39u) << r.out;
    EXPECT_EQ(lines[0], "Tarnwick onboarding");
    EXPECT_EQ(lines[18],
              "  --model <id>   Set agents.defaults.model.primary (for example: bailian/qwen3.5-plus)");
    EXPECT_EQ(lines[38], "  tarnwick onboard switch copilot/gpt-5.2");
  }
  EXPECT_EQ(lines_of(e.run({"onboard", "version"}).out).size(), 1u);
}

// Runs init twice on one home: the first run creates the file, the second updates it after a hand
// edit. What must hold across the two is the token, the hand-added key and the file mode.
TEST(Onboard, InitCreatesThenKeepsTheConfigurationAndItsToken) {
  Env e;
  auto first = e.run({"onboard", "init", "--home", e.home.path(), "--cwd", e.home.path()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(lines_of(first.out)[0], "Onboarding created");
  auto config = json::parse(read_file(e.config()));
  // The token is copied into its own string because config is parsed anew after the second run and
  // the two are then compared.
  std::string token(config.at("gateway").at("auth").at("token").as_string());
  EXPECT_EQ(token.size(), 32u);
  // The file holds the gateway token, so it is readable by its owner alone, and so is the folder
  // around it.
  EXPECT_EQ(mode_of(e.config()), 0600u);
  EXPECT_EQ(mode_of(fs::path(e.config()).parent_path()), 0700u);
  std::vector<std::string> keys;
  for (const auto& kv : config.as_object()) keys.emplace_back(kv.key());
  // The keys are compared as a sequence, so the order in which the template writes them counts as
  // well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"models", "agents", "commands", "session", "gateway", "plugins"}));
  EXPECT_TRUE(fs::exists(e.home.path() + "/.ostrane/products/tarnwick/workspace/IDENTITY.md"));

  // A hand edit survives; the token stays; the run reports what it preserved.
  auto edited = json::parse(read_file(e.config())).as_object();
  // acp is not among the six keys of the template, which is why the second run has to list it as
  // preserved.
  edited["acp"] = json::object{{"targets", json::object()}};
  testsupport::write_file(e.config(), json::write_pretty(edited));
  // The second run mixes good and bad values. The spaces around the model and the app id are
  // trimmed, while the port "abc" is not a number: the run still succeeds and the file's port is
  // 18123 afterwards.
  auto second = e.run({"onboard", "init", "--home", e.home.path(), "--cwd", e.home.path(), "--model",
                       " codex/gpt-5.6-sol ", "--gateway-port", "abc", "--feishu-app-id", "  cli_1 "});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(lines_of(second.out)[0], "Onboarding updated");
  EXPECT_NE(second.out.find("Preserved existing settings:\n- acp"), std::string::npos) << second.out;
  config = json::parse(read_file(e.config()));
  EXPECT_EQ(config.at("gateway").at("auth").at("token").as_string(), token);
  EXPECT_EQ(config.at("gateway").at("port"), 18123);
  EXPECT_EQ(config.at("agents").at("defaults").at("model").at("primary"), "codex/gpt-5.6-sol");
  // Comparing the whole channels object shows that giving just the app id also writes enabled as
  // true, and that no other channel or field appears.
  EXPECT_EQ(json::write(config.at("channels")), R"({"feishu":{"appId":"cli_1","enabled":true}})");
  EXPECT_TRUE(config.as_object().contains("acp"));
  // The mode is checked again because the update writes the file a second time and must not loosen
  // it.
  EXPECT_EQ(mode_of(e.config()), 0600u);
}

// Three writing commands meet the same unparsable file. After a refusal the text must be exactly
// what was planted, so that a user can still repair it by hand.
TEST(Onboard, CorruptConfigurationIsRefusedAndLeftUnchanged) {
  Env e;
  fs::create_directories(fs::path(e.config()).parent_path());
  testsupport::write_file(e.config(), "{ \"models\": oops");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"onboard", "init", "--home", e.home.path()},
                                             {"onboard", "switch", "codex", "--home", e.home.path()}}) {
    auto r = e.run(args);
    EXPECT_EQ(r.status, 1) << r.out;
    // The fault goes to standard error exactly once, while standard output holds just the line on
    // what to do next.
    EXPECT_EQ(count_of(r.err, "tarnwick.json: " + e.config() + " is not valid JSON: "), 1u) << r.err;
    EXPECT_EQ(r.out, "tarnwick.json was left unchanged; fix it as said above, then run the command again\n");
  }
  // `acp add` reports the failure in its own words on standard output, so it is checked apart from
  // the two onboard commands.
  auto acp = e.run({"acp", "add", "codex", "--home", e.home.path()});
  EXPECT_EQ(acp.status, 1);
  EXPECT_NE(acp.out.find("Failed to write ACP config: "), std::string::npos) << acp.out;
  // This one comparison, made after all three commands, covers each of them: a write by any one
  // would show here.
  EXPECT_EQ(read_file(e.config()), "{ \"models\": oops");
}

// A tarnwick.json that is not valid JSON is not a missing one: status says it exists and why it is not
// used, with the parser's line and column, and each command that reads it says so once on standard error.
TEST(Onboard, ABrokenConfigurationIsNamedWithItsFault) {
  Env e;
  fs::create_directories(fs::path(e.config()).parent_path());
  testsupport::write_file(e.config(), "{\n  \"gateway\": {\"port\": 18123},\n}\n");  // a trailing comma
  // The exec case below names p.txt without a folder, so it is looked up in the working folder.
  testsupport::write_file(e.cwd.file("p.txt"), "hi");
  const std::string fault = "not valid JSON: Invalid character '}' at line 3, column 1";
  // The final line feed is part of the text, so a match also proves that nothing follows the
  // sentence on its line.
  const std::string warning =
      "tarnwick.json: " + e.config() + " is " + fault + "; its settings are not used until it is fixed\n";
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  auto status = e.run({"onboard", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto j = json::parse(status.out);
  EXPECT_EQ(j.at("config_path").as_string(), e.config());
  EXPECT_EQ(j.at("config_exists"), true);
  EXPECT_EQ(j.at("config_error").as_string(), fault);
  // The broken file must be the first issue and fixing it the first step. The wording points back
  // to config_error rather than repeating the fault.
  EXPECT_EQ(j.at("issues").at(0).as_string(),
            "The home's tarnwick.json is not used until it is fixed (said above)");
  EXPECT_EQ(j.at("next_steps").at(0).as_string(),
            "Fix or move the home's tarnwick.json as said above, then run `tarnwick onboard status` again");
  // The whole list is searched here, since a file that exists but cannot be parsed must not be
  // reported as missing at any position.
  EXPECT_EQ(json::write(j.at("issues")).find("Missing tarnwick.json"), std::string::npos) << status.out;
  auto text = e.run({"onboard", "status"});
  EXPECT_NE(text.out.find("\nConfig exists: true\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("to create a baseline config"), std::string::npos) << text.out;

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Each entry pairs a command with the exit status it must still give beside the broken file.
  // Commands that exit 0 do so in spite of the warning, and the failing ones must print it as
  // well, so it may not depend on the command succeeding.
  const Case cases[] = {
      {{"onboard", "status"}, 0},
      {{"onboard", "status", "--json"}, 0},
      {{"conversations"}, 0},
      {{"exec", "--prompt-file", "p.txt", "-m", "nosuch/m"}, 1},
      {{"gateway", "jobs", "--url", "http://127.0.0.1:9"}, 1},
      {{"gateway", "start", "--port", "abc"}, 1},
      {{"-p", "hi"}, 1},  // the line chat, which needs a terminal
  };
  for (const auto& c : cases) {
    auto r = e.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
    EXPECT_EQ(count(r.err, warning), 1u) << c.args[0] << "\n" << r.err;
    // The warning's opening words must not reach standard output, where they would break the
    // output of `onboard status --json` for a program that parses it.
    EXPECT_EQ(count(r.out, "tarnwick.json: "), 0u) << r.out;
  }
  // A gateway that starts says it too, once, and runs.
  {
    // The inner block ends the life of gw before the home's file is rewritten below. The warning
    // is looked for in the gateway's log, as there is no RunResult for this process.
    GatewayProcess gw(e.home.path(), e.cwd.path());
    ASSERT_NE(gw.port(), 0) << gw.read_log();
    EXPECT_EQ(count(gw.read_log(), warning), 1u) << gw.read_log();
  }

  // A project's broken file is named the same way, while the home's valid file is used.
  testsupport::write_file(e.config(), R"({"gateway": {"port": 18123}})");
  // The project's file lies at the same relative path as the home's, but under the working folder.
  const std::string project = e.cwd.path() + "/.ostrane/products/tarnwick/tarnwick.json";
  fs::create_directories(fs::path(project).parent_path());
  testsupport::write_file(project, "{\"agents\": ");
  auto mixed = e.run({"onboard", "status", "--json"});
  // The planted text is 11 characters long, counting the space after the colon, so the end of
  // input is met at column 12.
  const std::string project_fault = "not valid JSON: Unexpected end of input at line 1, column 12";
  EXPECT_EQ(count(mixed.err, "tarnwick.json: " + project + " is " + project_fault), 1u) << mixed.err;
  j = json::parse(mixed.out);
  EXPECT_EQ(j.at("config_path").as_string(), e.config());
  EXPECT_EQ(j.at("config_exists"), true);
  // config_error describes the file in config_path, which is the home's valid one. The project's
  // fault shows on standard error and in the issues instead.
  EXPECT_FALSE(j.as_object().contains("config_error")) << mixed.out;
  EXPECT_EQ(j.at("issues").at(0).as_string(),
            "The working folder's tarnwick.json is not used until it is fixed (said above)");
}

// Looks at what the reading commands report in an empty home. None of them may create
// tarnwick.json, which the last line of the test checks.
TEST(Onboard, StatusModelsAndAuthWithoutConfiguration) {
  Env e;
  auto status = e.run({"onboard", "status", "--home", e.home.path(), "--cwd", e.home.path(), "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The JSON alone on standard output; the warning record on standard error.
  auto j = json::parse(status.out);
  EXPECT_EQ(j.at("config_exists"), false);
  // The exact list is compared, so both the order of the four issues and the absence of a fifth
  // are fixed here.
  EXPECT_EQ(
      json::write(j.at("issues")),
      R"(["Missing tarnwick.json configuration","No model providers configured","No primary model configured","Gateway auth token is missing"])");
  EXPECT_NE(status.err.find("\"msg\":\"Onboarding is incomplete\""), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("\"tag\":\"onboard\""), std::string::npos);

  // `onboard doctor` and a bare `onboard` both print the status report. The bare one gets its home
  // from HOME alone.
  auto text = e.run({"onboard", "doctor", "--home", e.home.path(), "--cwd", e.home.path()});
  EXPECT_EQ(lines_of(e.run({"onboard"}).out)[0], "Tarnwick onboarding status");
  EXPECT_NE(text.out.find("Tarnwick onboarding status\n\nConfig: " + e.config() + "\nConfig exists: false\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(
                "OAuth codex: not connected (not logged in)\nOAuth copilot: not connected (not logged in)"),
            std::string::npos);

  // With no providers configured the list is still not empty: these nine models are offered in
  // this order, and a change to the built-in list has to be made here too.
  auto models = e.run({"onboard", "models", "--home", e.home.path(), "--cwd", e.home.path(), "--json"});
  EXPECT_EQ(
      json::write(json::parse(models.out)),
      R"(["copilot/gpt-5.2","codex/gpt-5.6-sol","codex/gpt-5.3-codex","copilot/gpt-5-codex","copilot/gpt-5.1-codex","copilot/gemini-2.5-pro","copilot/claude-opus-4.5","copilot/grok-code-fast-1","copilot/claude-sonnet-4.5"])");

  auto auth = e.run({"onboard", "auth", "status", "--home", e.home.path()});
  EXPECT_EQ(auth.out,
            "Tarnwick OAuth status\n\n- codex: not connected (not logged in)\n  default model: "
            "codex/gpt-5.6-sol\n- "
            "copilot: not connected (not logged in)\n  default model: copilot/gpt-5.2\n\nNext steps:\n- Run "
            "`tarnwick "
            "onboard auth codex`, then `tarnwick onboard switch codex`\n");
  // The provider word is matched with its case, so "Codex" is unknown although codex is a
  // provider.
  auto logout = e.run({"onboard", "auth", "logout", "Codex", "--home", e.home.path()});
  EXPECT_EQ(logout.status, 1);
  EXPECT_EQ(logout.out, "Unknown auth provider `Codex`; the providers are codex and copilot\n");

  // No --cwd is passed and the process starts in a different folder, yet the previewed cwd is the
  // home. The preview goes to standard output and is not written to the file.
  auto preview = e.run({"onboard", "print-config", "--home", e.home.path(), "--model", "m/x"});
  auto p = json::parse(preview.out);
  EXPECT_EQ(p.at("agents").at("defaults").at("cwd").as_string(), e.home.path());
  EXPECT_EQ(p.at("agents").at("defaults").at("model").at("primary"), "m/x");
  EXPECT_FALSE(fs::exists(e.config()));
}

// Adds a first target to an empty home, then a second with its own id and label, and checks both
// the printed summary and the stored JSON.
TEST(Acp, AddCodexWritesTheTargetAndSummary) {
  Env e;
  auto r = e.run({"acp", "add", "codex", "--home", e.home.path(), "--cwd", e.home.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The target's workspace and cwd are both this folder, even though --cwd names the home itself.
  std::string ws = e.home.path() + "/.ostrane/products/tarnwick/workspace";
  EXPECT_EQ(r.out, "Configured ACP target `codex-main` in " + e.config() +
                       "\nBackend: codex\nWorkspace: " + ws + "\nCWD: " + ws +
                       "\nCommand: codex exec\nModel: gpt-5\nCodex credentials: missing. Run `roza run "
                       "cmd/main -- onboard auth codex --home " +
                       e.home.path() + "`.\n");
  auto config = json::parse(read_file(e.config()));
  EXPECT_EQ(json::write(config.at("acp")),
            R"({"targets":{"codex-main":{"backend":"codex","label":"Codex codex-main","cwd":")" + ws +
                R"(","workspace":")" + ws + R"(","command":"codex","args":["exec"],"model":"gpt-5"}}})");
  // `acp add` creates the file with an empty gateway token, unlike `onboard init`, which generates
  // one of 32 characters.
  EXPECT_EQ(config.at("gateway").at("auth").at("token"), "");
  EXPECT_EQ(mode_of(e.config()), 0600u);
  // A new --id adds a target beside codex-main instead of replacing it, so the map then holds two.
  auto again = e.run({"acp", "add", "codex", "--home", e.home.path(), "--cwd", e.home.path(), "--id", "two",
                      "--label", "Mine"});
  config = json::parse(read_file(e.config()));
  EXPECT_EQ(config.at("acp").at("targets").as_object().size(), 2u);
  EXPECT_EQ(config.at("acp").at("targets").at("two").at("label"), "Mine");
  EXPECT_EQ(lines_of(e.run({"acp"}).out)[0], "Tarnwick ACP");
  // Subcommands are matched with their case, so "Add" is not taken for "add".
  auto unknown = e.run({"acp", "Add", "codex"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Unknown command Add for tarnwick acp (see `tarnwick acp --help`)\n");
}

// Status, models and switch see the providers the chats' model loader finds: the home's providers.json as
// well as tarnwick.json's models.providers.
TEST(Onboard, ProvidersAreCountedAndOfferedAsTheChatsLoadThem) {
  Env e;
  // Only providers.json is planted. tarnwick.json stays absent, so the providers counted below can
  // come from nowhere else in this home.
  fs::create_directories(fs::path(e.config()).parent_path());
  json::object providers;
  // Each provider offers one model named after itself, so "local" yields local/local-m and "b"
  // yields b/b-m.
  for (const char* name : {"local", "b", "c", "d", "e"})
    providers[name] = json::object{{"baseUrl", "http://127.0.0.1:9/v1"},
                                   {"apiKey", "k"},
                                   {"models", json::array{json::object{{"id", std::string(name) + "-m"}}}}};
  testsupport::write_file(fs::path(e.config()).parent_path().string() + "/providers.json",
                          json::write(json::object{{"providers", providers}}));
  const std::vector<std::string> where = {"--home", e.home.path(), "--cwd", e.cwd.path()};
  // args is taken by value so that the two folder options can be appended to a copy before the
  // run.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), where.begin(), where.end());
    return e.run(args);
  };

  auto status = with({"onboard", "status", "--json"});
  EXPECT_EQ(json::parse(status.out).at("provider_count"), 5) << status.out;
  EXPECT_NE(with({"onboard", "status"}).out.find("Providers: 5\n"), std::string::npos);
  auto models = json::parse(with({"onboard", "models", "--json"}).out);
  // codex/gpt-5.6-sol is in no planted provider, so finding it shows that the file's models are
  // added to the built-in ones and do not replace them.
  for (const char* m : {"local/local-m", "b/b-m", "e/e-m", "codex/gpt-5.6-sol"})
    EXPECT_NE(std::find(models.as_array().begin(), models.as_array().end(), json::value(m)),
              models.as_array().end())
        << m << " " << json::write(models);

  // A model no provider offers is refused, naming the known ones, and nothing is written.
  auto refused = with({"onboard", "switch", "local/nonexistent"});
  EXPECT_EQ(refused.status, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The list of
  // models after it is left free to change.
  EXPECT_EQ(refused.out.rfind("No provider offers the model local/nonexistent; the known models are: ", 0),
            0U)
      << refused.out;
  EXPECT_NE(refused.out.find("local/local-m"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(e.config()));
  // The same command with an offered model is accepted and creates tarnwick.json, although the
  // provider is known from providers.json alone.
  auto accepted = with({"onboard", "switch", "local/local-m"});
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_EQ(json::parse(read_file(e.config())).at("agents").at("defaults").at("model").at("primary"),
            "local/local-m");
}

// A tarnwick.json that cannot be used is named once, in one line with its fault, by each command that meets
// it: `onboard status` (beside its "Config: <path>" line, which names the file it reads whatever its state)
// and `onboard init` and `onboard switch`, which leave it as it was and say so without naming it again.
TEST(Onboard, ARefusedConfigurationIsNamedOnce) {
  // plant puts one kind of unusable file at the given path, whose parent folder must already
  // exist. needs_root marks a kind that an ordinary user cannot set up, and kinds that leave it
  // out get false.
  struct Kind {
    std::string name;
    std::function<void(const std::string& path)> plant;
    bool needs_root = false;
  };
  // The kinds differ in where the refusal arises: the owner or mode, the links, the file type, or
  // the text. The link loop works because a relative link resolves in its own folder, so
  // tarnwick.json leads to itself. A FIFO with no writer blocks a plain open for reading, so a
  // command that opened it that way would hang.
  const std::vector<Kind> kinds = {
      {"a file others may write",
       [](const std::string& path) { testsupport::write_file(path, R"({"agents":{}})", 0666); }},
      {"another user's file",
       [](const std::string& path) {
         // Mode 0644 keeps others from writing, so the owner is the one thing left to refuse this
         // file for.
         testsupport::write_file(path, R"({"agents":{}})", 0644);
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       true},
      {"a loop of links", [](const std::string& path) { fs::create_symlink("tarnwick.json", path); }},
      {"a link that leads nowhere",
       [](const std::string& path) {
         // The folder "gone" is not created, so the link has no file at its end.
         fs::create_symlink(fs::path(path).parent_path() / "gone/tarnwick.json", path);
       }},
      {"a FIFO", [](const std::string& path) { testsupport::plant(path, testsupport::Planted::Fifo, 0); }},
      {"a folder", [](const std::string& path) { fs::create_directory(path); }},
      {"not valid JSON",
       [](const std::string& path) { testsupport::write_file(path, "{\"agents\": ", 0600); }},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"onboard", "status"}, {"onboard", "init"}, {"onboard", "switch", "codex"}};
  for (const Kind& kind : kinds) {
    if (kind.needs_root && ::geteuid() != 0) continue;  // a file of another user's needs root to make
    for (const auto& command : commands) {
      SCOPED_TRACE(kind.name + ", " + command[1]);
      // Each pair of kind and command gets a fresh home, so no command sees what an earlier one
      // left.
      Env e;
      fs::create_directories(fs::path(e.config()).parent_path());
      kind.plant(e.config());
      // symlink_status looks at the link itself. The loop and the link to nowhere therefore have a
      // type to compare, and a link replaced by a regular file would be noticed.
      const auto before = fs::symlink_status(e.config()).type();
      auto r = e.run(command);
      const std::string both = r.out + r.err;
      const bool status = command[1] == "status";
      // For status the path appears on two lines, the warning and the "Config:" line. For init and
      // switch the warning is the only one.
      EXPECT_EQ(lines_naming(both, e.config()), status ? 2u : 1u) << both;
      EXPECT_EQ(count_of(r.err, "tarnwick.json: " + e.config() + " is "), 1u) << r.err;
      EXPECT_EQ(count_of(r.err, "; its settings are not used until it is fixed\n"), 1u) << r.err;
      if (status) {
        EXPECT_EQ(r.status, 0) << both;
        EXPECT_EQ(count_of(r.out, "\nConfig: " + e.config() + "\n"), 1u) << r.out;
        continue;
      }
      EXPECT_EQ(r.status, 1) << both;
      // The text is compared whole, so it cannot name the path a second time.
      EXPECT_EQ(r.out,
                "tarnwick.json was left unchanged; fix it as said above, then run the command again\n");
      EXPECT_EQ(fs::symlink_status(e.config()).type(), before) << "the refused file was replaced";
    }
  }
}

// `doc` with agents.defaults.model.primary set to `model`: a member there keeps its place, a new one comes
// last.
json::value with_primary(json::value doc, const std::string& model) {
  // at walks down into doc's own copy, one level for each key. Indexing an object with an absent
  // key adds a null member, which the next line turns into an object, so {"mine":true} gains
  // agents, defaults and model after mine. A member that is there but is not an object is replaced
  // as well.
  json::value* at = &doc;
  for (const char* key : {"agents", "defaults", "model"}) {
    json::value& member = at->as_object()[key];
    if (!member.is_object()) member = json::object();
    at = &member;
  }
  at->as_object()["primary"] = model;
  return doc;
}

// `onboard switch` in a tarnwick.json that exists changes the one key it sets: the file's other keys stay
// as they were, in their order, and in its layout (a file on one line stays on one line, a final line feed
// kept); only a new file is the template.
TEST(Onboard, SwitchChangesOnlyTheKeyItSets) {
  struct Case {
    std::string name, text;
  };
  // The first text has its keys out of alphabetical order and holds a non-ASCII letter, so sorting
  // the keys or altering the letter on writing would show. The third lacks agents altogether, so
  // the whole path has to be added without breaking the single line.
  const std::vector<Case> cases = {
      {"one line",
       R"({"zeta":{"b":2,"a":1},"agents":{"defaults":{"model":{"primary":"old/m"},"keep":[1,"x"]}},"alpha":"é"})"
       "\n"},
      {"one line without a final line feed",
       R"({"agents":{"defaults":{"model":{"primary":"old/m"}}},"z":0})"},
      {"one line without the key", R"({"mine":true})"
                                   "\n"},
      {"2-space JSON",
       "{\n  \"b\": 1,\n  \"agents\": {\n    \"defaults\": {\n      \"model\": {\n        "
       "\"primary\": \"old/m\"\n      }\n    }\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    fs::create_directories(fs::path(e.config()).parent_path());
    testsupport::write_file(e.config(), c.text, 0600);
    auto r = e.run({"onboard", "switch", "codex"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string after = read_file(e.config());
    // Both sides are written out compactly, so this compares values and key order but not layout.
    // The two checks after it cover the layout.
    EXPECT_EQ(json::write(json::parse(after)),
              json::write(with_primary(json::parse(c.text), "codex/gpt-5.6-sol")))
        << after;
    // A one-line file has one line feed or none, and the 2-space one has ten. The count stays the
    // same there because primary already exists and only its value changes.
    EXPECT_EQ(count_of(after, "\n"), count_of(c.text, "\n")) << after;
    EXPECT_EQ(after.ends_with('\n'), c.text.ends_with('\n')) << after;
  }
  // A new file is the template, with the model set.
  Env fresh;
  ASSERT_EQ(fresh.run({"onboard", "switch", "codex"}).status, 0);
  auto made = json::parse(read_file(fresh.config()));
  EXPECT_EQ(made.at("agents").at("defaults").at("model").at("primary"), "codex/gpt-5.6-sol");
  // Here switch creates the file, so it also generates a gateway token of the same length as init
  // does.
  EXPECT_EQ(made.at("gateway").at("auth").at("token").as_string().size(), 32u);
}

// `onboard auth logout` removes the tokens from the file that held them. A credentials file kept in the
// user's dotfiles checkout (stow's relative link, a dotfile manager's absolute one) is emptied where the link
// leads, the link kept, as `onboard` writes a settings file a link names: the checkout's file holds no token
// afterwards, and the login is gone. A plain file is removed. A link into another user's folder is refused,
// and nothing is written there.
TEST(Onboard, LogoutRemovesTheTokensFromTheFileThatHeldThem) {
  // word is what the command line takes and the JSON reports, and name is how messages spell it.
  // stored is the planted credentials file, and secrets lists the values in it that must not
  // survive a logout.
  struct Provider {
    std::string word, name, file, stored;
    std::vector<std::string> secrets;
  };
  const std::vector<Provider> providers = {
      {"codex",
       "Codex",
       "codex-credentials.json",
       R"({"idToken":"id-secret","accessToken":"access-secret","refreshToken":"refresh-secret","accountId":"acc"})",
       {"id-secret", "access-secret", "refresh-secret"}},
      {"copilot",
       "Copilot",
       "copilot-credentials.json",
       R"({"github_token":"gh-secret","copilot_token":"cp-secret","copilot_token_expires_at":"4102444800"})",
       {"gh-secret", "cp-secret"}},
  };
  // Where the credentials file is kept decides the outcome: a plain file is removed, one behind
  // either link is emptied, and one in another user's folder is left alone.
  enum class Kept { Here, RelativeLink, AbsoluteLink, InAnotherUsersFolder };
  const std::vector<std::pair<Kept, std::string>> kepts = {{Kept::Here, "a plain file"},
                                                           {Kept::RelativeLink, "stow's relative link"},
                                                           {Kept::AbsoluteLink, "an absolute link"},
                                                           {Kept::InAnotherUsersFolder,
                                                            "a link into another "
                                                            "user's folder"}};
  for (const Provider& p : providers) {
    for (const auto& [kept, kept_name] : kepts) {
      if (kept == Kept::InAnotherUsersFolder && ::geteuid() != 0) continue;  // a folder of another user's
      SCOPED_TRACE(p.word + ", " + kept_name);
      Env e;
      TempDir elsewhere;
      const std::string credentials = e.home.path() + "/.ostrane/products/tarnwick/credentials";
      const std::string link = credentials + "/" + p.file;
      fs::create_directories(credentials);
      // file and link are the same path for a plain file. In the other cases file moves to the
      // link's target, so later checks can look at the two separately.
      std::string file = link;  // where the tokens are
      if (kept == Kept::RelativeLink || kept == Kept::AbsoluteLink) {
        const std::string dotfiles =
            e.home.path() + "/dotfiles/tarnwick/.ostrane/products/tarnwick/credentials";
        fs::create_directories(dotfiles);
        file = dotfiles + "/" + p.file;
        // The relative target is resolved from the credentials folder. Four steps up pass
        // tarnwick, products and .ostrane and arrive at the home, where dotfiles lies.
        fs::create_symlink(
            kept == Kept::AbsoluteLink
                ? file
                : "../../../../dotfiles/tarnwick/.ostrane/products/tarnwick/credentials/" + p.file,
            link);
      } else if (kept == Kept::InAnotherUsersFolder) {
        // The folder lies outside the home, in its own temporary directory, and only this inner
        // folder changes owner later.
        const std::string theirs = elsewhere.path() + "/theirs";
        fs::create_directories(theirs);
        ::chmod(elsewhere.path().c_str(), 0755);
        file = theirs + "/" + p.file;
        fs::create_symlink(file, link);
      }
      // The file behind a link gets 0644, as in a checkout, and must still be accepted as a login
      // when the folder is the user's own.
      testsupport::write_file(file, p.stored, kept == Kept::Here ? 0600 : 0644);
      if (kept == Kept::InAnotherUsersFolder) {
        // Only the folder is given away, after the file has been written into it. The file keeps
        // its owner, so the refusal has to come from checking the folders on the way to it.
        ASSERT_EQ(::chown(fs::path(file).parent_path().c_str(), 65534, 65534), 0);
      }
      // Asks the executable anew at each call, so it can be used both before and after the logout.
      // A provider absent from the list counts as not connected.
      auto connected = [&] {
        const auto status = json::parse(e.run({"onboard", "auth", "status", "--json"}).out);
        for (const auto& entry : status.at("providers").as_array())
          if (entry.at("provider").as_string() == p.word) return entry.at("authenticated").as_bool();
        return false;
      };
      // A login read through a link into another user's folder is refused as well: it is no login.
      ASSERT_EQ(connected(), kept != Kept::InAnotherUsersFolder);
      // Taken before the logout so that the link can be compared afterwards. A plain file has no
      // target, and read_symlink would throw on it.
      const std::string link_target = kept == Kept::Here ? "" : fs::read_symlink(link).string();

      auto r = e.run({"onboard", "auth", "logout", p.word});
      if (kept == Kept::InAnotherUsersFolder) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The message names the folder at fault and also the link that led there, since the user
        // knows only the link's path.
        EXPECT_EQ(r.out, "Failed to clear " + p.word + " auth: " + fs::path(file).parent_path().string() +
                             " (on the way to " + link +
                             ") is left alone: it belongs to another user (uid 65534)\n");
        EXPECT_EQ(read_file(file), p.stored);
        // One entry means the credentials file alone: a refused logout may not leave a temporary
        // file in the folder either.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 1);
        EXPECT_EQ(fs::read_symlink(link).string(), link_target);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "Disconnected " + p.name + " OAuth\n");
      if (kept == Kept::Here) {
        // Going through symlink_status makes sure that nothing at all is left at the path, not
        // even a link that leads nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
      } else {
        // This is asserted because read_symlink on the next line throws if the link is gone.
        ASSERT_TRUE(fs::is_symlink(link)) << "the link was removed";
        EXPECT_EQ(fs::read_symlink(link).string(), link_target);
        const std::string left = read_file(file);
        // The raw text is searched, so a token left anywhere in the file is caught, even outside
        // the JSON fields it came from.
        for (const auto& secret : p.secrets) EXPECT_EQ(left.find(secret), std::string::npos) << left;
        // The file is emptied to an empty object, so fields that are not secret, such as
        // accountId, go as well.
        EXPECT_EQ(json::write(json::parse(left)), "{}");
        EXPECT_EQ(
            std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 1)
            << "a temporary file was left beside it";
      }
      EXPECT_FALSE(connected());
      // A second logout is not an error. For a linked file this also shows that the {} left behind
      // is taken as no login, just like a file that is gone.
      auto again = e.run({"onboard", "auth", "logout", p.word});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(again.out, "No " + p.name + " OAuth login is stored; nothing was removed\n");
    }
  }
}

}  // namespace
