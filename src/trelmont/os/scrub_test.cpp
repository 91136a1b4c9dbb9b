#include "trelmont/os/scrub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os = trelmont::os;

namespace {

TEST(Credentials, NamesAndValuesThatHoldOne) {
  struct Case {
    const char* name;
    const char* value;
    bool credential;
  };
  const Case cases[] = {
      // Marks as words of the name, in any case, and the compounds written as one word.
      {"GITHUB_TOKEN", "x", true},
      {"my_token", "x", true},
      {"hf_Token", "x", true},
      {"CUSTOM_APIKEY", "x", true},
      {"OPENAI_API_KEY", "x", true},
      {"AWS_ACCESS_KEY_ID", "x", true},
      {"AWS_SECRET_ACCESS_KEY", "x", true},
      {"AWS_SESSION_TOKEN", "x", true},
      {"NPM_CONFIG__AUTHTOKEN", "x", true},
      {"DOCKER_AUTH_CONFIG", "{}", true},
      {"NPM_AUTH", "x", true},
      {"CLIENT_SECRET", "x", true},
      {"PGPASSWORD", "x", true},
      {"SESSION_COOKIE", "x", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/tmp/c.json", true},
      {"MYSQL_PWD", "x", true},
      {"GITHUB_PAT", "x", true},
      // A webhook's URL: the secret is its path.
      {"SLACK_WEBHOOK_URL", "https://hooks.slack.example/services/T0/B0/abc", true},
      {"DISCORD_WEBHOOK", "https://discord.example/api/webhooks/1/abc", true},
      // The short forms, by the name's last word.
      {"CI_JOB_JWT", "eyJhbGciOi", true},
      {"OP_CONNECT_JWT", "eyJhbGciOi", true},
      {"STRIPE_SK", "sk_live_1", true},
      {"DB_PWD", "x", true},
      {"ldap_bind_pw", "x", true},
      {"SMTP_PASSWD", "x", true},
      {"VAULT_TKN", "hvs.1", true},
      {"BEARER", "abc", true},
      {"PRIVATE_PEM", "-----BEGIN", true},
      {"JWT", "eyJ", true},
      // A secret's kind as the last word only: a personal access token, a login session, a salt, a
      // one-time password's seed; webhooks glued to the word before.
      {"GH_PAT", "ghp_1", true},
      {"VSCE_PAT", "x", true},
      {"AZURE_DEVOPS_EXT_PAT", "x", true},
      {"FASTLANE_SESSION", "x", true},
      {"APP_SALT", "x", true},
      {"TOTP_SEED", "JBSWY3DP", true},
      {"MFA_SEED", "JBSWY3DP", true},
      {"NPM_OTP", "123456", true},
      {"SLACKWEBHOOK_URL", "https://hooks.slack.example/services/x", true},
      {"SLACKWEBHOOK", "https://hooks.slack.example/services/x", true},
      // A two-word kind before a descriptor stays a secret.
      {"AWS_ACCESS_KEY_ID", "AKIA1", true},
      {"ALIBABA_CLOUD_ACCESSKEY_ID", "x", true},
      // bundler's credentials for a host (dots as "__", dashes as "___").
      {"BUNDLE_GEMS__CONTRIBSYS__COM", "user:pw", true},
      {"BUNDLE_RUBYGEMS__PKG__GITHUB__COM", "user:pw", true},
      {"BUNDLE_MY___GEMS__EXAMPLE__IO", "user:pw", true},
      {"BUNDLE_GEM__FURY__IO", "user:pw", true},
      // By the value.
      {"DATABASE_URL", "postgres://user:pw@db/x", true},
      {"PG_DSN", "host=db user=app password=s3cret", true},
      {"MONGO_URI", "mongodb://app:s3cret@db:27017/x", true},
      {"SENTRY_DSN", "https://abc123@o1.ingest.sentry.example/42", true},
      {"HTTPS_PROXY", "http://user:pw@proxy:3128", true},
      {"BROKER_URL", "amqp://broker/vhost?heartbeat=10&Password=x", true},
      {"GIT_CONFIG_PARAMETERS", "'http.extraheader=Authorization: Bearer abc'", true},
      {"HOOK_URL", "https://hooks.example/x?token=abc", true},
      {"MAPS_URL", "https://maps.example/api?v=3&key=abc", true},
      {"FEED_URL", "https://feed.example/rss?access_token=abc", true},
      {"APP_URL", "https://app.example/?client-secret=abc#x", true},
      {"AZURE_STORAGE_CONNECTION_STRING", "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=k==;x=y",
       true},
      {"SERVICEBUS_CONN_STR", "Endpoint=sb://ns.example/;SharedAccessKeyName=Root;SharedAccessKey=k=", true},
      {"EVENTHUB", "Endpoint=sb://ns.example/;SharedAccessSignature=SharedAccessSignature sr=a&sig=s", true},
      {"SAS", "sv=2022-11-02&ss=b&sig=abc", true},
      {"BLOB_URL", "https://a.blob.example/c?sv=2022&sig=abc", true},
      {"ASSET_URL", "https://b.s3.example/o?X-Amz-Signature=abc", true},
      {"SQL_CONN", "Server=db;Database=x;User Id=u;Pwd=abc;", true},
      // Names that only name a credential file, the working directories, and ordinary values stay.
      {"NETRC", "/home/u/.netrc", false},
      {"KUBECONFIG", "/home/u/.kube/config", false},
      {"DOCKER_CONFIG", "/home/u/.docker", false},
      {"GNUPGHOME", "/home/u/.gnupg", false},
      {"PWD", "/home/u/project", false},
      {"OLDPWD", "/home/u", false},
      {"TASK", "build", false},
      {"DESK_SKIN", "dark", false},
      {"PATH", "/usr/bin:/bin", false},
      {"SITE_URL", "https://example.com/a@b", false},
      // Names that only hold a mark inside one of their words, and the agent's socket.
      {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent.1", false},
      {"XAUTHORITY", "/home/u/.Xauthority", false},
      {"GIT_AUTHOR_NAME", "A U Thor", false},
      {"GIT_AUTHOR_EMAIL", "author@example.com", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", false},
      {"XDG_SESSION_ID", "3", false},
      {"XDG_SESSION_TYPE", "tty", false},
      {"KEYBOARD_LAYOUT", "us", false},
      {"GIT_ASKPASS", "/usr/lib/git-core/git-gui--askpass", false},
      {"SSH_ASKPASS", "/usr/bin/ssh-askpass", false},
      {"PASSAGE_DIR", "/home/u/.passage", false},
      {"AUTHOR", "someone", false},
      {"MONKEY", "1", false},
      {"SESSIONS_DIR", "/tmp/sessions", false},
      {"WEBHOOK_TIMEOUT", "30", false},
      {"PAGE_URL", "https://example.com/list?page=2&monkey=1&keys", false},
      {"NOTE", "the key is in the drawer", false},
      // Identifiers, places and settings whose last word says what the value is, also beside a secret's
      // kind; and the settings of bundler.
      {"PASSWORD_STORE_DIR", "/home/u/.password-store", false},
      {"AWS_KMS_KEY_ID", "alias/app", false},
      {"KEY_VAULT_NAME", "vault", false},
      {"SSH_KEY_PATH", "/home/u/.ssh/id_ed25519", false},
      {"HF_TOKEN_FILE", "/tmp/t", false},
      {"AWS_SHARED_CREDENTIALS_FILE", "/home/u/.aws/credentials", false},
      {"SESSION_COOKIE_NAME", "sid", false},
      {"OAUTH_TOKEN_URL", "https://login.example/oauth/token", false},
      {"AUTH_TYPE", "oauth", false},
      {"PASSWORD_MIN_LENGTH", "12", false},
      {"TOKEN_EXPIRY", "3600", false},
      {"DESKTOP_SESSION", "gnome", false},
      {"PYTHONHASHSEED", "0", false},
      {"RANDOM_SEED", "42", false},
      {"BUNDLE_PATH", "vendor/bundle", false},
      {"BUNDLE_GEMFILE", "Gemfile", false},
      {"BUNDLE_WITHOUT", "development:test", false},
      {"BUNDLE_JOBS", "4", false},
      {"BUNDLE_PATH__SYSTEM", "true", false},
      {"BUNDLE_BUILD__NOKOGIRI", "--use-system-libraries", false},
      {"BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/", "https://mirror.example", false},
      {"BUNDLE_LOCAL__RACK", "/home/u/rack", false},
      {"BUNDLE_GEM__TEST", "rspec", false},
      {"LS_COLORS", "rs=0:di=01;34:*.key=01;31:*.pem=01;31", false},
      {"GOFLAGS", "-mod=mod", false},
      // A secret's or a token's identifier is the secret; a version after the kind hides nothing; a key
      // file's content; a JSON member named for a secret.
      {"VAULT_SECRET_ID", "b0e1-planted", true},
      {"VAULT_DEV_ROOT_TOKEN_ID", "root-planted", true},
      {"CI_JOB_JWT_V2", "eyJhbGciOi", true},
      {"GITHUB_TOKEN_2", "ghp_2", true},
      {"GOOGLE_CLOUD_KEYFILE_JSON", "planted", true},
      {"SPRING_APPLICATION_JSON", R"({"spring.datasource.password":"s3cret"})", true},
      {"SPRING_APPLICATION_JSON", R"({"spring": {"datasource": {"url": "jdbc:x", "password" : "s3cret"}}})",
       true},
      {"APP_CONFIG", R"({"name":"a \"quoted\" one","client_secret":"s3cret"})", true},
      {"GIT_CONFIG_VALUE_0", "Authorization: Bearer abc", true},
      // Settings beside a secret's kind: a kind, a path, a time, a method, a key file's path; git's numbered
      // configuration by its names; JSON whose members name no secret.
      {"GCM_CREDENTIAL_STORE", "secretservice", false},
      {"NSS_WRAPPER_PASSWD", "/tmp/passwd", false},
      {"PASSWORD_STORE_CLIP_TIME", "45", false},
      {"POSTGRES_HOST_AUTH_METHOD", "trust", false},
      {"VAULT_CLIENT_KEY", "/etc/vault/client.key", false},
      {"VAULT_ROLE_ID", "db02de05", false},
      {"SSL_KEYFILE", "/etc/ssl/private/app.key", false},
      {"GIT_CONFIG_COUNT", "1", false},
      {"GIT_CONFIG_KEY_0", "safe.directory", false},
      {"GIT_CONFIG_VALUE_0", "*", false},
      {"GIT_CONFIG_KEY_12", "http.extraheader", false},
      {"SPRING_APPLICATION_JSON", R"({"server":{"port":8080},"note":"password"})", false},
      // A fresh list. Secrets: an API hash (a login secret beside a public API id), also glued; a header
      // list's bearer credential, Authorization or key entry, first or after a comma, plain or URL-encoded;
      // a query's apikey; a whole value that is a bearer credential; and real names of services.
      {"TELEGRAM_API_HASH", "0123456789abcdef0123456789abcdef", true},
      {"TG_API_HASH", "planted", true},
      {"TELEGRAM_APIHASH", "planted", true},
      {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer planted", true},
      {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20planted", true},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-tenant=acme,Authorization=Basic dXNlcjpwdw==", true},
      {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "x-tenant=acme,api-key=planted", true},
      {"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "x-tenant=acme, dd-api-key = planted", true},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x-custom=Bearer%20planted", true},
      {"OTEL_EXPORTER_OTLP_HEADERS", "Proxy-Authorization=Basic planted", true},
      {"QUOTES_URL", "https://api.example/v1?apikey=planted", true},
      {"UPSTREAM_HEADER", "Bearer planted", true},
      {"DD_APP_KEY", "planted", true},
      {"NEW_RELIC_LICENSE_KEY", "planted", true},
      {"TF_TOKEN_app_terraform_io", "planted", true},
      {"POETRY_PYPI_TOKEN_PYPI", "pypi-planted", true},
      {"UV_INDEX_CORP_PASSWORD", "planted", true},
      {"ANSIBLE_BECOME_PASS", "planted", true},
      {"SOPS_AGE_KEY", "AGE-SECRET-KEY-1PLANTED", true},
      {"BORG_PASSPHRASE", "planted", true},
      {"REDISCLI_AUTH", "planted", true},
      {"OS_APPLICATION_CREDENTIAL_SECRET", "planted", true},
      {"AZURE_CLIENT_CERTIFICATE_PASSWORD", "planted", true},
      // Ordinary: a setting beside a key (CHECKING says what the value is), an API id, a hash that is no
      // API's, header lists and comma lists naming no secret, a bearer word that starts no value, and paths
      // and settings beside a secret's kind.
      {"ANSIBLE_HOST_KEY_CHECKING", "False", false},
      {"STRICT_HOST_KEY_CHECKING", "no", false},
      {"TELEGRAM_API_ID", "12345", false},
      {"GIT_COMMIT_HASH", "0123abc", false},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=acme,x-scope-orgid=team-a", false},
      {"OTEL_RESOURCE_ATTRIBUTES", "service.name=api,deployment.environment=prod,host.id=h1", false},
      {"GODEBUG", "netdns=go,http2client=0", false},
      {"RUST_LOG", "info,hyper=warn,my_crate::key=debug", false},
      {"PYTORCH_CUDA_ALLOC_CONF", "expandable_segments:True,max_split_size_mb:128", false},
      {"SESSION_MANAGER", "local/h:@/tmp/.ICE-unix/1,unix/h:/tmp/.ICE-unix/1", false},
      {"MOTTO", "the bearer of news", false},
      {"TOKENIZERS_PARALLELISM", "false", false},
      {"ANSIBLE_PRIVATE_KEY_FILE", "/home/u/.ssh/id_ed25519", false},
      {"ANSIBLE_VAULT_PASSWORD_FILE", "/home/u/.vault-pass", false},
      {"SOPS_AGE_KEY_FILE", "/home/u/.config/sops/age/keys.txt", false},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/secrets/token", false},
      {"AZURE_FEDERATED_TOKEN_FILE", "/var/run/secrets/azure/token", false},
      {"AWS_ROLE_SESSION_NAME", "ci", false},
      {"VAULT_CLIENT_CERT", "/etc/vault/client.pem", false},
      {"KDE_SESSION_VERSION", "5", false},
      {"TWINE_USERNAME", "__token__", false},
      // A one-word name ending in a secret's kind (sshpass reads SSHPASS), a number after it set aside; PASS
      // starting or inside a word, or ending a word of a longer name, is none.
      {"SSHPASS", "planted", true},
      {"MYSQLPASS", "planted", true},
      {"sshpass_2", "planted", true},
      {"PASSAGE", "/home/u/passage", false},
      {"COMPASSION", "1", false},
      {"KEEPASSXC_DB", "/home/u/db.kdbx", false},
      {"GIT_ASKPASS", "/usr/lib/git-core/git-gui--askpass", false},
      // A bearer credential as a JSON member's string, at any depth, and after more than one blank; JSON and
      // bearer words that carry none.
      {"APP_HEADERS", R"({"h":"Bearer abc"})", true},
      {"APP_HEADERS", R"({"headers":{"X-Auth":"Bearer abc"}})", true},
      {"APP_HEADERS", R"({"headers": {"X-Auth" : " bearer%20abc"}})", true},
      {"UPSTREAM_HEADER", "Bearer  abc", true},
      {"UPSTREAM_HEADER", "Bearer \tabc", true},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x-custom=Bearer   abc", true},
      {"APP_HEADERS", R"({"h":"Bearer "})", false},
      {"APP_HEADERS", R"({"h":"the bearer of news","bearer":"abc"})", false},
      {"APP_CONFIG", R"({"server":{"port":8080,"name":"api"}})", false},
      {"UPSTREAM_HEADER", "Bearer  ", false},
      {"UPSTREAM_HEADER", "Bearerabc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::is_credential_entry(c.name, c.value), c.credential) << c.name << "=" << c.value;
}

// git's numbered configuration leaves a child whole or not at all: a value that carries a secret takes the
// whole set with it, so git never sees a count without its keys.
TEST(Credentials, GitNumberedConfigurationGoesWhole) {
  using Environment = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    Environment environment;
    std::vector<std::string> withheld;
  };
  const Case cases[] = {
      {{{"PATH", "/bin"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "*"}},
       {}},
      {{{"GITHUB_TOKEN", "x"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "*"}},
       {"GITHUB_TOKEN"}},
      {{{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", "*"},
        {"HOME", "/h"},
        {"GIT_CONFIG_KEY_1", "http.extraheader"},
        {"GIT_CONFIG_VALUE_1", "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46YWJj"}},
       {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_KEY_1", "GIT_CONFIG_VALUE_0",
        "GIT_CONFIG_VALUE_1"}},
      {{{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "url.https://ci:tok@git.example/.insteadOf"},
        {"GIT_CONFIG_VALUE_0", "https://git.example/"}},
       {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}},
  };
  for (const auto& c : cases) {
    auto withheld = os::credential_names(c.environment);
    std::sort(withheld.begin(), withheld.end());
    EXPECT_EQ(withheld, c.withheld) << (c.environment.empty() ? "" : c.environment.front().first);
  }
}

}  // namespace
