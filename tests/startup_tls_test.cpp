// Commands that make no HTTPS request never load the TLS trust store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/run.hpp"

namespace {

TEST(StartupTls, AShortCommandDoesNotLoadTheTrustStore) {
  testsupport::TempDir dir;
  // A trust store that cannot be read without blocking: opening the named pipe waits for a writer, so a
  // start-up that loads the store hangs until the time-out.
  std::string store = dir.file("store.fifo");
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  testsupport::RunOptions options;
  options.env["HOME"] = dir.path();
  options.env["SSL_CERT_FILE"] = store;
  options.env["SSL_CERT_DIR"] = dir.path();
  options.timeout_ms = 5000;
  auto result = testsupport::run_tarnwick({"version"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(result.out.empty());
}

}  // namespace
