// The environment a daemon's shell call gets: the built `tarnwick daemon` under a temporary HOME, started
// with credentials and with ordinary variables whose names only contain a credential's mark inside a word
// (GIT_AUTHOR_EMAIL, XDG_SESSION_ID, KEYBOARD_LAYOUT), runs a shell call that prints its environment,
// commits with the identity given only in the environment and asks a running ssh-agent for its keys. The
// credentials stay out; the ordinary variables and the agent's socket reach the child, so git and ssh-add
// work as they do outside the product.
//
// Then a table of real-world secrets (by name and by value, sshpass's SSHPASS and bearer credentials inside
// JSON among them) and ordinary variables is planted in the environment of the daemon and of a token-less
// `tarnwick server` whose agent runs `env` through its tool with a loopback fake model: every secret stays
// out of both children, every ordinary variable reaches both, and git reads the numbered configuration
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_0, GIT_CONFIG_VALUE_0) whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/fake_http.hpp"
#include "support/http_answer.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace child_env_e2e {
namespace {

namespace fs = std::filesystem;

class ChildEnv : public testsupport::ScrivelDaemon {
 protected:
  ChildEnv() {
    curl_flags_ = {"-s", "--max-time", "60"};
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    testsupport::clear_provider_keys(env_);
    timeout_ms_ = 60000;
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book());
    fs::create_directories(state_dir());
  }
  void TearDown() override {
    ScrivelDaemon::TearDown();
    if (agent_pid_ > 0) ::kill(agent_pid_, SIGTERM);
  }
  // A command whose runtime runs the shell call `cmd`, then finishes.
  std::string command_body(const std::string& cmd) const {
    return R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
           R"(","command":"prompt","model":"fake/m","packet":{"command_id":"c1"},"runtime_tool_calls":[)"
           R"({"tool":"shell","arguments":{"cmd":")" +
           cmd + R"("}},{"tool":"finish","arguments":{"answer":"done"}}]})";
  }
  // Starts the daemon and runs the book's probe.sh as one turn's shell call; waits (30 s) for the probe.done
  // it ends with.
  void run_probe() {
    write_fake_provider();
    start_daemon();
    auto queued = post("/v1/code/sessions/s1/commands", command_body("sh probe.sh"));
    ASSERT_EQ(status_of(queued), "202") << queued;
    auto turn = post("/v1/code/sessions/s1/runtime-turn?book_root=" + book(), "{}");
    ASSERT_EQ(status_of(turn), "202") << turn;
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 100 && !fs::exists(book() + "/probe.done"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(book() + "/probe.done")) << turn;
  }
  // Starts an ssh-agent on a socket of the test's own; its socket path.
  std::string start_agent() {
    const std::string socket = dir_.path() + "/agent.sock";
    auto started = testsupport::run({"ssh-agent", "-a", socket, "-s"}, options());
    EXPECT_EQ(started.status, 0) << started.err;
    auto at = started.out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) agent_pid_ = std::stoi(started.out.substr(at + 14));
    return socket;
  }

  pid_t agent_pid_ = -1;
};

TEST_F(ChildEnv, OrdinaryVariablesAndTheAgentSocketReachTheShellAndCredentialsDoNot) {
  const std::string socket = start_agent();
  ASSERT_GT(agent_pid_, 0);
  // Credentials, by a word of the name or by the value.
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"OPENAI_API_KEY", "planted-d1"},
      {"AWS_ACCESS_KEY_ID", "planted-d2"},
      {"NPM_CONFIG__AUTHTOKEN", "planted-d3"},
      {"hf_Token", "planted-d4"},
      {"SLACK_WEBHOOK_URL", "https://hooks.slack.example/services/planted-d5"},
      {"STRIPE_SK", "planted-d6"},
      {"SENTRY_DSN", "https://planted-d7@o1.ingest.example/1"},
  };
  // Names holding a mark only inside a word of theirs.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"SSH_AUTH_SOCK", socket},
      {"GIT_AUTHOR_NAME", "Env Author"},
      {"GIT_AUTHOR_EMAIL", "env-author@example.invalid"},
      {"GIT_COMMITTER_NAME", "Env Committer"},
      {"GIT_COMMITTER_EMAIL", "env-committer@example.invalid"},
      {"XAUTHORITY", "/nowhere/.Xauthority"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus"},
      {"XDG_SESSION_ID", "7"},
      {"XDG_SESSION_TYPE", "tty"},
      {"KEYBOARD_LAYOUT", "us"},
      {"GIT_ASKPASS", "/nowhere/askpass"},
      {"SSH_ASKPASS", "/nowhere/ssh-askpass"},
      {"PASSAGE_DIR", "/nowhere/passage"},
      {"AUTHOR", "someone"},
      {"MONKEY", "1"},
      {"SESSIONS_DIR", "/nowhere/sessions"},
  };
  for (const auto& [name, value] : dropped) env_[name] = value;
  for (const auto& [name, value] : kept) env_[name] = value;
  // The identity is in the environment only: git may not guess one.
  testsupport::write_file(home_ + "/.gitconfig", "[user]\n\tuseConfigOnly = true\n");
  testsupport::write_file(book() + "/probe.sh",
                          "env > env.txt\n"
                          "git init -q repo && git -C repo commit -q --allow-empty -m probe > git.txt 2>&1; "
                          "echo \"status $?\" >> git.txt\n"
                          "git -C repo log -1 --format=%ae >> git.txt 2>&1\n"
                          "ssh-add -l > ssh.txt 2>&1; echo \"status $?\" >> ssh.txt\n"
                          "touch probe.done\n");
  ASSERT_NO_FATAL_FAILURE(run_probe());

  const std::string child = "\n" + testsupport::read_file(book() + "/env.txt");
  for (const auto& [name, value] : dropped) {
    EXPECT_EQ(child.find(name + "="), std::string::npos) << name << " reached the shell child";
    EXPECT_EQ(child.find(value), std::string::npos) << name << " reached the shell child";
  }
  for (const auto& [name, value] : kept)
    EXPECT_NE(child.find("\n" + name + "=" + value + "\n"), std::string::npos) << name << " was dropped";
  // git takes the identity from the environment; ssh-add reaches the running agent (which has no keys).
  const std::string git = testsupport::read_file(book() + "/git.txt");
  EXPECT_NE(git.find("status 0\nenv-author@example.invalid\n"), std::string::npos) << git;
  const std::string ssh = testsupport::read_file(book() + "/ssh.txt");
  EXPECT_NE(ssh.find("The agent has no identities."), std::string::npos) << ssh;
  EXPECT_NE(ssh.find("status 1\n"), std::string::npos) << ssh;
}

// A variable planted in a child's parent: its name and value.
struct Planted {
  std::string name;
  std::string value;
};

// Secrets of the services a developer's shell commonly holds, each value marked so that it can be looked for
// in what the child saw. The name alone gives most of them away; the last ones only by their values.
const std::vector<Planted>& planted_secrets() {
  static const std::vector<Planted> secrets = [] {
    const std::vector<std::string> by_name = {"AWS_ACCESS_KEY_ID",
                                              "AWS_SECRET_ACCESS_KEY",
                                              "AWS_SESSION_TOKEN",
                                              "AZURE_CLIENT_SECRET",
                                              "AZURE_STORAGE_KEY",
                                              "AZURE_DEVOPS_EXT_PAT",
                                              "ARM_CLIENT_SECRET",
                                              "GOOGLE_APPLICATION_CREDENTIALS",
                                              "GOOGLE_API_KEY",
                                              "GCP_SERVICE_ACCOUNT_KEY",
                                              "CLOUDSDK_AUTH_ACCESS_TOKEN",
                                              "GITHUB_TOKEN",
                                              "GH_TOKEN",
                                              "GH_PAT",
                                              "GITHUB_PAT",
                                              "GH_ENTERPRISE_TOKEN",
                                              "GITLAB_TOKEN",
                                              "GITLAB_PRIVATE_TOKEN",
                                              "CI_JOB_TOKEN",
                                              "CI_JOB_JWT",
                                              "NPM_TOKEN",
                                              "NODE_AUTH_TOKEN",
                                              "NPM_CONFIG__AUTH",
                                              "PYPI_API_TOKEN",
                                              "TWINE_PASSWORD",
                                              "DOCKER_PASSWORD",
                                              "DOCKERHUB_TOKEN",
                                              "DOCKER_AUTH_CONFIG",
                                              "SLACK_BOT_TOKEN",
                                              "SLACK_SIGNING_SECRET",
                                              "SLACK_WEBHOOK_URL",
                                              "SLACKWEBHOOK_URL",
                                              "DISCORD_WEBHOOK",
                                              "STRIPE_SECRET_KEY",
                                              "STRIPE_SK",
                                              "STRIPE_WEBHOOK_SECRET",
                                              "TWILIO_AUTH_TOKEN",
                                              "TWILIO_API_SECRET",
                                              "SENDGRID_API_KEY",
                                              "OPENAI_API_KEY",
                                              "ANTHROPIC_API_KEY",
                                              "HF_TOKEN",
                                              "MYSQL_PWD",
                                              "PGPASSWORD",
                                              "VSCE_PAT",
                                              "OVSX_PAT",
                                              "FASTLANE_SESSION",
                                              "FASTLANE_PASSWORD",
                                              "MATCH_PASSWORD",
                                              "TOTP_SEED",
                                              "APP_SALT",
                                              "BUNDLE_GEMS__CONTRIBSYS__COM",
                                              "BUNDLE_RUBYGEMS__PKG__GITHUB__COM",
                                              "SENTRY_AUTH_TOKEN",
                                              "VAULT_TOKEN",
                                              "CONSUL_HTTP_TOKEN",
                                              "NGROK_AUTHTOKEN",
                                              "HEROKU_API_KEY",
                                              "CLOUDFLARE_API_TOKEN",
                                              "DIGITALOCEAN_ACCESS_TOKEN",
                                              "SSH_PRIVATE_KEY",
                                              "GPG_PASSPHRASE",
                                              "JWT_SECRET",
                                              "SECRET_KEY_BASE",
                                              "SESSION_SECRET",
                                              "NETLIFY_AUTH_TOKEN",
                                              "VAULT_SECRET_ID",
                                              "VAULT_DEV_ROOT_TOKEN_ID",
                                              "CI_JOB_JWT_V2",
                                              "GOOGLE_CLOUD_KEYFILE_JSON",
                                              "TELEGRAM_API_HASH",
                                              "SSHPASS"};
    std::vector<Planted> out;
    for (const auto& name : by_name)
      out.push_back({name, "user:planted-s" + std::to_string(out.size() + 1) + "-x"});
    auto mark = [&out] { return "planted-s" + std::to_string(out.size() + 1) + "-x"; };
    out.push_back({"AZURE_STORAGE_CONNECTION_STRING",
                   "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + mark() +
                       ";EndpointSuffix=core.windows.example"});
    out.push_back({"SERVICEBUS_CONN_STR",
                   "Endpoint=sb://ns.servicebus.example/;SharedAccessKeyName=Root;"
                   "SharedAccessKey=" +
                       mark()});
    out.push_back({"EVENTHUB_CONNECTION",
                   "Endpoint=sb://ns.servicebus.example/;SharedAccessSignature=" + mark() + ";EntityPath=e"});
    out.push_back({"BLOB_SAS_URL", "https://acct.blob.example/c?sv=2022-11-02&ss=b&sig=" + mark()});
    out.push_back({"ASSET_URL", "https://bucket.s3.example/o?X-Amz-Expires=60&X-Amz-Signature=" + mark()});
    out.push_back({"DATABASE_URL", "postgres://app:" + mark() + "@db:5432/x"});
    out.push_back({"REDIS_URL", "redis://:" + mark() + "@cache:6379/0"});
    out.push_back({"MONGO_URI", "mongodb://app:" + mark() + "@db/x"});
    out.push_back({"PG_DSN", "host=db user=app password=" + mark()});
    out.push_back({"SENTRY_DSN", "https://" + mark() + "@o1.ingest.example/1"});
    out.push_back({"GIT_CONFIG_PARAMETERS", "'http.extraheader=Authorization: Bearer " + mark() + "'"});
    out.push_back({"SPRING_APPLICATION_JSON",
                   R"({"spring":{"datasource":{"username":"app","password":")" + mark() + R"("}}})"});
    // Header lists of the OpenTelemetry exporter: a bearer credential, a key entry after a comma, a
    // URL-encoded bearer credential under a header of no secret's name.
    out.push_back({"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer " + mark()});
    out.push_back({"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-tenant=acme,api-key=" + mark()});
    out.push_back({"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "x-custom=Bearer%20" + mark()});
    // A bearer credential as a JSON member's string, at the top and nested, and after two blanks.
    out.push_back({"UPSTREAM_HEADERS_JSON", R"({"h":"Bearer )" + mark() + R"("})"});
    out.push_back({"PROXY_SETTINGS_JSON", R"({"headers":{"X-Auth":"Bearer )" + mark() + R"("}})"});
    out.push_back({"UPSTREAM_HEADER", "Bearer  " + mark()});
    return out;
  }();
  return secrets;
}

// Ordinary variables, many of them naming a place or an identifier of a secret, or a setting beside one;
// PATH and HOME are the children's own.
const std::vector<Planted>& planted_ordinary() {
  static const std::vector<Planted> ordinary = {
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"TZ", "UTC"},
      {"EDITOR", "vi"},
      {"VISUAL", "vi"},
      {"PAGER", "less"},
      {"LESS", "-R"},
      {"JAVA_HOME", "/nowhere/jdk"},
      {"GOPATH", "/nowhere/go"},
      {"GOROOT", "/nowhere/goroot"},
      {"GOPROXY", "https://proxy.golang.example,direct"},
      {"GOFLAGS", "-mod=mod"},
      {"CARGO_HOME", "/nowhere/cargo"},
      {"RUSTUP_HOME", "/nowhere/rustup"},
      {"NVM_DIR", "/nowhere/nvm"},
      {"PYTHONPATH", "/nowhere/py"},
      {"VIRTUAL_ENV", "/nowhere/venv"},
      {"PYENV_ROOT", "/nowhere/pyenv"},
      {"PYTHONHASHSEED", "0"},
      {"RANDOM_SEED", "42"},
      {"NODE_ENV", "development"},
      {"NPM_CONFIG_REGISTRY", "https://registry.npm.example/"},
      {"PIP_INDEX_URL", "https://pypi.example/simple"},
      {"KUBECONFIG", "/nowhere/.kube/config"},
      {"SSH_AUTH_SOCK", "/nowhere/agent.sock"},
      {"DOCKER_HOST", "unix:///nowhere/docker.sock"},
      {"DOCKER_CONFIG", "/nowhere/.docker"},
      {"DOCKER_BUILDKIT", "1"},
      {"COMPOSE_PROJECT_NAME", "demo"},
      {"AWS_REGION", "eu-west-1"},
      {"AWS_DEFAULT_REGION", "eu-west-1"},
      {"AWS_PROFILE", "dev"},
      {"AWS_CONFIG_FILE", "/nowhere/.aws/config"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nowhere/.aws/credentials"},
      {"AWS_KMS_KEY_ID", "alias/app"},
      {"AZURE_TENANT_ID", "00000000-0000-0000-0000-000000000001"},
      {"AZURE_SUBSCRIPTION_ID", "00000000-0000-0000-0000-000000000002"},
      {"AZURE_CLIENT_ID", "00000000-0000-0000-0000-000000000003"},
      {"KEY_VAULT_NAME", "app-vault"},
      {"GOOGLE_CLOUD_PROJECT", "demo-project"},
      {"CLOUDSDK_CONFIG", "/nowhere/gcloud"},
      {"GITHUB_REPOSITORY", "owner/repo"},
      {"GITHUB_ACTOR", "someone"},
      {"CI_PROJECT_DIR", "/nowhere/project"},
      {"PASSWORD_STORE_DIR", "/nowhere/.password-store"},
      {"SSH_KEY_PATH", "/nowhere/.ssh/id_ed25519"},
      {"HF_TOKEN_PATH", "/nowhere/.cache/hf/token"},
      {"SESSION_COOKIE_NAME", "sid"},
      {"OAUTH_TOKEN_URL", "https://login.example/oauth/token"},
      {"AUTH_TYPE", "oauth"},
      {"BUNDLE_PATH", "vendor/bundle"},
      {"BUNDLE_GEMFILE", "/nowhere/Gemfile"},
      {"BUNDLE_WITHOUT", "development:test"},
      {"BUNDLE_JOBS", "4"},
      {"BUNDLE_PATH__SYSTEM", "true"},
      {"BUNDLE_BUILD__NOKOGIRI", "--use-system-libraries"},
      {"BUNDLE_GEM__TEST", "rspec"},
      {"DESKTOP_SESSION", "gnome"},
      {"XDG_CONFIG_HOME", "/nowhere/.config"},
      {"GNUPGHOME", "/nowhere/.gnupg"},
      {"NETRC", "/nowhere/.netrc"},
      {"TWILIO_ACCOUNT_SID", "AC0000"},
      {"STRIPE_ACCOUNT_ID", "acct_1"},
      {"SLACK_CHANNEL", "general"},
      {"PASSWORD_MIN_LENGTH", "12"},
      {"TOKEN_EXPIRY", "3600"},
      {"WEBHOOK_TIMEOUT", "30"},
      {"PKG_CONFIG_PATH", "/nowhere/pkgconfig"},
      {"MAKEFLAGS", "-j4"},
      {"CFLAGS", "-O2"},
      {"HISTSIZE", "1000"},
      {"GCM_CREDENTIAL_STORE", "secretservice"},
      {"NSS_WRAPPER_PASSWD", "/nowhere/passwd"},
      {"PASSWORD_STORE_CLIP_TIME", "45"},
      {"POSTGRES_HOST_AUTH_METHOD", "trust"},
      {"VAULT_CLIENT_KEY", "/nowhere/vault/client.key"},
      {"ANSIBLE_HOST_KEY_CHECKING", "False"},
      {"TELEGRAM_API_ID", "12345"},
      // PASS starting a name's one word or inside it, and JSON whose members carry no secret.
      {"PASSAGE", "/nowhere/passage"},
      {"COMPASSION", "1"},
      {"APP_SETTINGS_JSON", R"({"server":{"port":8080,"name":"the bearer of news"}})"},
      {"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "x-tenant=acme,x-scope-orgid=team-a"},
      {"OTEL_RESOURCE_ATTRIBUTES", "service.name=api,deployment.environment=prod"},
      // git's numbered configuration, as CI systems set it; the probe's git reads it.
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "safe.directory"},
      {"GIT_CONFIG_VALUE_0", "/nowhere/planted-safe"},
  };
  return ordinary;
}

// The shell commands of a child's probe: its environment into `dir`/env.txt, and the safe.directory git
// reads from the planted numbered configuration, then git's status, into `dir`/git.txt.
std::string probe_commands(const std::string& dir) {
  return "env > " + dir + "/env.txt; git config --get safe.directory > " + dir + "/git.txt 2>&1; " +
         "echo \"status $?\" >> " + dir + "/git.txt";
}

// Every planted secret is absent from the environment listing `dir`/env.txt (neither its name nor its
// value), and every ordinary variable is in it with its value, as are PATH and HOME; git read the numbered
// configuration; `who` names the child.
void expect_scrubbed(const std::string& dir, const std::string& who) {
  const std::string listing = "\n" + testsupport::read_file(dir + "/env.txt");
  for (const auto& [name, value] : planted_secrets()) {
    EXPECT_EQ(listing.find("\n" + name + "="), std::string::npos) << name << " reached " << who;
    EXPECT_EQ(listing.find(value), std::string::npos) << name << "'s value reached " << who;
  }
  for (const auto& [name, value] : planted_ordinary())
    EXPECT_NE(listing.find("\n" + name + "=" + value + "\n"), std::string::npos)
        << name << " was dropped from " << who;
  for (const char* name : {"PATH", "HOME"})
    EXPECT_NE(listing.find(std::string("\n") + name + "="), std::string::npos)
        << name << " was dropped from " << who;
  EXPECT_EQ(testsupport::read_file(dir + "/git.txt"), "/nowhere/planted-safe\nstatus 0\n") << who;
}

void plant(std::map<std::string, std::optional<std::string>>& env) {
  for (const auto& [name, value] : planted_secrets()) env[name] = value;
  for (const auto& [name, value] : planted_ordinary()) env[name] = value;
}

TEST_F(ChildEnv, RealWorldSecretsStayOutOfTheDaemonsShellAndOrdinaryNamesReachIt) {
  plant(env_);
  testsupport::write_file(book() + "/probe.sh", probe_commands(".") + "\ntouch probe.done\n");
  ASSERT_NO_FATAL_FAILURE(run_probe());
  expect_scrubbed(book(), "the daemon's shell child");
}

// A token-less task server's agent runs the probe through its command tool, asked by the fake model.
TEST(ChildEnvServer, RealWorldSecretsStayOutOfTheTaskServersToolAndOrdinaryNamesReachIt) {
  testsupport::TempDir home, work, scratch;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): block_on runs it to its end here
  platform::block_on([&]() -> platform::Task<void> {
    testsupport::FakeHttpServer provider;
    testsupport::write_fake_providers(home.path(), provider.url() + "/v1");
    provider.push(testsupport::tool_call_reply(
        "execute_command", platform::json::object{{"command", probe_commands(scratch.path())}}));
    provider.set_default(testsupport::text_reply("done"));
    testsupport::EnvChanges env;
    testsupport::clear_provider_keys(env);
    plant(env);
    env["HOME"] = home.path();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["CI"] = std::nullopt;
    env["TARNWICK_SERVER_TOKEN"] = std::nullopt;
    testsupport::Child server({testsupport::tarnwick_bin(), "server"}, env, work.path(),
                              scratch.file("server.out"));
    // Waited for on a worker thread: the fake provider's loop keeps turning meanwhile.
    const int port =
        co_await platform::run_blocking([&server] { return server.wait_for_port("Listening on port "); });
    EXPECT_GT(port, 0) << server.output();
    if (port > 0) {
      auto argv = testsupport::curl_request(
          "http://127.0.0.1:" + std::to_string(port) + "/v1/message",
          {"-s", "--max-time", "30", "-X", "POST"}, {},
          platform::json::write(platform::json::object{
              {"message", platform::json::object{{"role", "user"}, {"content", "list it"}}}}));
      auto posted = co_await platform::run_blocking([argv] { return testsupport::run(argv); });
      EXPECT_EQ(posted.status, 0) << posted.err;
      for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs && provider.requests().size() < 2;
           waited += 50)
        co_await platform::sleep_ms(50);
    }
    co_await provider.stop();
  }());
  ASSERT_TRUE(fs::exists(scratch.file("git.txt"))) << "the tool never ran";
  expect_scrubbed(scratch.path(), "the task server's tool child");
}

}  // namespace
}  // namespace child_env_e2e
