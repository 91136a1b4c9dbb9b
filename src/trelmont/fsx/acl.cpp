/*
 * Reads the POSIX ACL attributes of an open file or folder, decodes them, and works out which
 * named users and groups other than the caller may write. Raw bytes come from one retrying reader,
 * pass through the parser and become a list of entries. The mask is applied when a permission is
 * asked for, not while parsing, so the list keeps the stored permissions. The same list then feeds
 * the message texts and the setfacl command. An absent attribute gives no list, while unreadable
 * or malformed bytes raise an error, so a caller can tell the two apart.
 */
#include "trelmont/fsx/acl.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx {

namespace {

constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kEntryBytes = 8;

// The attribute's numbers are little-endian whatever the machine.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // Goes from the highest byte down, so 02 00 00 00 gives 2. The cast to unsigned char keeps a
  // byte of 0x80 or more from sign-extending over the others. The caller must have checked that at
  // + width lies within the bytes.
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool known_tag(std::uint16_t tag) {
  return tag == kAclUserObj || tag == kAclUser || tag == kAclGroupObj || tag == kAclGroup ||
         tag == kAclMask || tag == kAclOther;
}

// The attribute's bytes through `get` (a call of the getxattr family); none for ENODATA and ENOTSUP.
template <class Get>
std::optional<std::string> attribute(Get get, const std::string& shown) {
  // 260 bytes, room for 32 entries, so that one call is usually enough. The size must not be zero:
  // getxattr would then return only the length and copy nothing.
  std::string bytes(kHeaderBytes + 32 * kEntryBytes, '\0');
  for (;;) {
    const ssize_t n = get(bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      return bytes;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    if (errno == EINTR) continue;
    // ERANGE means the buffer was too small, so it grows fourfold and the call is repeated: 260,
    // 1040, 4160 and so on up to 1064960. That last size is past the 1 MiB limit, so an ERANGE
    // there is raised, which bounds the loop.
    if (errno != ERANGE || bytes.size() >= (1U << 20)) throw platform::OsError(errno, "getxattr", shown);
    bytes.resize(bytes.size() * 4);
  }
}

std::string permission_text(std::uint16_t perm) {
  std::string text = "---";
  if ((perm & kAclRead) != 0) text[0] = 'r';
  if ((perm & kAclWrite) != 0) text[1] = 'w';
  if ((perm & kAclExecute) != 0) text[2] = 'x';
  return text;
}

// Falls back to the number both when the id has no name and when the lookup fails, for instance on
// a record larger than the buffer. The name found points into the local buffer, so it has to be
// copied into the returned string.
std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view bytes) {
  // Lengths of 12, 20 or 28 bytes pass; 4 (a header alone) and 23 (a cut entry) do not. This check
  // comes first because the reads below do no bounds checking of their own.
  if (bytes.size() < kHeaderBytes + kEntryBytes || (bytes.size() - kHeaderBytes) % kEntryBytes != 0)
    return std::nullopt;
  if (little_endian(bytes, 0, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> out;
  for (std::size_t at = kHeaderBytes; at < bytes.size(); at += kEntryBytes) {
    AclEntry entry{static_cast<std::uint16_t>(little_endian(bytes, at, 2)),
                   static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2)),
                   little_endian(bytes, at + 4, 4)};
    // One unknown tag refuses the whole list; dropping just that entry would give an answer from
    // an ACL only partly understood.
    if (!known_tag(entry.tag)) return std::nullopt;
    out.push_back(entry);
  }
  return out;
}

std::optional<std::vector<AclEntry>> read_access_acl(int fd, const std::string& shown) {
  constexpr const char* kName = "system.posix_acl_access";
  std::optional<std::string> bytes;
  // The descriptor's own flags decide the route, because fgetxattr fails with EBADF on an O_PATH
  // descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw platform::OsError(errno, "getxattr", shown);
  if ((flags & O_PATH) != 0) {
    // A descriptor of O_PATH reads no attribute itself: its /proc entry leads to the very file it holds
    // (and reading there opens nothing, so a watcher of the folder sees no open). Without /proc a folder is
    // opened again through the descriptor ("." beneath it: the very folder it holds).
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    try {
      bytes = attribute(
          [&](char* data, std::size_t size) { return ::getxattr(proc.c_str(), kName, data, size); }, shown);
    } catch (const platform::OsError& e) {
      if (e.code() != ENOENT) throw;
      const int again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
      // Rethrows the ENOENT from the /proc attempt, not openat's error. A descriptor of a regular
      // file ends here, since "." can't be opened beneath it.
      if (again < 0) throw;
      File folder(again);
      // Recurses once at most: the new descriptor was opened without O_PATH, so it takes the
      // fgetxattr branch.
      return read_access_acl(folder.fd(), shown);
    }
  } else {
    bytes =
        attribute([&](char* data, std::size_t size) { return ::fgetxattr(fd, kName, data, size); }, shown);
  }
  if (!bytes) return std::nullopt;
  auto acl = parse_access_acl(*bytes);
  if (!acl) throw platform::OsError(EINVAL, "getxattr", shown);
  return acl;
}

// The mask can only take permissions away: an entry of 7 (rwx) under a mask of 5 (r-x) has 5 in
// effect, and an entry of 4 under a mask of 7 stays 4.
std::uint16_t acl_effective(const std::vector<AclEntry>& acl, const AclEntry& entry) {
  if (entry.tag == kAclUserObj || entry.tag == kAclOther) return entry.perm;
  for (const AclEntry& e : acl)
    if (e.tag == kAclMask) return static_cast<std::uint16_t>(entry.perm & e.perm);
  return entry.perm;  // no mask: a minimal ACL, which holds no named entry
}

// Gives 0, no permission, when the list has no owning-group entry.
std::uint16_t acl_owning_group(const std::vector<AclEntry>& acl) {
  for (const AclEntry& e : acl)
    if (e.tag == kAclGroupObj) return acl_effective(acl, e);
  return 0;
}

std::vector<AclEntry> acl_named_writers(const std::vector<AclEntry>& acl, uid_t me) {
  std::vector<AclEntry> out;
  for (const AclEntry& e : acl) {
    // Tests the effective permission, so user:bob:rwx under a mask of r-x is skipped (7 & 5 = 5,
    // without the write bit). This also spares the group membership lookup for groups that can't
    // write.
    if ((acl_effective(acl, e) & kAclWrite) == 0) continue;
    if ((e.tag == kAclUser && e.id != me) || (e.tag == kAclGroup && !group_holds_only_me(e.id)))
      out.push_back(e);
  }
  return out;
}

namespace {

// Meant for named entries only, as every tag but kAclUser prints as a group. The permission shown
// is the stored one, before the mask.
std::string entry_text(const AclEntry& e) {
  return (e.tag == kAclUser ? "user:" + user_name(e.id) : "group:" + group_name(e.id)) + ":" +
         permission_text(e.perm);
}

}  // namespace

std::string acl_named_writer(const std::vector<AclEntry>& acl, uid_t me) {
  const auto writers = acl_named_writers(acl, me);
  return writers.empty() ? std::string() : entry_text(writers.front());
}

std::string acl_named_writers_text(const std::vector<AclEntry>& acl, uid_t me) {
  std::string out;
  for (const AclEntry& e : acl_named_writers(acl, me)) out += (out.empty() ? "" : ", ") + entry_text(e);
  return out;
}

std::optional<std::vector<AclEntry>> read_default_acl(int fd, const std::string& shown) {
  constexpr const char* kName = "system.posix_acl_default";
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw platform::OsError(errno, "getxattr", shown);
  std::optional<std::string> bytes;
  if ((flags & O_PATH) != 0) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    bytes = attribute(
        [&](char* data, std::size_t size) { return ::getxattr(proc.c_str(), kName, data, size); }, shown);
  } else {
    bytes =
        attribute([&](char* data, std::size_t size) { return ::fgetxattr(fd, kName, data, size); }, shown);
  }
  // An empty value counts as no default ACL here, whereas read_access_acl raises EINVAL for one.
  if (!bytes || bytes->empty()) return std::nullopt;
  auto acl = parse_access_acl(*bytes);
  if (!acl) throw platform::OsError(EINVAL, "getxattr", shown);
  return acl;
}

std::string setfacl_fix(const std::string& path, const std::vector<AclEntry>& entries, bool default_entries) {
  // Only the entries that let others write are removed: "-b" would take every other entry too (a read
  // entry the user gave a web server or a team).
  std::string spec;
  // Builds "u:bob,g:staff" without permissions, since setfacl -x takes only the entry's name. Any
  // tag but kAclUser becomes "g:", so pass named entries such as those from acl_named_writers.
  for (const AclEntry& e : entries)
    spec +=
        (spec.empty() ? "" : ",") + (e.tag == kAclUser ? "u:" + user_name(e.id) : "g:" + group_name(e.id));
  return std::string("setfacl ") + (default_entries ? "-d " : "") + "-x " + shell_word(spec) + " " +
         shell_word(path);
}

}  // namespace trelmont::fsx
