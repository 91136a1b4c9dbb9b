#pragma once
// Folders that are this user's own and nobody else may have written, and the files in them, reached only
// through the descriptors that were checked.
//
// A folder checked by its path and then used by its path again leaves a gap: it can be swapped for a link
// to anywhere in between, and whatever is made "in" it is made in the link's target. Here each folder of
// the chain is opened relative to the one above it, never following a link (O_NOFOLLOW | O_DIRECTORY),
// checked through its own descriptor (fstat: a folder of this user), and only that descriptor is used
// from then on: the files of the folder are opened, made, renamed and removed relative to it (openat,
// renameat, unlinkat), never by a path. A swap after the check cannot redirect anything: what is made
// goes into the folder that was checked.
//
//   auto dir = PrivateFolder::open_tail(home_intake + "/weixin", 3);  // gateway/intake/weixin private
//   File log = dir.open_record("x.log", O_RDWR | O_APPEND | O_CREAT);
//   auto lock = co_await LockedFile::acquire_beneath(dir, "x.log.lock", {.wait_ms = 2000, .mode = 0600});
//
// A descriptor may be kept for later uses; `current` tells whether its path still leads to it, so a
// keeper walks again only when something changed.
//
// All operations block (worker threads) and raise RefusedEntry for what is not trusted, platform::OsError
// for other failures (a missing file, a failing disk).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace trelmont::fsx {

// A folder or file that is left alone because someone else could have written it, or because it is no
// folder or regular file (a link, a FIFO). Names it and says why.
// A refusal may name several entries at once (every folder of a way that others may write, so that one run
// names all that need fixing): one line each, this one first.
class RefusedEntry : public platform::Error {
 public:
  RefusedEntry(std::string path, std::string reason) : path_(std::move(path)), reason_(std::move(reason)) {}
  std::string text() const override {
    std::string out = path_ + " is left alone: " + reason_;
    for (const auto& line : more_) out += "\n" + line;
    return out;
  }
  // The lines of text(), one for each entry: a path holding a line feed keeps it inside its line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out{path_ + " is left alone: " + reason_};
    out.insert(out.end(), more_.begin(), more_.end());
    return out;
  }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  // Names one more entry refused with this one (its own line, and the lines it names itself).
  void add(const RefusedEntry& also) {
    more_.push_back(also.path_ + " is left alone: " + also.reason_);
    more_.insert(more_.end(), also.more_.begin(), also.more_.end());
  }

 private:
  std::string path_, reason_;
  std::vector<std::string> more_;
};

// Why someone besides this user (and root) may write what the open `fd` holds (`st` its status), as a
// refusal's reason; empty when nobody may: no other user may, its owning group only when that group holds
// this user alone (group_holds_only_me), and with an access ACL (whose mask the mode's group bits are) the
// owning group's own entry says what the group may, and no named user or named group entry may write
// through the mask (trelmont/fsx/acl.hpp). An ACL that cannot be read is a reason too. With `fixed`, the
// reason ends with what fixes it ("chmod go-w <fixed>", or "setfacl -x u:NAME <fixed>" removing just the
// named entries that may write, every one of them named). `fd`
// may be opened with O_PATH; -1 reads the mode alone (nothing was opened).
std::string others_may_write(int fd, const struct stat& st, const std::string& shown,
                             const std::string& fixed = {});
bool written_by_me_alone(int fd, const struct stat& st, const std::string& shown);
// Whether the group `gid` holds this user alone, as Debian's OpenSSH takes a user's own group: it is the
// user's primary group, no other account of the user database has it as its primary group, and its member
// list names nobody else. Looked up once per group and process.
bool group_holds_only_me(gid_t gid);
// The fix of a folder that others may write: "chmod go-w <path>", the path quoted for a shell when needed.
std::string chmod_fix(const std::string& path);
// `word` as one shell word: as it is when it needs no quotes, else in single quotes.
std::string shell_word(const std::string& word);

// What a folder of another mode than 0700 gets: set back to 0700 (the folder is this user's; what others
// may have put in it is checked file by file), or refused when a group or other users can write it.
// Keep: the mode is left as it is (for folders shared with other readers, such as a project's own).
enum class LooseFolder { SetBack, Refuse, Keep };

struct PrivateFolderOptions {
  bool create = true;  // missing folders are made (`mode`), the base's missing parents too (0755)
  LooseFolder loose = LooseFolder::SetBack;
  std::uint32_t mode = 0700;  // of a folder made; with another than 0700, `loose` should be Keep
  // What open_record asks of a file of the folder: a record of this user that no group or other user can
  // write, or (for a folder shared with others, such as a project's own) any regular file.
  bool own_records = true;
  // A folder of root's is opened as one of this user's (a folder of a system's store a link of the user's
  // leads to, its way checked already); with `loose` Keep, as nothing of it is changed. One the user may
  // pass but not list (0711, 0511) is opened as a way (O_PATH): what lies beneath it opens, names() and
  // entries() fail. open_own follows a link of the user's as the last name to such a folder too, when
  // nobody else may write it (the chain's rule of its folders); a folder of root's before the last name
  // stays refused.
  bool roots_folders = false;
};

class PrivateFolder {
 public:
  PrivateFolder() = default;  // none

  // Opens `base` (by its path, links followed: it is trusted as it is; made when missing with `create`)
  // and then each of `names` below it, one relative to the other, as a private folder: made (0700) when
  // missing, opened without following a link, refused when it is not a folder of this user, and of another
  // mode handled as `loose` says. Each name is one component (no '/', not "." or "..", no NUL).
  static PrivateFolder open(const std::string& base, const std::vector<std::string>& names,
                            PrivateFolderOptions options = {});
  // The folder `names` below `base` in a home, reached as its user set it up, where nobody but its user can
  // change what the chain leads to (as OpenSSH's StrictModes holds ~/.ssh). `base` (the home), every link
  // met while following a link of the chain, every folder that holds such a link and every folder above
  // where a link leads are the user's or root's, and no group or other user can write them unless they are
  // sticky (others may then add names, never rename or remove the user's); each entry of the chain found is
  // a folder of this user that no group or other user can write, sticky or not, or a link of theirs to such
  // a folder of theirs (a home folder kept in a dotfiles checkout). A group counts as the user when it holds
  // the user alone (group_holds_only_me). An entry another user made, a link in another user's folder or to
  // one, is refused as that user's folder; the folders others may write are all named in one refusal, each
  // with its mode and fix (RefusedEntry naming them). Since nobody else can rename, remove or replace any
  // entry on that way, what a later open by path reaches is what was checked. From the last entry found,
  // the rest is walked as open walks it (made with `options.mode` under `create`, each beneath the one
  // above it: an entry planted meanwhile is refused, never followed).
  static PrivateFolder open_own(const std::string& base, const std::vector<std::string>& names,
                                PrivateFolderOptions options = {});
  // The check of open_own alone, of the entries that exist, opening and making nothing: raises its
  // RefusedEntry for what open_own refuses (OsError when `base` cannot be resolved). A refusal of folders
  // others may write names, after them, each of `files` (paths below the last of `names`) that others may
  // write too, with its fix (untrusted_file_in), so that one run names every fix: each looked at without
  // being opened.
  static void check_own(const std::string& base, const std::vector<std::string>& names,
                        const std::vector<std::string>& files = {});
  // The same for `names` whose last one is a file: a link of the user's there is followed to the file it
  // names as the links on the way are (the link, the folders holding it and every folder above where it
  // leads the user's or root's and written by nobody else), a file a folder of the way holds. Gives the
  // real path of the file reached; raises RefusedEntry as check_own does, OsError (ENOENT) when an entry
  // of `names` is missing. The file itself is the caller's to check through what it opens.
  static std::string check_own_file(const std::string& base, const std::vector<std::string>& names);
  // The folder `dir` (absolute or relative, normalised) whose last `private_folders` components are the
  // private ones: open(the rest, those components).
  static PrivateFolder open_tail(const std::string& dir, std::size_t private_folders,
                                 PrivateFolderOptions options = {});
  // One more private folder, `name`, below this one.
  PrivateFolder child(const std::string& name, PrivateFolderOptions options = {}) const;

  explicit operator bool() const { return dir_ != nullptr; }
  // The descriptor (close-on-exec; never close it). Stays open while a copy of this object lives.
  int fd() const;
  // The path the folder was opened by, for messages.
  const std::string& path() const { return path_; }
  // The path of an entry, for messages.
  std::string full(const std::string& name) const { return path_ + "/" + name; }

  // Whether the folder's path still leads to this folder (the last component no link, the same device and
  // inode: the descriptor held open keeps its inode number from being given to another), and the folder is
  // still this user's, with mode 0700 unless it was opened with LooseFolder::Keep. False for none.
  bool current() const;

  // Opens the entry `name` as a record of this user: a regular file of this user that no group or other
  // user can write, opened without following a link and without blocking (a FIFO there opens at once and
  // is refused; the flag is dropped afterwards). `flags`: the access mode and O_APPEND, O_CREAT, O_EXCL,
  // O_TRUNC as for open (truncation happens only once the file was found regular); `mode` for a file made
  // (a new name is flushed into the folder when `sync_new` says so). `st`, when given, receives the file's
  // status. Raises RefusedEntry, or OsError ("open", ENOENT for a missing name without O_CREAT, EEXIST
  // with O_EXCL; EINVAL for O_EXCL without O_CREAT).
  File open_record(const std::string& name, int flags, std::uint32_t mode = 0600, bool sync_new = false,
                   struct stat* st = nullptr) const;
  // Renames an entry of this folder to another name in it (renameat).
  void rename(const std::string& from, const std::string& to) const;
  // Removes an entry of this folder (unlinkat); a missing one is no failure.
  void remove(const std::string& name) const;
  // Removes the entry `name` of this folder and, when it is a folder, everything in it, each entry reached
  // from the descriptor above it without following a link (fsx::remove_tree_at): nothing outside this
  // folder is touched, whatever is swapped meanwhile. Raises OsError (ENOENT for a missing name).
  void remove_tree(const std::string& name) const;
  // Moves the entry `name` of this folder to the same name in `to` (renameat2 with RENAME_NOREPLACE from
  // one checked descriptor to the other). Raises OsError("rename"), EEXIST when `to` holds the name.
  void move_to(const std::string& name, const PrivateFolder& to) const;
  // Whether the folder holds an entry `name` of any kind (a link is not followed).
  bool contains(const std::string& name) const;
  // Whether the entry `name` of this folder (a link not followed) is still the file open as `file`.
  bool holds(const std::string& name, const File& file) const;
  // The names in the folder, without "." and "..", in the order the folder gives them; at most `most`.
  std::vector<std::string> names(std::size_t most = 100000) const;
  // The folder's entries (their paths joined to `path()`), kinds read without following a link, in
  // DirectoryEntry order.
  std::vector<DirectoryEntry> entries() const;
  // Flushes the folder's entries to the device.
  void sync() const;

 private:
  PrivateFolder(std::shared_ptr<const File> dir, std::string path, struct stat st,
                PrivateFolderOptions options)
      : dir_(std::move(dir)),
        path_(std::move(path)),
        st_(st),
        own_records_(options.own_records),
        mode_kept_(options.loose == LooseFolder::Keep) {}
  static PrivateFolder walk(File at, std::string shown, const std::vector<std::string>& names,
                            PrivateFolderOptions options);

  std::shared_ptr<const File> dir_;
  std::string path_;
  struct stat st_{};  // the folder's status when it was checked
  bool own_records_ = true;
  bool mode_kept_ = false;  // opened with LooseFolder::Keep: its mode is no part of being current
};

// Why `st` is no private folder of this user (kind S_IFDIR) or record of this user (S_IFREG: one that
// written_by_me_alone, its ACL read through `fd` when one is given); empty when it is one. A folder's mode
// is not looked at here.
std::string untrusted_entry(const struct stat& st, mode_t kind, int fd = -1, const std::string& shown = {});

// Why the open `fd` (status `st`), the file `shown` of the folder `folder_fd` (shown as `folder_shown`), is
// no file of the user's own to believe: not a regular file, another user's (root's is taken as the user's
// own), or one a group or another user may write by its mode or its ACL, the reason ending with its fix
// (chmod_fix, setfacl_fix; a default ACL entry of the folder that would be copied into the file again named
// with its own). Empty when it is one.
std::string untrusted_file_in(int folder_fd, const std::string& folder_shown, int fd, const struct stat& st,
                              const std::string& shown);

}  // namespace trelmont::fsx
