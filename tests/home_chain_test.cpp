// The way from the home to its product folder (`$HOME/.ostrane/products/tarnwick`) is trusted only when
// nobody but the user can change it, as OpenSSH holds ~/.ssh: a folder on it that a group or other users can
// write, or that another user owns, ends every command that reads the home with status 1 and one line
// naming the folder and its mode, before anything there is opened (watched with inotify) or written, and no
// model a providers file there names is reached. A sticky home (like /tmp) is no such folder; a user's own
// link into their own dotfiles keeps working, unless a folder on its way may be written by others or a link
// on its way sits where another user could re-point it; a folder the user's own group may write passes when
// that group holds the user alone. Run as the built program under a temporary HOME; the cases of another
// user (real accounts made for the test) need root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/accounts.hpp"
#include "support/child.hpp"
#include "support/cloned_project.hpp"
#include "support/fake_http.hpp"
#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/system_tools.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::TempDir;

constexpr uid_t kOther = 65534;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A group that holds more than this user: as root, a group of the system's with a member list of its own or
// one other accounts have as their primary group; else a supplementary group of the user's.
gid_t shared_group() {
  if (::geteuid() == 0) return 1;  // "daemon" (or whatever gid 1 is): not root's own group
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<std::size_t>(i)] != ::getegid()) return groups[static_cast<std::size_t>(i)];
  return ::getegid();
}

// A listening loopback socket that is never answered: a connection to it is a model asked.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Whether anyone connected since the last call.
  bool connected() const {
    const int c = testsupport::again_on_eintr([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What is opened, read, made or changed in the folders watched, as "folder/name" lines.
class Watch {
 public:
  explicit Watch(const std::vector<std::string>& folders) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& f : folders) {
      int wd = ::inotify_add_watch(
          fd_, f.c_str(),
          IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
      EXPECT_GE(wd, 0) << f;
      names_[wd] = f;
    }
  }
  ~Watch() { ::close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  std::string seen() const {
    std::string out;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = testsupport::again_on_eintr([&] { return ::read(fd_, buffer, sizeof buffer); });
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        out += names_.at(e->wd) + "/" + (e->len > 0 ? e->name : "") + " (mask " + std::to_string(e->mask) +
               ")\n";
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
  std::map<int, std::string> names_;
};

// A temporary home whose product folder holds a providers file naming `model_url` and a settings file, a
// project, and a prompt.
struct Home {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string product = home + "/.ostrane/products/tarnwick";
  // The chain's levels, from the home down.
  std::vector<std::string> levels = {home, home + "/.ostrane", home + "/.ostrane/products", product};

  explicit Home(const std::string& model_url) {
    fs::create_directories(product);
    fs::create_directories(project);
    for (const auto& level : levels) ::chmod(level.c_str(), 0700);
    testsupport::write_fake_providers(home, model_url);
    testsupport::write_file(product + "/tarnwick.json", R"({"gateway":{"port":1}})");
    testsupport::write_file(project + "/prompt.txt", "hello");
  }
  RunOptions options() const { return testsupport::home_options(home, project); }
};

// Every road that reads the home, as a user starts it. `{home}` stands for the home (a --home given while
// HOME names another, passing one).
const std::vector<std::vector<std::string>> kRoads = {
    {"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"},
    {"--model", "fake/m"},
    {"tui", "-m", "fake/m"},
    {"server"},
    {"gateway", "start", "--port", "0"},
    {"daemon"},
    {"onboard", "status"},
    {"onboard", "status", "--home", "{home}"},
    {"gateway", "health"},
    {"gateway", "health", "--home", "{home}"},
    {"conversations"},
    {"conversation", "show", "c1"},
    {"proposal", "status", "r1"},
};

// The road's words, with the home put in, and the options it runs with (HOME a passing home of its own when
// the road names the home with --home).
std::vector<std::string> road_words(const std::vector<std::string>& road, const std::string& home,
                                    bool& names_home) {
  names_home = false;
  std::vector<std::string> words;
  for (const auto& w : road) {
    if (w == "{home}") names_home = true;
    words.push_back(w == "{home}" ? home : w);
  }
  return words;
}

// Whether the table's case `c` walks its road `road`. In the plain build every pair does (a run takes a few
// milliseconds). The sanitizer build runs the program unoptimised with its runtime's set-up at every exec,
// some 50 times the plain build's time a run: the hundreds of runs of a whole table, on a loaded machine,
// reach the 300 s ctest gives one test. There a third of the pairs run, chosen so that every case and every
// road still does (the plain build walks them all).
bool walks(std::size_t c, std::size_t road) { return !testsupport::kAddressSanitizer || (c + road) % 3 == 0; }

TEST(HomeChain, AFolderOthersMayWriteOnTheWayToTheProductFolderEndsEveryRoadBeforeAnythingIsRead) {
  struct Case {
    std::size_t level;  // 0 the home, 1 .ostrane, 2 products, 3 tarnwick
    mode_t mode;
  };
  std::vector<Case> cases;
  for (std::size_t level = 0; level < 4; ++level)
    for (mode_t mode : {0777, 0775, 0757, 01777, 0770, 0702})
      // A sticky home passes; a folder only its group may write needs a group of other members to fail.
      if (!(level == 0 && (mode & S_ISVTX) != 0) &&
          ((mode & S_IWOTH) != 0 || shared_group() != ::getegid() || ::geteuid() == 0))
        cases.push_back({level, mode});
  Listener model;
  TempDir passing;  // the HOME of the roads that name the home with --home
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Home h(model.url());
    const std::string refused = h.levels[c.level];
    SCOPED_TRACE(refused + " " + octal(c.mode));
    ASSERT_EQ(::chmod(refused.c_str(), c.mode), 0);
    // A group of other members (the test's own group may hold the user alone, which passes).
    ASSERT_EQ(::chown(refused.c_str(), static_cast<uid_t>(-1), shared_group()), 0);
    const auto before = testsupport::tree(h.home);
    for (std::size_t n = 0; n < kRoads.size(); ++n) {
      if (!walks(i, n)) continue;
      const auto& road = kRoads[n];
      bool names_home = false;
      const auto words = road_words(road, h.home, names_home);
      SCOPED_TRACE(words.front() + (words.size() > 1 ? " " + words[1] : ""));
      auto options = h.options();
      if (names_home) options.env["HOME"] = passing.path();
      Watch watch(h.levels);
      auto r = testsupport::run_tarnwick(words, options);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::string line = refused + " is left alone: group or other users can write it (mode " +
                               octal(c.mode) + "); chmod go-w " + refused + " fixes it\n";
      EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
      EXPECT_NE(r.err.find(line), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("left alone"), std::string::npos) << r.out;
      EXPECT_EQ(watch.seen(), "") << "nothing on the way is opened, read or changed";
      EXPECT_FALSE(model.connected()) << "the providers file there was not used";
    }
    EXPECT_EQ(testsupport::tree(h.home), before);
  }
}

// The same of a folder on the way that another user owns (root gives it away).
TEST(HomeChain, AnotherUsersFolderOnTheWayEndsEveryRoadBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  Listener model;
  TempDir passing;
  for (std::size_t level = 0; level < 4; ++level) {
    Home h(model.url());
    ASSERT_EQ(::chown(h.levels[level].c_str(), kOther, kOther), 0);
    // A folder of theirs is named itself when it is the last one or the home, else by the entry in it
    // (theirs to swap).
    const std::string named = level == 0 || level == 3 ? h.levels[level] : h.levels[level + 1];
    SCOPED_TRACE(named);
    const auto before = testsupport::tree(h.home);
    for (const auto& road : kRoads) {
      bool names_home = false;
      const auto words = road_words(road, h.home, names_home);
      SCOPED_TRACE(words.front() + (words.size() > 1 ? " " + words[1] : ""));
      auto options = h.options();
      if (names_home) options.env["HOME"] = passing.path();
      Watch watch(h.levels);
      auto r = testsupport::run_tarnwick(words, options);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(named + " is left alone: it belongs to another user (uid 65534)\n"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(watch.seen(), "");
      EXPECT_FALSE(model.connected());
    }
    EXPECT_EQ(testsupport::tree(h.home), before);
  }
}

// What passes: a sticky home, folders of mode 0755 (as `mkdir -p` leaves them), and the user's own link into
// their dotfiles; folders the program makes on the way are never writable by others, whatever the umask. A
// link whose way passes a folder others may write, or that leads nowhere, is refused.
TEST(HomeChain, ASafeWayIsUsedAndALinksWayIsCheckedToo) {
  Listener model;
  const std::vector<std::string> conversations = {"conversations"};
  {
    SCOPED_TRACE("a sticky home, folders of mode 0755");
    Home h(model.url());
    ASSERT_EQ(::chmod(h.home.c_str(), 01777), 0);
    for (std::size_t level = 1; level < 4; ++level) ASSERT_EQ(::chmod(h.levels[level].c_str(), 0755), 0);
    auto r = testsupport::run_tarnwick(conversations, h.options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
  }
  for (const mode_t umask : {0, 002, 022}) {
    SCOPED_TRACE("the folders the program makes on the way are 0700 under a umask of " + octal(umask) +
                 " and pass the next command");
    TempDir dir;
    const std::string home = dir.path() + "/home";
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    auto options = testsupport::home_options(home, dir.path());
    // The umask is inherited: the child makes its folders under the test's, set for its start.
    const mode_t mask = ::umask(umask);
    auto r = testsupport::run_tarnwick({"onboard", "init"}, options);
    ::umask(mask);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& level : {"/.ostrane", "/.ostrane/products", "/.ostrane/products/tarnwick"}) {
      struct stat st{};
      ASSERT_EQ(::stat((home + level).c_str(), &st), 0) << level;
      EXPECT_EQ(st.st_mode & 07777, 0700U) << level << " " << octal(st.st_mode);
    }
    r = testsupport::run_tarnwick(conversations, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
  }
  struct LinkCase {
    std::string name;
    mode_t dotfiles_mode;  // of the folder the link's target sits in
    bool dangling;
    std::string refused;  // "" when the run passes; else the start of the line, below the test's folder
  };
  const std::vector<LinkCase> links = {
      {"my link into my dotfiles", 0755, false, ""},
      {"my link into dotfiles others may write", 0777, false, "/dotfiles (on the way to "},
      {"my link into dotfiles others may write, sticky", 01777, false, ""},
      {"my link that leads nowhere", 0755, true, ""},
  };
  for (const LinkCase& c : links) {
    SCOPED_TRACE(c.name);
    Home h(model.url());
    const std::string dotfiles = h.dir.path() + "/dotfiles";
    fs::create_directory(dotfiles);
    ASSERT_EQ(::chmod(dotfiles.c_str(), c.dotfiles_mode), 0);
    if (!c.dangling)
      fs::rename(h.home + "/.ostrane", dotfiles + "/ostrane");
    else
      fs::remove_all(h.home + "/.ostrane");
    fs::create_directory_symlink(dotfiles + "/ostrane", h.home + "/.ostrane");
    auto r = testsupport::run_tarnwick(conversations, h.options());
    if (c.dangling) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(
          r.err.find(h.home + "/.ostrane is left alone: the folder it leads to cannot be reached (No such "
                              "file or directory)\n"),
          std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(dotfiles + "/ostrane")) << "nothing is made where the link leads";
    } else if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::string folder = fs::canonical(h.dir.path()).string() + "/dotfiles";
      EXPECT_NE(r.err.find(folder + " (on the way to " + h.home +
                           "/.ostrane) is left alone: group or other users can write it (mode " +
                           octal(c.dotfiles_mode) + "); chmod go-w " + folder + " fixes it\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_FALSE(model.connected());
  }
}

// The account tools Accounts runs, found where the system keeps them (see support/system_tools.hpp).
const std::vector<std::string> kAccountTools = {"useradd", "userdel", "groupadd", "groupdel", "usermod"};

using testsupport::Accounts;
using testsupport::gid_of;
using testsupport::run_as;
using testsupport::run_tool;
using testsupport::uid_of;

// Gives everything below `path` (and it) to `uid`:`gid`, links themselves included.
void give_tree(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  for (const auto& e : fs::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

// A Debian-style user with a group of their own and folders its group may write (umask 002's `mkdir -p`):
// the way passes while that group holds the user alone, and is refused, every folder named with its fix in
// one run, once anyone else is in the group (as a primary group or by the member list) or the folders'
// group is another.
TEST(HomeChain, AFolderItsGroupMayWritePassesOnlyWhenTheGroupHoldsTheUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
  auto tools = kAccountTools;
  tools.push_back("setpriv");
  if (auto why = testsupport::missing_tools(tools); !why.empty()) GTEST_SKIP() << why;
  Listener model;
  enum class Other { None, PrimaryGroup, Member, AnotherGroup };
  const std::vector<std::pair<std::string, Other>> cases = {
      {"the user's own group, theirs alone", Other::None},
      {"another account has the group as its primary group", Other::PrimaryGroup},
      {"the group's member list names another account", Other::Member},
      {"the folders' group is another group the user is in", Other::AnotherGroup},
  };
  for (const auto& [name, other] : cases) {
    SCOPED_TRACE(name);
    Accounts accounts;
    const std::string me = accounts.user({}, true);
    gid_t group = gid_of(me);
    if (other == Other::PrimaryGroup) (void)accounts.user({"-g", me}, false);
    if (other == Other::Member) (void)accounts.user({"-G", me}, false);
    if (other == Other::AnotherGroup) {
      const std::string shared = accounts.group();
      ASSERT_EQ(run_tool({"usermod", "-aG", shared, me}).status, 0);
      group = gid_of(shared);
    }
    Home h(model.url());
    ASSERT_EQ(::chmod(h.dir.path().c_str(), 0755), 0);
    give_tree(h.home, uid_of(me), group);
    give_tree(h.project, uid_of(me), group);
    for (const auto& level : h.levels) ASSERT_EQ(::chmod(level.c_str(), 0775), 0);
    auto r = run_as(me, {"conversations"}, h.options());
    if (other == Other::None) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string lines;
    for (const auto& level : h.levels)
      lines += level + " is left alone: group or other users can write it (mode 0775); chmod go-w " + level +
               " fixes it\n";
    EXPECT_EQ(r.err, lines);
    EXPECT_FALSE(model.connected());
  }
}

// A link on the way is followed only where nobody else could re-point it: `.ostrane` leads through a second
// link, which is refused when it is another user's or sits in another user's folder or in one others may
// write; of the user's own, in a folder of theirs, it passes.
TEST(HomeChain, ALinkOnTheWayPassesOnlyWhereNobodyElseCanRepointIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Listener model;
  struct Case {
    std::string name;
    uid_t link_owner, folder_owner;
    mode_t folder_mode;
  };
  const std::vector<Case> cases = {
      {"another user's link in their folder", kOther, kOther, 0755},
      {"my link in another user's folder", 0, kOther, 0755},
      {"my link in my folder others may write", 0, 0, 0777},
      {"my link in my folder", 0, 0, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h(model.url());
    const std::string real = fs::canonical(h.dir.path()).string();
    const std::string hops = real + "/hops";
    fs::create_directory(real + "/dotfiles");
    fs::rename(h.home + "/.ostrane", real + "/dotfiles/ostrane");
    fs::create_directory(hops);
    fs::create_directory_symlink(real + "/dotfiles/ostrane", hops + "/hop");
    ASSERT_EQ(::lchown((hops + "/hop").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown(hops.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(hops.c_str(), c.folder_mode), 0);
    fs::create_directory_symlink(hops + "/hop", h.home + "/.ostrane");
    auto r = testsupport::run_tarnwick({"conversations"}, h.options());
    const std::string way = " (on the way to " + h.home + "/.ostrane) is left alone: ";
    if (c.link_owner != 0) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, hops + "/hop" + way + "it belongs to another user (uid 65534)\n");
    } else if (c.folder_owner != 0) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, hops + way + "it belongs to another user (uid 65534)\n");
    } else if (c.folder_mode == 0777) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err, hops + way + "group or other users can write it (mode 0777); chmod go-w " + hops +
                           " fixes it\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(model.connected());
  }
}

// `version` prints what the program holds and opens nothing of the home: a way the other commands refuse
// does not stop it.
TEST(HomeChain, TheVersionReadsNothingOfTheHome) {
  Listener model;
  Home h(model.url());
  ASSERT_EQ(::chmod(h.levels[1].c_str(), 0777), 0);
  for (const std::string word : {"version", "--version"}) {
    Watch watch(h.levels);
    auto r = testsupport::run_tarnwick({word}, h.options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(watch.seen(), "");
  }
}

// Runs setfacl with `args`; whether it succeeded.
void set_acl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_tool(argv);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Makes the folder `path` again as `mkdir -p` makes it (so what the folder above passes on by its default ACL
// is copied in), its entries moved into the new one.
void make_again(const std::string& path) {
  const std::string aside = path + ".aside";
  fs::rename(path, aside);
  auto r = testsupport::run({"mkdir", "-p", path});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& e : fs::directory_iterator(aside))
    fs::rename(e.path(), path + "/" + e.path().filename().string());
  fs::remove(aside);
}

// With an access ACL the mode's group bits are the ACL's mask, which bounds every named entry: a folder on
// the way whose ACL lets another user write it (a named user's entry, a named group's, or one a default ACL
// on the folder above copied into it when `mkdir -p` made it) ends every road before anything is read, the
// line naming the entry and its fix, as a folder others may write by its mode does. An entry the mask bounds
// below writing passes, as the owning group's entry does when the group holds the user alone.
TEST(HomeChain, AnAclEntryThatLetsAnotherUserWriteAFolderOnTheWayEndsEveryRoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
  auto tools = kAccountTools;
  tools.push_back("setfacl");
  if (auto why = testsupport::missing_tools(tools); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string other = accounts.user({}, true);
  const std::string group = accounts.group();
  ASSERT_EQ(run_tool({"usermod", "-aG", group, other}).status, 0);
  enum class Kind { NamedUser, NamedGroup, DefaultOnTheFolderAbove, MaskedOut };
  struct Case {
    std::string name;
    Kind kind;
    std::string entry;  // as the refusal names it; "" when the way passes
  };
  const std::vector<Case> kinds = {
      {"a named user's entry", Kind::NamedUser, "user:" + other + ":rwx"},
      {"a named group's entry", Kind::NamedGroup, "group:" + group + ":rwx"},
      {"a default ACL on the folder above, copied in by mkdir -p", Kind::DefaultOnTheFolderAbove,
       "user:" + other + ":rwx"},
      {"a named user's entry that the mask bounds below writing", Kind::MaskedOut, ""},
  };
  auto roads = kRoads;
  roads.push_back({"onboard", "init"});
  Listener model;
  TempDir passing;
  for (std::size_t level = 0; level < 4; ++level) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Case& c = kinds[k];
      Home h(model.url());
      const std::string folder = h.levels[level];
      SCOPED_TRACE(folder + ": " + c.name);
      switch (c.kind) {
        case Kind::NamedUser:
          set_acl({"-m", "u:" + other + ":rwx", folder});
          break;
        case Kind::NamedGroup:
          set_acl({"-m", "g:" + group + ":rwx", folder});
          break;
        case Kind::DefaultOnTheFolderAbove:
          set_acl({"-d", "-m", "u:" + other + ":rwx", fs::path(folder).parent_path().string()});
          make_again(folder);
          break;
        case Kind::MaskedOut:
          set_acl({"-m", "u:" + other + ":rwx,m::r-x", folder});
          break;
      }
      if (c.entry.empty()) {
        auto r = testsupport::run_tarnwick({"conversations"}, h.options());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
        continue;
      }
      const std::string line = folder + " is left alone: its ACL lets others write it (" + c.entry +
                               "); setfacl -x " + c.entry.substr(0, 1) +
                               c.entry.substr(c.entry.find(':'), c.entry.rfind(':') - c.entry.find(':')) +
                               " " + folder + " fixes it\n";
      const auto before = testsupport::tree(h.home);
      for (std::size_t n = 0; n < roads.size(); ++n) {
        if (!walks(level * kinds.size() + k, n)) continue;
        const auto& road = roads[n];
        bool names_home = false;
        const auto words = road_words(road, h.home, names_home);
        SCOPED_TRACE(words.front() + (words.size() > 1 ? " " + words[1] : ""));
        auto options = h.options();
        if (names_home) options.env["HOME"] = passing.path();
        Watch watch(h.levels);
        auto r = testsupport::run_tarnwick(words, options);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
        EXPECT_EQ(watch.seen(), "") << "nothing on the way is opened, read or changed";
        EXPECT_FALSE(model.connected()) << "the providers file there was not used";
      }
      EXPECT_EQ(testsupport::tree(h.home), before);
    }
  }
}

// Everything below `path` as "name kind mode" lines (links not followed).
std::set<std::string> entries_below(const std::string& path) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out.insert(e.path().string() +
               (e.is_symlink()     ? " link "
                : e.is_directory() ? " folder "
                                   : " file ") +
               octal(st.st_mode));
  }
  return out;
}

// A process of the other user (kOther) that makes `link` a link to `target`: at once, or (with `watched`)
// at the first open of the folder `watched`, which it watches with inotify. Returns once it is set.
pid_t plant_as_other(const std::string& target, const std::string& link, const std::string& watched) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    const int watch = watched.empty() ? -1 : ::inotify_init1(IN_CLOEXEC);
    if (!watched.empty() && ::inotify_add_watch(watch, watched.c_str(), IN_OPEN) < 0) ::_exit(3);
    if (watched.empty()) (void)::symlink(target.c_str(), link.c_str());
    (void)::write(ready[1], "r", 1);
    alignas(inotify_event) char event[sizeof(inotify_event) + 256];
    if (!watched.empty() && ::read(watch, event, sizeof event) > 0)
      (void)::symlink(target.c_str(), link.c_str());
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(testsupport::again_on_eintr([&] { return ::read(ready[0], &byte, 1); }), 1);
  ::close(ready[0]);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  testsupport::wait_child(pid);
}

// A tree of the other user's, writable by all, shaped as the chain below `.ostrane`.
std::string their_tree_in(const std::string& dir) {
  const std::string theirs = dir + "/theirs";
  fs::create_directories(theirs + "/products/tarnwick");
  give_tree(theirs, kOther, kOther);
  for (const auto& f : {theirs, theirs + "/products", theirs + "/products/tarnwick"})
    ::chmod(f.c_str(), 0777);
  return theirs;
}

// Another user whom an ACL entry on `products` lets write it swaps the product folder for a link to their
// own, whose providers file names their model, over and over while exec runs. The way is refused before
// anything below it is opened, so whatever the moment of each swap, no run asks their model or writes into
// their tree, and each ends with status 1 naming what it left alone.
TEST(HomeChain, AnotherUserWhomAnAclLetsWriteTheWayLosesEverySwapOfTheProductFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
  auto tools = kAccountTools;
  tools.push_back("setfacl");
  if (auto why = testsupport::missing_tools(tools); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string other = accounts.user({}, true);
  const uid_t their_uid = uid_of(other);
  const gid_t their_gid = gid_of(other);
  Listener mine;
  Listener theirs;
  Home h(mine.url());
  ASSERT_EQ(::chmod(h.dir.path().c_str(), 0755), 0);
  const std::string their_home = h.dir.path() + "/theirs";
  testsupport::write_fake_providers(their_home, theirs.url());
  testsupport::write_file(their_home + "/.ostrane/products/tarnwick/tarnwick.json", "{}");
  give_tree(their_home, their_uid, their_gid);
  for (const auto& f : {their_home, their_home + "/.ostrane", their_home + "/.ostrane/products",
                        their_home + "/.ostrane/products/tarnwick"})
    ASSERT_EQ(::chmod(f.c_str(), 0777), 0);
  const auto their_tree = entries_below(their_home);
  const std::string products = h.levels[2];
  // As `mkdir -p` leaves them: the other user reaches `products`, which the ACL lets them write.
  for (std::size_t level = 0; level < 2; ++level) ASSERT_EQ(::chmod(h.levels[level].c_str(), 0755), 0);
  set_acl({"-m", "u:" + other + ":rwx", products});

  const pid_t swapper = ::fork();
  if (swapper == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgid(their_gid) != 0 || ::setuid(their_uid) != 0) ::_exit(2);
    const std::string product = products + "/tarnwick";
    const std::string aside = products + "/aside";
    const std::string target = their_home + "/.ostrane/products/tarnwick";
    for (;;) {
      if (::rename(product.c_str(), aside.c_str()) != 0) ::_exit(3);
      (void)::symlink(target.c_str(), product.c_str());
      (void)::unlink(product.c_str());
      if (::rename(aside.c_str(), product.c_str()) != 0) ::_exit(4);
    }
  }
  struct Stopped {
    pid_t pid;
    ~Stopped() { stop(pid); }
  } stopped{swapper};
  // Each run is one race of the program's walk against the swapper, whose moment differs run by run. In the
  // plain build a run takes a few milliseconds and 500 of them about 3 s. Under the address sanitizer every
  // start of the program costs many times that (its runtime sets up its shadow memory and allocator at each
  // exec), and on a loaded machine 500 of them took past the 300 s ctest gives a test: it makes 100 runs,
  // each the same race, so no round count is tied to a bound on the whole. Every run keeps its own bound
  // (testsupport::run's, which only a hung run reaches).
  constexpr int kRuns = testsupport::kAddressSanitizer ? 100 : 500;
  int refused = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto r = testsupport::run_tarnwick({"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"}, h.options());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (r.err.find(products + " is left alone: its ACL lets others write it (user:" + other + ":rwx)") !=
        std::string::npos)
      ++refused;
    else
      EXPECT_NE(r.err.find(" is left alone: "), std::string::npos) << r.out << r.err;
    ASSERT_FALSE(theirs.connected()) << "run " << run << " asked their model\n" << r.out << r.err;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(swapper, &status, WNOHANG), 0) << "the swapper ended early, status " << status;
  EXPECT_EQ(entries_below(their_home), their_tree);
  EXPECT_FALSE(mine.connected());
  std::printf("runs refused by the ACL on %s: %d of %d\n", products.c_str(), refused, kRuns);
}

// Another user who plants a link to their own tree as `.ostrane` in a sticky home the moment a command opens
// its project's folder: `gateway start` and `proposal import` make the home's folders, and the files in them,
// beneath the folders they opened, never following a link. So whatever the race's outcome nothing lands in
// the other user's tree, and a run that made its folders made them the user's own: no link, 0700, and the
// gateway's token 0600.
TEST(HomeChain, InAStickyHomeTheGatewaysAndTheProposalsFoldersAreNeverMadeThroughAPlantedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = their_tree_in(dir.path());
  const auto their_tree = entries_below(theirs);
  const std::string project = dir.path() + "/project";
  fs::create_directories(project + "/.ostrane/products/tarnwick");
  testsupport::write_file(project + "/p.json", "{}");
  struct Road {
    std::string name;
    std::vector<std::string> words;
    bool serves;  // runs until stopped: stopped once it started or ended
  };
  const std::vector<Road> roads = {
      {"gateway start", {"gateway", "start", "--port", "0"}, true},
      {"proposal import", {"proposal", "import", "p.json"}, false},
  };
  constexpr int kRuns = 25;
  for (const Road& road : roads) {
    int made = 0;
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(road.name + ", run " + std::to_string(run));
      const std::string home = dir.path() + "/home-" + road.words.front() + std::to_string(run);
      fs::create_directory(home);
      ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
      const pid_t other = plant_as_other(theirs, home + "/.ostrane", project);
      const auto options = testsupport::home_options(home, project);
      std::string output;
      if (road.serves) {
        std::vector<std::string> argv = {testsupport::tarnwick_bin()};
        argv.insert(argv.end(), road.words.begin(), road.words.end());
        testsupport::Child child(argv, options.env, project, dir.path() + "/out");
        EXPECT_TRUE(testsupport::wait_until([&] {
          return child.output().find("Gateway started on port") != std::string::npos || child.wait(0);
        }));
        child.stop();
        output = child.output();
      } else {
        auto r = testsupport::run_tarnwick(road.words, options);
        output = r.out + r.err;
      }
      stop(other);
      ASSERT_EQ(entries_below(theirs), their_tree) << output;
      struct stat st{};
      if (::lstat((home + "/.ostrane").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        EXPECT_NE(output.find(home + "/.ostrane is left alone: "), std::string::npos) << output;
        continue;
      }
      ++made;
      for (const auto& e : fs::recursive_directory_iterator(home + "/.ostrane")) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << e.path();
        EXPECT_EQ(st.st_uid, 0U) << e.path();
        if (S_ISDIR(st.st_mode)) EXPECT_EQ(st.st_mode & 07777, 0700U) << e.path() << " " << octal(st.st_mode);
      }
      if (road.serves) {
        ASSERT_EQ(::lstat((home + "/.ostrane/products/tarnwick/gateway/token").c_str(), &st), 0) << output;
        EXPECT_EQ(st.st_mode & 07777, 0600U);
      }
    }
    std::printf("%s: runs that made the user's folders before the link was planted: %d of %d\n",
                road.name.c_str(), made, kRuns);
  }
}

// Another user who plants a link to their own tree as `.ostrane` in a sticky, world-writable home (as a
// service account's HOME=/tmp/x): `onboard init` makes the chain beneath the folders it opened, never
// following a link, so whatever the race's outcome nothing of the user's lands in the other user's tree.
// Planted before, the link is refused. Planted the moment the command opens its project's folder (after
// the home's check, before the settings are written: the other user watches that folder with inotify), each
// run either makes the user's own folders (0700) or refuses the link.
TEST(HomeChain, InAStickyHomeAnotherUsersPlantedLinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = their_tree_in(dir.path());
  const auto their_tree = entries_below(theirs);
  // A project whose own product folder the command reads (its settings), opening the project's folder.
  const std::string project = dir.path() + "/project";
  fs::create_directories(project + "/.ostrane/products/tarnwick");

  auto start_other = [&](const std::string& home, bool on_open) {
    return plant_as_other(theirs, home + "/.ostrane", on_open ? project : "");
  };

  {
    SCOPED_TRACE("planted before");
    const std::string home = dir.path() + "/home";
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
    stop(start_other(home, false));
    auto r = testsupport::run_tarnwick({"onboard", "init"}, testsupport::home_options(home, project));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(home + "/.ostrane is left alone: it belongs to another user (uid 65534)\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(entries_below(theirs), their_tree);
  }
  int made = 0;
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("planted while the command runs, run " + std::to_string(run));
    const std::string home = dir.path() + "/home" + std::to_string(run);
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
    const pid_t other = start_other(home, true);
    auto r = testsupport::run_tarnwick({"onboard", "init"}, testsupport::home_options(home, project));
    stop(other);
    ASSERT_EQ(entries_below(theirs), their_tree) << r.out << r.err;
    if (r.status != 0) {
      EXPECT_NE(r.err.find(home + "/.ostrane is left alone: "), std::string::npos) << r.out << r.err;
      continue;
    }
    ++made;
    for (const auto& level : {"/.ostrane", "/.ostrane/products", "/.ostrane/products/tarnwick"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((home + level).c_str(), &st), 0) << level;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
      EXPECT_EQ(st.st_uid, 0U) << level;
      EXPECT_EQ(st.st_mode & 07777, 0700U) << level;
    }
    EXPECT_TRUE(fs::is_regular_file(home + "/.ostrane/products/tarnwick/tarnwick.json"));
  }
  std::printf("runs that made the user's folders before the link was planted: %d of %d\n", made, kRuns);
}

// The line chat in such a home: a link the other user plants the moment the chat opens its project's folder
// (to read its settings) races the chat's own making of `.ostrane`. Whatever the race's outcome nothing of
// theirs is changed or written: the chat either refuses the link before anything is made there (the
// conversation store's folder and the history's are both made beneath the folders opened) and ends with 1,
// or it made the user's own folders first (the link then lands nowhere) and reaches its prompt, which Ctrl-D
// ends with 0. Each outcome is taken as it comes, several runs over.
TEST(HomeChain, InAStickyHomeTheLineChatsHistoryFolderIsNeverMadeThroughAPlantedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
  Listener model;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = their_tree_in(dir.path());
  const auto their_tree = entries_below(theirs);
  const std::string project = dir.path() + "/project";
  fs::create_directories(project + "/.ostrane/products/tarnwick");
  testsupport::write_file(project + "/.ostrane/products/tarnwick/tarnwick.json",
                          testsupport::models_config_json("F", model.url()));
  int refused = 0;
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string home = dir.path() + "/home" + std::to_string(run);
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
    const pid_t other = plant_as_other(theirs, home + "/.ostrane", project);
    testsupport::TmuxSession tmux("cd " + project + " && env -u CI " + testsupport::tarnwick_bin() +
                                      " -m F/m; echo exited $?; sleep 600",
                                  home, 160, 30);
    // The prompt, or the chat's end: whichever the race gave.
    ASSERT_TRUE(testsupport::wait_until([&] {
      const std::string screen = tmux.capture();
      return screen.find("exited ") != std::string::npos || screen.find("$") != std::string::npos;
    })) << tmux.capture();
    if (tmux.capture().find("exited ") == std::string::npos) {
      tmux.keys({"C-d"});
      EXPECT_TRUE(tmux.wait_for("exited 0")) << tmux.capture();
      stop(other);
      for (const auto& level : {"/.ostrane", "/.ostrane/products", "/.ostrane/products/tarnwick"}) {
        struct stat st{};
        ASSERT_EQ(::lstat((home + level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        EXPECT_EQ(st.st_uid, 0U) << level;
        EXPECT_EQ(st.st_mode & 07777, 0700U) << level;
      }
    } else {
      ++refused;
      EXPECT_TRUE(tmux.wait_for("exited 1")) << tmux.capture();
      stop(other);
      EXPECT_NE(tmux.capture().find(home + "/.ostrane is left alone: "), std::string::npos) << tmux.capture();
    }
    ASSERT_EQ(entries_below(theirs), their_tree) << tmux.capture();
  }
  std::printf("runs in which the chat refused the planted link: %d of %d\n", refused, kRuns);
}

}  // namespace
