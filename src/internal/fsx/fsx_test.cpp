#include "internal/fsx/fsx.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/async.hpp"
#include "trelmont/errno/errno.hpp"

namespace {

class InternalFsxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ifsx-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  template <class F>
  static int errno_of(F&& fn) {
    try {
      fn();
    } catch (const trelmont::errno_::Errno& e) {
      return e.code();
    }
    return 0;
  }
  std::string dir_;
};

TEST_F(InternalFsxTest, RenameReplacesTheDestination) {
  std::ofstream(at("from")) << "new";
  std::ofstream(at("to")) << "old";
  internal::fsx::rename(at("from"), at("to"));
  EXPECT_EQ(slurp(at("to")), "new");
  EXPECT_FALSE(std::filesystem::exists(at("from")));
  EXPECT_EQ(errno_of([&] { internal::fsx::rename(at("from"), at("to")); }), ENOENT);
  std::filesystem::create_directories(at("full/x"));
  EXPECT_EQ(errno_of([&] { internal::fsx::rename(at("to"), at("full")); }), EISDIR);
}

TEST_F(InternalFsxTest, TruncateNeedsAFileOpenForWriting) {
  std::ofstream(at("f")) << "0123456789";
  auto rw = platform::block_on(trelmont::fsx::File::open(at("f"), {.read = true, .write = true}));
  internal::fsx::truncate(rw, 4);
  EXPECT_EQ(slurp(at("f")), "0123");
  trelmont::fsx::truncate(rw, 6);
  EXPECT_EQ(slurp(at("f")), std::string("0123\0\0", 6));

  auto ro = platform::block_on(trelmont::fsx::File::open(at("f")));
  int err = errno_of([&] { internal::fsx::truncate(ro, 0); });
  EXPECT_TRUE(err == EINVAL || err == EBADF) << err;
}

}  // namespace
