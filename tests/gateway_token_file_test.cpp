// The gateway's token file (<home>/.ostrane/products/tarnwick/gateway/token) as the built program meets it: a
// file the client cannot use is named with what is wrong and its fix, instead of a bare "Auth token
// required"; the gateway at its start replaces such a file with a new token of mode 0600 and says so, and
// keeps one it can use. Run under a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_process.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct TokenCase {
  std::string name;
  std::string bytes;
  mode_t mode;
  std::string why;  // what the file is passed over for; "" when its token is used
  std::string fix;
};

std::vector<TokenCase> token_cases() {
  return {
      {"others may read it", "a-token", 0644, "group or other users can read it (mode 0644)",
       "chmod 600 {file} fixes it"},
      {"its group may read it", "a-token", 0640, "group or other users can read it (mode 0640)",
       "chmod 600 {file} fixes it"},
      {"others may write it", "a-token", 0606, "group or other users can write it (mode 0606)",
       "chmod 600 {file} fixes it"},
      {"it is not UTF-8", std::string("tok\xff\xfe", 5), 0600, "it does not read as text (it is not UTF-8)",
       "the gateway writes a new token there when it starts"},
      {"its own alone, text", "a-token\n", 0600, "", ""},
  };
}

std::string with_file(std::string text, const std::string& file) {
  const std::string mark = "{file}";
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), file);
  return text;
}

// A home whose token file holds `c.bytes` at `c.mode`.
struct TokenHome {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string file = home + "/.ostrane/products/tarnwick/gateway/token";
  explicit TokenHome(const TokenCase& c) {
    fs::create_directories(fs::path(file).parent_path());
    for (const auto& level :
         {home, home + "/.ostrane", home + "/.ostrane/products", home + "/.ostrane/products/tarnwick",
          home + "/.ostrane/products/tarnwick/gateway"})
      ::chmod(level.c_str(), 0700);
    testsupport::write_file(file, c.bytes);
    ::chmod(file.c_str(), c.mode);
  }
};

TEST(GatewayTokenFile, AClientNamesATokenFileItCannotUseWithItsFix) {
  for (const TokenCase& c : token_cases()) {
    SCOPED_TRACE(c.name);
    TokenHome h(c);
    // Nothing listens there: the request fails at once, after what the token file gave was told.
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
    auto r = testsupport::run_tarnwick({"gateway", "health", "--url", url},
                                       testsupport::home_options(h.home, h.dir.path()));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (c.why.empty()) {
      EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
      continue;
    }
    const std::string line = h.file + " is left alone: " + c.why + "; " + with_file(c.fix, h.file) + "\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testsupport::read_file(h.file), c.bytes) << "the client leaves the file as it is";
  }
}

TEST(GatewayTokenFile, TheGatewayReplacesATokenFileItCannotUseAndKeepsOneItCan) {
  for (const TokenCase& c : token_cases()) {
    SCOPED_TRACE(c.name);
    TokenHome h(c);
    testsupport::GatewayProcess gateway(h.home, h.dir.path());
    ASSERT_NE(gateway.port(), 0) << gateway.read_log();
    const std::string token = gateway.token();
    struct stat st{};
    ASSERT_EQ(::stat(h.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.why.empty() ? c.mode : 0600U);
    if (c.why.empty()) {
      EXPECT_EQ(token, c.bytes);
      EXPECT_EQ(gateway.read_log().find("replaced with a new token"), std::string::npos);
    } else {
      EXPECT_EQ(token.size(), 44U) << token;
      EXPECT_NE(gateway.read_log().find(h.file + " is replaced with a new token: " + c.why + "\n"),
                std::string::npos)
          << gateway.read_log();
    }
    // The client takes the token the gateway keeps.
    auto r = testsupport::run_tarnwick({"gateway", "health", "--url", gateway.url()},
                                       testsupport::home_options(h.home, h.dir.path()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Status: ok"), std::string::npos) << r.out << r.err;
  }
}

// A folder where the token file goes is named by a client command with the fix the gateway's start names
// (remove it, or use another --home), and left as it is with what it holds.
TEST(GatewayTokenFile, AClientNamesAFolderAtTheTokenFilesPathWithItsFix) {
  TokenHome h({"a folder", "", 0600, "", ""});
  fs::remove(h.file);
  fs::create_directory(h.file);
  testsupport::write_file(h.file + "/kept", "kept");
  testsupport::RunOptions options = testsupport::home_options(h.home, h.dir.path());
  options.env["TARNWICK_GATEWAY_TOKEN"] = std::nullopt;
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
  auto r = testsupport::run_tarnwick({"gateway", "health", "--url", url}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string line = h.file + " is left alone: it is a folder, not a token file; removing it (rmdir " +
                           h.file + ") or starting the gateway with another --home fixes it\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(h.file));
  EXPECT_EQ(testsupport::read_file(h.file + "/kept"), "kept");
}

// A folder where the token file goes is never replaced and never said to be: the start is refused, before
// any word of a new token, with one line on standard error naming the folder and what to do; the folder and
// what it holds stay.
TEST(GatewayTokenFile, TheGatewayRefusesToStartWhereTheTokenFileIsAFolder) {
  TokenHome h({"a folder", "", 0600, "", ""});
  fs::remove(h.file);
  fs::create_directory(h.file);
  testsupport::write_file(h.file + "/kept", "kept");
  testsupport::RunOptions options = testsupport::home_options(h.home, h.dir.path());
  options.env["TARNWICK_GATEWAY_TOKEN"] = std::nullopt;
  auto r = testsupport::run_tarnwick(
      {"gateway", "start", "--port", "0", "--home", h.home, "--cwd", h.dir.path()}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, h.file + " is left alone: it is a folder, not a token file; removing it (rmdir " + h.file +
                       ") or starting the gateway with another --home fixes it\n")
      << r.out;
  EXPECT_EQ(r.out.find("new token"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Gateway started"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(h.file));
  EXPECT_EQ(testsupport::read_file(h.file + "/kept"), "kept");
  for (const auto& entry : fs::directory_iterator(fs::path(h.file).parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".token"))
        << "a temporary is left: " << entry.path();
}

}  // namespace
