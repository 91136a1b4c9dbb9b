/*
 * Tests the ACL code at three levels: the parser on hand-built bytes, the mask and ownership rules
 * on entry lists, and the reader on a real file carrying an ACL. The byte builder serves both the
 * parser test and the real file, so the layout it writes is checked against the kernel as well as
 * the parser. The last test skips its second half where the file system refuses ACLs.
 */
#include "trelmont/fsx/acl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace {

using trelmont::fsx::AclEntry;

// The attribute's bytes of `entries` (tag, perm, id), after a version word.
std::string acl_bytes(std::uint32_t version, const std::vector<AclEntry>& entries) {
  std::string out;
  auto put = [&](std::uint32_t value, int width) {
    // Low byte first, as the parser expects: 2 at width 4 becomes 02 00 00 00.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// Fills the id field of entries that name no user or group.
constexpr std::uint32_t kNone = 0xffffffffU;
constexpr uid_t kNobody = 65534;

TEST(AccessAcl, ItsBytesAreReadAndWhatCannotBeAnAclIsNone) {
  using namespace trelmont::fsx;
  const std::vector<AclEntry> named = {{kAclUserObj, 7, kNone},
                                       {kAclUser, 7, kNobody},
                                       {kAclGroupObj, 5, kNone},
                                       {kAclMask, 7, kNone},
                                       {kAclOther, 0, kNone}};
  const auto parsed = parse_access_acl(acl_bytes(2, named));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), named.size());
  EXPECT_EQ((*parsed)[1].tag, kAclUser);
  EXPECT_EQ((*parsed)[1].id, kNobody);
  // The owning group's 5 under the mask's 7 stays 5.
  EXPECT_EQ(acl_owning_group(*parsed), 5);
  struct Bad {
    const char* name;
    std::string bytes;
  };
  // Each case trips a different check or bound. The cut entry keeps 4 + 16 + 3 = 23 bytes, so 19
  // follow the header, which is no multiple of 8.
  const std::vector<Bad> bad = {
      {"another version", acl_bytes(1, named)},
      {"no entry", acl_bytes(2, {})},
      {"a cut entry", acl_bytes(2, named).substr(0, 4 + 8 * 2 + 3)},
      {"an unknown tag", acl_bytes(2, {{0x40, 7, kNone}})},
      {"nothing", ""},
  };
  for (const Bad& b : bad) EXPECT_FALSE(parse_access_acl(b.bytes)) << b.name;
}

TEST(AccessAcl, ANamedEntryWritesOnlyThroughTheMask) {
  using namespace trelmont::fsx;
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    std::vector<AclEntry> acl;
    bool writer;
  };
  // These cases assume the tests don't run as uid 65534, and that group 1 doesn't count as held by
  // the running user alone. In the second case 7 & 5 = 5 has no write bit, so the entry is no
  // writer.
  const std::vector<Case> cases = {
      {"a named user who may write", {{kAclUser, 7, kNobody}, {kAclMask, 7, kNone}}, true},
      {"a named user the mask bounds", {{kAclUser, 7, kNobody}, {kAclMask, 5, kNone}}, false},
      {"a named user who may read", {{kAclUser, 5, kNobody}, {kAclMask, 7, kNone}}, false},
      {"a named entry of mine", {{kAclUser, 7, me}, {kAclMask, 7, kNone}}, false},
      {"a named group of others", {{kAclGroup, 6, 1}, {kAclMask, 6, kNone}}, true},
      {"the owning group alone", {{kAclGroupObj, 7, kNone}, {kAclMask, 7, kNone}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(!acl_named_writer(c.acl, me).empty(), c.writer) << c.name;
  // Checks only the ending, because the name printed for the id depends on the system's user
  // database.
  EXPECT_EQ(acl_named_writer(cases[0].acl, me).rfind(":rwx"), acl_named_writer(cases[0].acl, me).size() - 4);
}

// Through a descriptor: a file without an ACL has none, one with a named entry has it, and a descriptor of
// O_PATH reads the same (without opening the file for reading).
TEST(AccessAcl, TheAclOfAnOpenFileIsReadThroughItsDescriptor) {
  using namespace trelmont::fsx;
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  testsupport::write_file(path, "x");
  // Runs before the attribute is set, so the answer for a file without an ACL is checked for both
  // kinds of descriptor, even where ACLs are unsupported.
  for (int flags : {O_RDONLY, O_PATH}) {
    File plain(::open(path.c_str(), flags | O_CLOEXEC));
    EXPECT_FALSE(read_access_acl(plain.fd(), path)) << flags;
  }
  // A complete ACL, since the kernel refuses one that has a named entry but no mask, or that lacks
  // the owner, group or other entry.
  const std::string bytes = acl_bytes(2, {{kAclUserObj, 6, kNone},
                                          {kAclUser, 6, kNobody},
                                          {kAclGroupObj, 4, kNone},
                                          {kAclMask, 6, kNone},
                                          {kAclOther, 4, kNone}});
  if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no ACL";
  for (int flags : {O_RDONLY, O_PATH}) {
    File file(::open(path.c_str(), flags | O_CLOEXEC));
    const auto acl = read_access_acl(file.fd(), path);
    ASSERT_TRUE(acl) << flags;
    EXPECT_FALSE(acl_named_writer(*acl, ::geteuid()).empty()) << flags;
    // Taken after the ACL was set, so the group bits in this mode already show the mask.
    struct stat st{};
    ASSERT_EQ(::fstat(file.fd(), &st), 0);
    // The expected text needs uid 65534 to be called nobody, and a temporary path that needs no
    // shell quoting.
    EXPECT_NE(others_may_write(file.fd(), st, path, path).find("; setfacl -x u:nobody " + path + " fixes it"),
              std::string::npos)
        << others_may_write(file.fd(), st, path, path);
  }
}

}  // namespace
