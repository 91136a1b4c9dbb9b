#pragma once
// Error numbers of the C library and the error that the utility library's synchronous system calls raise.

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace trelmont::errno_ {

// One errno number. Its text form (and so its JSON form, a JSON string) is the C library's message for the
// number, with any ill-formed UTF-8 replaced by U+FFFD.
class Errno : public platform::Error {
 public:
  explicit Errno(std::int32_t code) : code_(code) {}
  std::int32_t code() const { return code_; }
  std::string text() const override;

 private:
  std::int32_t code_;
};

// The calling thread's current errno.
std::int32_t get();

// The operating system's numbers the rest of the program tests for.
extern const std::int32_t eexist;        // a directory created meanwhile
extern const std::int32_t enametoolong;  // a host-name buffer that is too small
extern const std::int32_t eacces;        // a lock held by another process
extern const std::int32_t eagain;        // a lock held by another process
extern const std::int32_t enoent;
extern const std::int32_t ebadf;
extern const std::int32_t einval;
extern const std::int32_t enotty;
extern const std::int32_t erange;

}  // namespace trelmont::errno_
