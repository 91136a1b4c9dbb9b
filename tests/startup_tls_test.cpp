// The start of a short command: it loads no TLS trust store it does not need, and maps little of the
// executable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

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
  auto result = testsupport::run_tarnwick({"version"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(result.out.empty());
}

// `tarnwick version` stays under 8 MiB resident: the functions every start runs sit together at the start of
// the text (cmake/startup-order.txt), where scattered they cost the 64 KiB the kernel maps around each page
// fault of the executable, about 3 MiB more. The median of five runs, each on a fresh home; the optimised
// build only, without a sanitizer's shadow memory and run-time.
TEST(StartupMemory, VersionStaysUnderEightMebibytesResident) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kMemoryBoundsNeedThePlainBuild;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "memory bounds are measured without the thread sanitizer, whose shadow memory counts too";
#endif
#endif
#ifndef NDEBUG
  GTEST_SKIP() << "the start-up's memory is bounded in the optimised build";
#endif
  std::vector<long> peaks;
  for (int i = 0; i < 5; ++i) {
    testsupport::TempDir dir;
    testsupport::RunOptions options;
    options.env["HOME"] = dir.path();
    options.env["CI"] = std::nullopt;
    auto result = testsupport::run(
        {testsupport::test_program("peak_rss"), dir.file("peak"), testsupport::tarnwick_bin(), "version"},
        options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    peaks.push_back(std::stol(testsupport::read_file(dir.file("peak"))));
  }
  std::sort(peaks.begin(), peaks.end());
  RecordProperty("peak_rss_kib", std::to_string(peaks[2]));
  EXPECT_LT(peaks[2], 8192) << "median peak resident memory of tarnwick version in KiB";
}

}  // namespace
