/*
 * Replaces a path with a FIFO, a device link or a sparse file, making its parent folders first.
 */
#include "support/planted.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/run.hpp"

namespace testsupport {

const char* planted_name(Planted what) {
  return what == Planted::Fifo ? "FIFO" : what == Planted::DevZero ? "link to /dev/zero" : "sparse file";
}

void plant(const std::string& path, Planted what, std::uintmax_t sparse_bytes, const std::string& head) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(path).parent_path());
  // Removes a link itself, not its target, so the sparse case's write cannot go through an old
  // link to /dev/zero.
  fs::remove(path);
  switch (what) {
    case Planted::Fifo:
      EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      break;
    case Planted::DevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Planted::Sparse:
      write_file(path, head);
      fs::resize_file(path, sparse_bytes);
      break;
  }
}

}  // namespace testsupport
