#pragma once
// Test fixture of the model and plugin packages: a temporary HOME and working directory per test, API-key
// variables cleared, the package logger captured, and a scripted credential source.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/credentials.hpp"
#include "model/logger.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace model::testing {

struct LogRecord {
  LogLevel level;
  std::string msg;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

inline void PrintTo(const LogRecord& r, std::ostream* os) {
  *os << internal::pino::level_name(r.level) << ": " << r.msg;
}

// The records the package logger wrote to its capture file since the last clear().
class LogCapture {
 public:
  void open(std::string path) {
    path_ = std::move(path);
    offset_ = 0;
  }
  void clear() { offset_ = size(); }
  std::vector<LogRecord> records() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<LogRecord> out;
    std::string line;
    while (std::getline(in, line)) {
      auto rec = platform::json::parse(line).as_object();
      EXPECT_EQ(rec.at("tag"), "Model");
      EXPECT_EQ(rec.size(), rec.contains("hostname") ? 6u : 5u) << line;
      std::string level(rec.at("level").as_string());
      LogLevel l = level == "Info" ? LogLevel::Info : level == "Warn" ? LogLevel::Warn : LogLevel::Error;
      out.push_back({l, std::string(rec.at("msg").as_string())});
    }
    return out;
  }
  bool empty() const { return records().empty(); }
  LogRecord back() const { return records().back(); }
  friend bool operator==(const LogCapture& c, const std::vector<LogRecord>& v) { return c.records() == v; }
  friend void PrintTo(const LogCapture& c, std::ostream* os) { *os << ::testing::PrintToString(c.records()); }

 private:
  std::size_t size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  std::string path_;
  std::size_t offset_ = 0;
};

inline LogRecord info(std::string m) { return {LogLevel::Info, std::move(m)}; }
inline LogRecord warn(std::string m) { return {LogLevel::Warn, std::move(m)}; }
inline LogRecord error(std::string m) { return {LogLevel::Error, std::move(m)}; }

// A credential source whose answers a test sets.
class FakeCredentials : public CredentialSource {
 public:
  std::optional<CodexCredentials> codex;          // stored under `codex_root`
  std::string codex_root;                         // empty: any root
  std::optional<std::string> codex_load_failure;  // raised by codex_load_credentials
  std::optional<CodexCredentials> codex_login_result;
  std::optional<CopilotCredentials> copilot;
  std::optional<CopilotCredentials> copilot_login_result;
  std::string home = "/nonexistent-home";
  int codex_logins = 0, copilot_logins = 0;

  platform::Task<bool> codex_credentials_exist(std::string root) override {
    co_return codex.has_value() && (codex_root.empty() || root == codex_root);
  }
  platform::Task<CodexCredentials> codex_load_credentials(std::string) override {
    if (codex_load_failure) throw platform::PlatformError(*codex_load_failure);
    co_return *codex;
  }
  std::string codex_home() override { return home; }
  platform::Task<CodexCredentials> codex_login(std::string) override {
    ++codex_logins;
    if (!codex_login_result) throw platform::PlatformError("Login timeout");
    co_return *codex_login_result;
  }
  platform::Task<CopilotCredentials> copilot_valid_credentials() override {
    if (!copilot) throw platform::PlatformError("Copilot credentials file not found");
    co_return *copilot;
  }
  platform::Task<CopilotCredentials> copilot_login(std::string) override {
    ++copilot_logins;
    if (!copilot_login_result) throw platform::PlatformError("authorization refused");
    co_return *copilot_login_result;
  }
};

class ModelEnv : public ::testing::Test {
 protected:
  static constexpr const char* kKeyVars[] = {"QWEN_API_KEY",     "DASHSCOPE_API_KEY",   "KIMI_API_KEY",
                                             "MOONSHOT_API_KEY", "KIMI_CODING_API_KEY", "OPENROUTER_API_KEY",
                                             "OPENAI_API_KEY",   "OPEN_ROUTER_API_KEY"};

  void SetUp() override {
    char tmpl[] = "/tmp/tw-model-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    home = base_ + "/home";
    ws = base_ + "/ws";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(ws);
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home.c_str(), 1);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(ws);
    for (const char* v : kKeyVars) {
      if (const char* old = ::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    logs.open(base_ + "/model-log.jsonl");
    old_logger_ = set_logger(internal::pino::logger(
        "Model", internal::pino::Level::Info, internal::pino::Transport::file(base_ + "/model-log.jsonl")));
  }

  void TearDown() override {
    set_logger(std::move(old_logger_));
    for (const char* v : kKeyVars) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::filesystem::remove_all(base_);
  }

  // The product directory of a root's suite.
  static std::string product_dir(const std::string& root) { return root + "/.ostrane/products/tarnwick"; }

  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_config(const std::string& root, const std::string& text) {
    write(product_dir(root) + "/tarnwick.json", text);
  }
  void write_providers(const std::string& root, const std::string& text) {
    write(product_dir(root) + "/providers.json", text);
  }
  void write_models(const std::string& root, const std::string& text) {
    write(product_dir(root) + "/models/models.json", text);
  }

  std::string base_, home, ws;
  LogCapture logs;

 private:
  std::optional<std::string> old_home_;
  std::filesystem::path old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
  internal::pino::Logger old_logger_;
};

}  // namespace model::testing
