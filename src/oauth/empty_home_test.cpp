// An empty HOME is an error for the credential stores, never the working directory in its place; and the
// import of the Codex command-line login is logged.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "model/loader.hpp"
#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "platform/error.hpp"
#include "support/run.hpp"

namespace {

// HOME set to `value` and the working directory moved to a fresh directory, both restored afterwards.
class HomeAndCwd {
 public:
  explicit HomeAndCwd(const std::string& value) {
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", value.c_str(), 1);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  ~HomeAndCwd() {
    std::filesystem::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  testsupport::TempDir dir;

 private:
  std::optional<std::string> old_home_;
  std::filesystem::path old_cwd_;
};

void plant(const std::string& relative, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(relative).parent_path());
  std::ofstream(relative, std::ios::binary) << text;
}

template <class F>
std::string failure_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return platform::error_text(e);
  }
  return "<no failure>";
}

TEST(EmptyHome, CredentialStoresRefuseItForReadsAndWrites) {
  HomeAndCwd env("");
  // Credentials planted where an empty home would put them, relative to the working directory.
  plant(oauth::copilot::get_credentials_path_for_workspace_root(""),
        R"({"github_token":"planted","copilot_token":"planted","copilot_token_expires_at":4102444800})");
  plant(oauth::codex::get_credentials_path_for_workspace_root(""),
        R"({"idToken":"i","accessToken":"planted","refreshToken":"r","accountId":"a"})");
  const std::string refused = "Failure(Failed to get home directory: HOME is empty)";
  testing::internal::CaptureStdout();
  EXPECT_EQ(failure_of([] { oauth::copilot::get_home(); }), refused);
  EXPECT_EQ(failure_of([] { oauth::codex::get_home(); }), refused);
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::copilot::get_valid_credentials()); }), refused);
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::copilot::load_credentials()); }), refused);
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::copilot::save_credentials({"g", "c", 1})); }), refused);
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::codex::refresh_and_save_credentials()); }), refused);
  // An empty root handed on directly (the model loader's home) is refused the same way.
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::codex::credentials_exist_for_workspace_root("")); }),
            refused);
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::codex::load_credentials_for_workspace_root("")); }),
            refused);
  EXPECT_EQ(failure_of([] {
              platform::block_on(oauth::codex::save_credentials_for_workspace_root({"i", "a", "r", "c"}, ""));
            }),
            refused);
  EXPECT_EQ(failure_of([] { platform::block_on(oauth::copilot::credentials_exist_for_workspace_root("")); }),
            refused);
  EXPECT_EQ(failure_of([] {
              platform::block_on(oauth::copilot::save_credentials_for_workspace_root({"g", "c", 1}, ""));
            }),
            refused);
  testing::internal::GetCapturedStdout();
}

TEST(EmptyHome, ModelResolutionDoesNotTakeCredentialsFromTheWorkingDirectory) {
  HomeAndCwd env("");
  plant(oauth::codex::get_credentials_path_for_workspace_root(""),
        R"({"idToken":"i","accessToken":"planted","refreshToken":"r","accountId":"a"})");
  testing::internal::CaptureStdout();
  auto m = platform::block_on(model::load(std::string(), env.dir.path(), std::string("codex/gpt-5.6-sol")));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m && m->access_token == std::optional<std::string>("planted"));
  EXPECT_NE(out.find("HOME is empty"), std::string::npos) << out;
}

TEST(EmptyHome, ASetHomeIsUsedAsItStands) {
  testsupport::TempDir home;
  HomeAndCwd env(home.path());
  EXPECT_EQ(oauth::copilot::get_home(), home.path());
  EXPECT_EQ(oauth::codex::get_home(), home.path());
}

TEST(CodexImport, LogsTheImportAtInfo) {
  testsupport::TempDir home;
  HomeAndCwd env(home.path());
  const std::string codex_path = oauth::codex::get_codex_auth_path_for_workspace_root(home.path());
  std::filesystem::create_directories(std::filesystem::path(codex_path).parent_path());
  std::ofstream(codex_path)
      << R"({"tokens":{"id_token":"i","access_token":"a","refresh_token":"r","account_id":"c"}})";
  testing::internal::CaptureStdout();
  auto creds =
      platform::block_on(oauth::codex::try_load_from_codex_for_workspace_root(home.path(), codex_path));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->accessToken, "a");
  EXPECT_NE(out.find(R"("level":"Info")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("msg":"Imported credentials from codex CLI")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("tag":"Codex")"), std::string::npos) << out;
  // A login file that is not usable imports nothing and logs nothing.
  std::ofstream(codex_path) << R"({"tokens":{"id_token":"i"}})";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(
      platform::block_on(oauth::codex::try_load_from_codex_for_workspace_root(home.path(), codex_path)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
