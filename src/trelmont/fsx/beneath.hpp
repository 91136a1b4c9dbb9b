#pragma once
// File operations confined to a root directory through descriptors, for every tool that takes a path from
// outside and must stay below a root (the workspace).
//
// Checking a path and then opening it again by name leaves a gap: a second process can swap a file or a
// directory for a symbolic link to outside the root between the two. Here the root is opened once and every
// name is opened relative to that descriptor with the kernel keeping each step beneath it (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS); the descriptor that passed is the one read or written. A link
// whose target is absolute, or climbs out and back in, is refused by that rule; such a name is accepted when
// it resolves to a place inside the root, and is then opened by its resolved name with no link followed at
// all, so a component swapped in the meantime fails the open instead of leading elsewhere. Kernels without
// openat2 get a walk over the components with O_NOFOLLOW instead.
//
// Writes, renames and removals go through the descriptor of the parent directory (openat, renameat,
// unlinkat), so only an entry inside the root is ever created, replaced or removed; the final component of
// a write is never followed when it is a link.
//
// All operations are blocking (for worker threads) and raise platform::OsError naming the failed call and
// the path (the root joined with the relative name). A name that leads out of the root raises
// OsError(EXDEV, ...): `is_outside` tells that refusal apart. Relative names are normalised, without ".."
// and without a leading "/"; "" is the root itself.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace trelmont::fsx {

// True for the failure a confined operation raises when a name leads out of its root.
bool is_outside(const std::exception& e);

// The bytes of an open file from its current position to its end, at most `max_bytes` of them (EFBIG "read"
// beyond, also for a file that grows while it is read). `path` names the file in errors.
std::string read_descriptor(int fd, const std::string& path, std::uint64_t max_bytes);
// read_descriptor for a caller that already took the descriptor's status `st` (one fstat for both the
// caller's checks and the read): a regular file is read in one call of its size and a byte more, a shorter
// answer being its end; what grew meanwhile is read on, still bounded.
std::string read_descriptor_with_status(int fd, const std::string& path, std::uint64_t max_bytes,
                                        const struct stat& st);
// read_descriptor_with_status into `bytes`, whose memory is used again: a caller reading many files one
// after another keeps one buffer instead of taking (and the system faulting in) fresh memory for each.
// `bytes` holds the file's bytes after it, and is left unspecified when it raises.
void read_descriptor_into(int fd, const std::string& path, std::uint64_t max_bytes, const struct stat& st,
                          std::string& bytes);

// The first `count` bytes of an open file from its current position, fewer when it ends before them; what
// lies beyond is never read. `path` names the file in errors.
std::string read_descriptor_prefix(int fd, const std::string& path, std::uint64_t count);

// The content of the regular file `path` (absolute and normalised), opened beneath `root` at the moment
// of reading as Beneath::read_regular opens it, so a link swapped in after any earlier check cannot lead
// out. A path whose text does not lie below the root, or that leads out through a link, raises
// OsError(EXDEV, "open", path); other failures as Beneath::read_regular raises them (ENOENT for a missing
// file). Blocking.
std::string read_regular_beneath(const std::string& root, const std::string& path, std::uint64_t max_bytes);

// How Beneath::write_file creates its file, named at the call (`{.create_parents = true}`).
struct BeneathWriteOptions {
  bool create_parents = false;  // missing parent directories are made
  bool exclusive = false;       // an existing entry raises EEXIST
};

class Beneath {
 public:
  // Opens the root directory; the root itself may be reached through links. Raises OsError("open", root).
  explicit Beneath(std::string root);

  const std::string& root() const { return root_; }
  int fd() const { return root_fd_.fd(); }

  // The relative name of `path` (absolute and normalised): "" for the root, nothing when the text does not
  // lie below the root.
  std::optional<std::string> relative(const std::string& path) const { return relative_to(root_, path); }
  static std::optional<std::string> relative_to(const std::string& root, const std::string& path);
  // The root joined with a relative name, for messages.
  std::string full(const std::string& relative) const;

  // Opens `relative` beneath the root with `flags` (close-on-exec and no controlling terminal added).
  // Raises OsError(errno, "open", path); EXDEV when the name leads outside.
  File open(const std::string& relative, int flags, std::uint32_t mode = 0) const;
  // True when `relative`, links followed, leads out of the root (a missing name does not). Only a check for
  // early refusals: the operations check again through their descriptors.
  bool leads_outside(const std::string& relative) const;

  // Opens a regular file for reading without ever blocking on it: a FIFO, a device, a socket or a
  // directory is refused at once (EISDIR "read" for a directory, EINVAL "read (not a regular file)" for the
  // others), and so is a file larger than `max_bytes` (EFBIG "read"). `st` receives the file's status.
  File open_regular(const std::string& relative, std::uint64_t max_bytes, struct stat* st = nullptr) const;
  // The whole content of such a file, as bytes.
  std::string read_regular(const std::string& relative, std::uint64_t max_bytes) const;

  // The directory holding the final component, opened beneath the root, and that component's name. With
  // `create` the missing directories on the way are made (0755), each opened beneath the root before the
  // next one is made in it.
  struct Parent {
    File dir;
    std::string name;
  };
  Parent parent(const std::string& relative, bool create) const;
  // Opens (creating with `mode`) the entry `p.name` of an opened parent for writing, O_WRONLY or O_RDWR
  // by `access`, never following a link there (ELOOP "open") and refusing at once whatever is not a regular
  // file (EINVAL "open (not a regular file)"; a FIFO is never waited on). Nothing is truncated. `path`
  // names the entry in errors.
  static File open_writable(const Parent& p, const std::string& path, int access, std::uint32_t mode,
                            bool exclusive = false);
  // True when `relative` exists (links followed beneath the root); ENOENT gives false, a name leading
  // outside EXDEV, other failures OsError("access").
  bool exists(const std::string& relative) const;
  // Makes `relative` and its missing parents directories (0755); an existing directory is a success.
  void make_directories(const std::string& relative) const;

  // Writes `bytes` in place into the final component, creating it with `mode` (parents too when
  // `create_parents`). The component is not followed when it is a link (ELOOP "open"); anything there that
  // is not a regular file is refused at once with EINVAL "open (not a regular file)". With `exclusive` an
  // existing entry raises EEXIST instead.
  void write_file(const std::string& relative, std::string_view bytes, std::uint32_t mode,
                  BeneathWriteOptions how) const;
  // Replaces the final component atomically (a temporary in the same directory, renamed over it). An
  // existing regular file keeps its permission bits; a new one gets exactly `new_mode`, or 0644 less the
  // file-creation mask. A link or anything else that is not a regular file is refused as write_file does.
  void replace_file(const std::string& relative, std::string_view bytes,
                    std::optional<std::uint32_t> new_mode, bool create_parents) const;
  // Removes a file, a link (not what it points to) or an empty directory. Raises OsError("remove").
  void remove(const std::string& relative) const;
  // Renames one entry to another inside the root (renameat on the two parent directories).
  void rename(const std::string& from, const std::string& to, bool create_parents) const;
  // The directory's entries without "." and "..", kinds not following links, sorted as list_directory
  // sorts them; `shown` is the path the entries' `path` members are joined onto.
  std::vector<DirectoryEntry> list(const std::string& relative, const std::string& shown) const;

 private:
  std::string root_;
  File root_fd_;
};

}  // namespace trelmont::fsx
