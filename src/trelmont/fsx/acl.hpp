#pragma once
// The POSIX access ACL of an open file or folder, and who it lets write.
//
// With an access ACL the group bits of the mode are the ACL's mask: the bound of every named user and named
// group entry and of the owning group's own entry, not the owning group's permission. So a mode that reads
// 0770 may be the owning group's write, or a named user's (setfacl -m u:bob:rwx), and only the ACL tells
// which. The ACL is read through the descriptor (the "system.posix_acl_access" attribute, in the kernel's
// posix_acl_xattr form: a version word, then entries of a tag, a permission and an id) and parsed here.
//
//   auto acl = read_access_acl(fd, path);        // none: the mode is the whole story
//   if (acl) if (auto entry = acl_named_writer(*acl, ::geteuid()); !entry.empty()) ...

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmont::fsx {

// One entry of an access ACL, as the kernel keeps it.
struct AclEntry {
  std::uint16_t tag = 0;   // one of the kAcl* tags
  std::uint16_t perm = 0;  // kAclRead | kAclWrite | kAclExecute
  std::uint32_t id = 0;    // the user or group of a named entry
};

inline constexpr std::uint16_t kAclUserObj = 0x01;
inline constexpr std::uint16_t kAclUser = 0x02;
inline constexpr std::uint16_t kAclGroupObj = 0x04;
inline constexpr std::uint16_t kAclGroup = 0x08;
inline constexpr std::uint16_t kAclMask = 0x10;
inline constexpr std::uint16_t kAclOther = 0x20;
inline constexpr std::uint16_t kAclRead = 4;
inline constexpr std::uint16_t kAclWrite = 2;
inline constexpr std::uint16_t kAclExecute = 1;

// The entries of an attribute's bytes; none when they are not an ACL of that form (another version, a
// length that is no whole number of entries, no entry, an unknown tag).
std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view bytes);

// The access ACL of the open `fd`: none when it has none (ENODATA) or its file system keeps none (ENOTSUP).
// Raises platform::OsError("getxattr", shown) for any other failure, and EINVAL for bytes that are no ACL:
// what cannot be read is no pass. A descriptor opened with O_PATH is read through its /proc entry.
std::optional<std::vector<AclEntry>> read_access_acl(int fd, const std::string& shown);

// The permission `entry` has in effect: bounded by the mask for every entry but the owner's and other's.
std::uint16_t acl_effective(const std::vector<AclEntry>& acl, const AclEntry& entry);
// The owning group's entry, in effect.
std::uint16_t acl_owning_group(const std::vector<AclEntry>& acl);

// The named user and named group entries through which someone other than `me` may write (through the
// mask), in the ACL's order; none when nobody may. A named group counts as `me` when it holds `me` alone
// (group_holds_only_me), as the owning group does.
std::vector<AclEntry> acl_named_writers(const std::vector<AclEntry>& acl, uid_t me);

// The first of acl_named_writers in getfacl's words ("user:bob:rwx", "group:staff:rw-"; a number for an id
// without a name); empty when none.
std::string acl_named_writer(const std::vector<AclEntry>& acl, uid_t me);
// All of them in those words, joined by ", ".
std::string acl_named_writers_text(const std::vector<AclEntry>& acl, uid_t me);

// The default ACL of the open folder `fd` ("system.posix_acl_default"), read as read_access_acl reads the
// access ACL: none when it has none.
std::optional<std::vector<AclEntry>> read_default_acl(int fd, const std::string& shown);

// The fix of named entries that let others write `path`: the command that removes just those entries and
// keeps every other (a read entry given to a web server stays), "setfacl -x u:bob,g:staff <path>", and with
// `default_entries` the same entries of the folder's default ACL, "setfacl -d -x u:bob <path>"; the path
// and the entries quoted for a shell when needed.
std::string setfacl_fix(const std::string& path, const std::vector<AclEntry>& entries,
                        bool default_entries = false);

}  // namespace trelmont::fsx
