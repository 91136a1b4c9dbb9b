/*
 * Pins the exact names and refusals that stored job files depend on, then checks the 32-bit
 * job-time arithmetic. Slugs are mostly compared without their number, while one full segment
 * fixes the hash itself. The time cases work around multiples of 2^32 ms, where the low 32 bits
 * start again.
 */
#include "job/paths.hpp"

#include <gtest/gtest.h>

#include "job/time.hpp"

namespace {

// Cuts at the last "-", since the slug may hold dashes of its own while the number holds none.
std::string slug_of(const std::string& segment) { return segment.substr(0, segment.rfind('-')); }

TEST(StepFileSegment, SlugAndHashOfTheUnchangedId) {
  EXPECT_EQ(job::safe_step_file_segment("abc"), "abc-771846975");
  EXPECT_EQ(slug_of(job::safe_step_file_segment("Collect Sources!")), "collect-sources");
  EXPECT_EQ(slug_of(job::safe_step_file_segment("")), "step");
  EXPECT_EQ(slug_of(job::safe_step_file_segment("---")), "step");
  EXPECT_EQ(slug_of(job::safe_step_file_segment("--a__b--")), "a-b");
  // The non-ASCII characters and the spaces between them form one run, hence a single "-".
  EXPECT_EQ(slug_of(job::safe_step_file_segment("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac x")), "caf-x");
  EXPECT_EQ(slug_of(job::safe_step_file_segment(std::string(60, 'a'))), std::string(48, 'a'));
  // The 47 letters plus "-" fill all 48 units, so "b" ends the scan, and trimming the dash leaves
  // 47.
  EXPECT_EQ(slug_of(job::safe_step_file_segment(std::string(47, 'a') + " bcd")), std::string(47, 'a'));
  // Same slug, different hashes: the hash sees the id before lower-casing.
  EXPECT_NE(job::safe_step_file_segment("ABC"), job::safe_step_file_segment("abc"));
  EXPECT_EQ(slug_of(job::safe_step_file_segment("ABC")), "abc");
  // Both slugs fall back to "step", so only the hash of the original id tells the names apart.
  EXPECT_NE(job::safe_step_file_segment(""), job::safe_step_file_segment("---"));
  // The number never carries a sign.
  for (const char* id : {"", "---", "x", "step one", "\xf0\x9f\x98\x80"}) {
    std::string segment = job::safe_step_file_segment(id);
    std::string number = segment.substr(segment.rfind('-') + 1);
    EXPECT_FALSE(number.empty()) << id;
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << segment;
  }
}

TEST(PathComponents, IdsThatWouldLeaveTheirDirectoryAreRefused) {
  static constexpr std::string_view kReserved[] = {"index", "runs"};
  // The explicit length 3 keeps the NUL inside the view; without it the text would end after "a".
  // "index" is a well-formed name and is refused only through the reserved list.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/abs"), std::string_view("a\0b", 3), std::string_view("index")}) {
    EXPECT_THROW(job::check_path_component("run id", bad, kReserved), job::InvalidStoreId) << bad;
  }
  for (std::string_view good : {"r1", "...", ".hidden", "a:b", "run 1"})
    EXPECT_NO_THROW(job::check_path_component("run id", good, kReserved)) << good;
  try {
    // Without a reserved list the fixed rules still apply.
    job::check_path_component("run id", "..");
  } catch (const job::InvalidStoreId& e) {
    EXPECT_EQ(e.message(), "Invalid run id \"..\" for a job store path: it names a directory itself");
  }
}

TEST(JobsRoot, DefaultStoreRootUnderTheSuiteRoot) {
  EXPECT_EQ(job::tarnwick_jobs_root("/w"), "/w/.ostrane/products/tarnwick/jobs");
  // A workspace nested inside a suite shares the suite's store root, here "/s", instead of getting
  // one of its own.
  EXPECT_EQ(job::tarnwick_jobs_root("/s/books/b1"), "/s/.ostrane/products/tarnwick/jobs");
}

TEST(JobTimes, ArithmeticWrapsAndUnwrapsNearNow) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  // The smallest 32-bit value directly follows the largest, so the difference is 1 and not a huge
  // negative number.
  EXPECT_EQ(job::job_time_diff(-2147483647 - 1, 2147483647), 1);
  EXPECT_EQ(job::job_time_diff(5, 10), -5);
  EXPECT_EQ(job::job_time_add(2147483647, 1), -2147483647 - 1);
  // A time stamped just after a wrap of the low 32 bits, read shortly after.
  std::int64_t now = 3 * kWrap + 1000;
  // A stored time keeps only the low 32 bits, here 10; the full time is the candidate closest to
  // now, 990 ms back. The next case lies across the wrap, 1010 ms back.
  EXPECT_EQ(job::unwrapped_epoch_ms_near(job::job_time_from_epoch_ms(3 * kWrap + 10), now), 3 * kWrap + 10);
  EXPECT_EQ(job::unwrapped_epoch_ms_near(job::job_time_from_epoch_ms(3 * kWrap - 10), now), 3 * kWrap - 10);
  EXPECT_EQ(job::unwrapped_epoch_ms_near(job::job_time_from_epoch_ms(4 * kWrap - 10), 4 * kWrap + 5),
            4 * kWrap - 10);
  // The two stamps are 20 ms apart on either side of a wrap, and the later one must still count as
  // newer.
  EXPECT_TRUE(job::newer_job_time(job::job_time_from_epoch_ms(3 * kWrap + 10),
                                  job::job_time_from_epoch_ms(3 * kWrap - 10), now));
  EXPECT_FALSE(job::newer_job_time(job::job_time_from_epoch_ms(3 * kWrap - 10),
                                   job::job_time_from_epoch_ms(3 * kWrap + 10), now));
}

}  // namespace
