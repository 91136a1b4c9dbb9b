// The way from the home to its product folder (`$HOME/.ostrane/products/tarnwick`) is trusted only when
// nobody but the user can change it, as OpenSSH holds ~/.ssh: a folder on it that a group or other users can
// write, or that another user owns, ends every command that reads the home with status 1 and one line
// naming the folder and its mode, before anything there is opened (watched with inotify) or written, and no
// model a providers file there names is reached. A sticky home (like /tmp) is no such folder; a user's own
// link into their own dotfiles keeps working, unless a folder on its way may be written by others. Run as
// the built program under a temporary HOME; the cases of another user's folder need root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cloned_project.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"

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
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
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
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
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
  RunOptions options() const {
    auto o = testsupport::home_options(home, project);
    o.timeout_ms = 20000;
    return o;
  }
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

TEST(HomeChain, AFolderOthersMayWriteOnTheWayToTheProductFolderEndsEveryRoadBeforeAnythingIsRead) {
  struct Case {
    std::size_t level;  // 0 the home, 1 .ostrane, 2 products, 3 tarnwick
    mode_t mode;
  };
  std::vector<Case> cases;
  for (std::size_t level = 0; level < 4; ++level)
    for (mode_t mode : {0777, 0775, 0757, 01777, 0770, 0702})
      if (!(level == 0 && (mode & S_ISVTX) != 0)) cases.push_back({level, mode});  // a sticky home passes
  Listener model;
  TempDir passing;  // the HOME of the roads that name the home with --home
  for (const Case& c : cases) {
    Home h(model.url());
    const std::string refused = h.levels[c.level];
    SCOPED_TRACE(refused + " " + octal(c.mode));
    ASSERT_EQ(::chmod(refused.c_str(), c.mode), 0);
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
      const std::string line =
          refused + " is left alone: group or other users can write it (mode " + octal(c.mode) + ")\n";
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
  {
    SCOPED_TRACE("the folders the program makes on the way, under a umask of 0, pass the next command");
    TempDir dir;
    const std::string home = dir.path() + "/home";
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    auto options = testsupport::home_options(home, dir.path());
    // The umask is inherited: the child makes its folders under the test's, set to 0 for its start.
    const mode_t mask = ::umask(0);
    auto r = testsupport::run_tarnwick({"onboard", "init"}, options);
    ::umask(mask);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& level : {"/.ostrane", "/.ostrane/products", "/.ostrane/products/tarnwick"}) {
      struct stat st{};
      ASSERT_EQ(::stat((home + level).c_str(), &st), 0) << level;
      EXPECT_EQ(st.st_mode & 022, 0U) << level << " " << octal(st.st_mode);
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
      EXPECT_NE(r.err.find(fs::canonical(h.dir.path()).string() + c.refused + h.home +
                           "/.ostrane) is left alone: group or other users can write it (mode " +
                           octal(c.dotfiles_mode) + ")\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_FALSE(model.connected());
  }
}

}  // namespace
