/*
 * Compares the error type with the C library itself, so the expected texts and numbers come from
 * the running system instead of being written out here.
 */
#include "trelmont/errno/errno.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/json/value.hpp"

namespace errno_ = trelmont::errno_;

namespace {

TEST(Errno, TextIsTheCLibraryMessageAndJsonIsThatString) {
  // 4242 names no error on Linux, so the library's fallback message for unknown numbers is covered
  // too.
  for (int code : {ENOENT, EACCES, EEXIST, 4242}) {
    errno_::Errno e(code);
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.text(), std::strerror(code));
    // Wrapping the message in plain quotes is enough only while it holds no character that JSON
    // escapes.
    EXPECT_EQ(platform::json::write(e.to_json()), "\"" + std::string(std::strerror(code)) + "\"");
    EXPECT_STREQ(e.what(), std::strerror(code));
  }
}

TEST(Errno, CaughtAsPlatformError) {
  try {
    throw errno_::Errno(ENOENT);
  } catch (const platform::Error& e) {
    EXPECT_EQ(platform::error_text(e), std::strerror(ENOENT));
  }
}

TEST(Errno, NamedValuesAreTheSystemsNumbers) {
  EXPECT_EQ(errno_::eexist, EEXIST);
  EXPECT_EQ(errno_::enametoolong, ENAMETOOLONG);
  EXPECT_EQ(errno_::eacces, EACCES);
  EXPECT_EQ(errno_::eagain, EAGAIN);
  EXPECT_EQ(errno_::enoent, ENOENT);
  EXPECT_EQ(errno_::ebadf, EBADF);
  EXPECT_EQ(errno_::einval, EINVAL);
  EXPECT_EQ(errno_::enotty, ENOTTY);
  EXPECT_EQ(errno_::erange, ERANGE);
}

TEST(Errno, GetReadsThreadErrno) {
  errno = EBADF;
  EXPECT_EQ(errno_::get(), EBADF);
}

}  // namespace
