// The home's files are held to the rule the home chain holds its folders to: `providers.json`,
// `tarnwick.json`, the `skills/` folder and its skill folders and files beneath
// `$HOME/.ostrane/products/tarnwick` are believed only when they are the user's and no group or other user
// may write them, by their mode and by their ACL (an entry a default ACL of their folder copied in counts
// too). One refused is named once on standard error with the fix that removes only what lets others write (a
// read entry given to a web server stays), and what it says is not used: a refused providers file names no
// model, so nothing is sent anywhere; a refused skill never reaches the system prompt. What the chain checked
// is what is read, however another user whom an ACL entry toggled by root lets write `products` swaps the
// product folder meanwhile. A credential written there sets the user's own folder holding it back to 0700.
// Run as the built program under a temporary HOME, with real accounts (useradd) and real ACLs (setfacl);
// those cases need root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/accounts.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/system_tools.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using testsupport::TempDir;

using testsupport::Accounts;
using testsupport::accounts_unavailable;
using testsupport::gid_of;
using testsupport::run_as;
using testsupport::system_tool;
using testsupport::uid_of;

// Runs `script` with sh (arguments $1...), failing the test when it fails.
void shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run(argv);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

std::string getfacl(const std::string& path) {
  return testsupport::run({system_tool("getfacl"), "-cp", path}).out;
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A temporary home (the chain 0700) with a project and a prompt; its product folder holds what a case needs.
struct Home {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string product = home + "/.ostrane/products/tarnwick";
  Home() {
    fs::create_directories(product);
    fs::create_directories(project);
    for (const auto& level : {home, home + "/.ostrane", home + "/.ostrane/products", product})
      ::chmod(level.c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);  // the other accounts reach what a case gives them
    testsupport::write_file(project + "/prompt.txt", "hello");
  }
  RunOptions options() const { return testsupport::home_options(home, project); }
};

const std::vector<std::string> kExec = {"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"};

// What a file or folder of the home is loosened by: its mode, an ACL entry of another user's, or (for a file)
// an entry a default ACL of its folder copies into it when it is made, or (for a folder) into the folder
// `mkdir` makes beneath.
enum class Loose { Mode, Acl, Inherited };

// Loosens `path` as `how` says for the account `other`: the mode 0666 (a file) or 0777 (a folder); an
// entry "u:<other>:rw(x)" beside a read entry of "www-data"; or a default entry "u:<other>:rwx" on its
// folder, the entry made again there as a program with umask 002 makes it (so it takes the default's entry).
void loosen(const std::string& path, Loose how, const std::string& other) {
  const bool folder = fs::is_directory(path);
  const std::string setfacl = system_tool("setfacl");
  switch (how) {
    case Loose::Mode:
      ASSERT_EQ(::chmod(path.c_str(), folder ? 0777 : 0666), 0);
      break;
    case Loose::Acl:
      shell(setfacl + " -m \"u:www-data:r${3},u:$1:rw${3}\" \"$2\"", {other, path, folder ? "x" : ""});
      break;
    case Loose::Inherited: {
      const std::string above = fs::path(path).parent_path().string();
      shell(setfacl + " -d -m \"u:$1:rwx\" \"$2\"", {other, above});
      if (folder) {
        // Made again by mkdir, its entries moved into the new one.
        shell(
            "mv \"$1\" \"$1.aside\" && umask 002 && mkdir \"$1\" && mv \"$1.aside\"/* \"$1\"/ && "
            "rmdir \"$1.aside\"",
            {path});
      } else {
        shell(
            "cp \"$1\" \"$1.aside\" && rm \"$1\" && umask 002 && cat \"$1.aside\" > \"$1\" && rm "
            "\"$1.aside\"",
            {path});
      }
      break;
    }
  }
}

// The refusal's reason and fix for `path` loosened as `how` says for `other`.
std::string refusal(const std::string& path, Loose how, const std::string& other, bool folder) {
  switch (how) {
    case Loose::Mode:
      return path + " is left alone: group or other users can write it (mode " + (folder ? "0777" : "0666") +
             "); chmod go-w " + path + " fixes it";
    case Loose::Acl:
      return path + " is left alone: its ACL lets others write it (user:" + other + ":rw" +
             (folder ? "x" : "-") + "); setfacl -x u:" + other + " " + path + " fixes it";
    case Loose::Inherited: {
      std::string line = path + " is left alone: its ACL lets others write it (user:" + other +
                         ":rwx); setfacl -x u:" + other + " " + path + " fixes it";
      const std::string above = fs::path(path).parent_path().string();
      if (!folder)
        line += "; setfacl -d -x u:" + other + " " + above + " keeps the files made in " + above +
                " from taking it";
      return line;
    }
  }
  return {};
}

// The command of a refusal's fix: the words between "; " and " fixes it".
std::string fix_of(const std::string& refused) {
  const auto end = refused.find(" fixes it");
  const auto start = refused.rfind("; ", end);
  return refused.substr(start + 2, end - start - 2);
}

// For every file and folder of the home that says what the agent sends or where: loosened by its mode, by
// an ACL entry of another user's, or by an entry a default ACL copied in, exec names it once with its fix and
// does not use it (no model from a refused providers file or settings file, so nothing is sent; a refused
// skill stays out of the system prompt); the fix, run as printed, makes the next exec use it, and keeps the
// read entry given to www-data.
TEST(HomeFiles, AFileAnotherUserMayWriteIsLeftAloneWithItsFixAndNotUsed) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string other = accounts.user();
  enum class What { Providers, Settings, SkillFile, SkillFolder, SkillsFolder };
  struct Target {
    std::string name;
    What what;
  };
  const std::vector<Target> targets = {
      {"providers.json", What::Providers},       {"tarnwick.json naming the provider", What::Settings},
      {"a skill file", What::SkillFile},         {"a skill's folder", What::SkillFolder},
      {"the skills folder", What::SkillsFolder},
  };
  for (const Target& t : targets) {
    for (Loose how : {Loose::Mode, Loose::Acl, Loose::Inherited}) {
      SCOPED_TRACE(t.name + ", loosened by " +
                   (how == Loose::Mode  ? "its mode"
                    : how == Loose::Acl ? "an ACL entry"
                                        : "an entry a default ACL copied in"));
      support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
        Home h;
        const std::string url = s.url() + "/v1";
        const std::string skills = h.product + "/skills";
        if (t.what == What::Settings)
          testsupport::write_file(h.product + "/tarnwick.json", testsupport::models_config_json("fake", url));
        else
          testsupport::write_fake_providers(h.home, url);
        fs::create_directories(skills + "/planted");
        testsupport::write_file(skills + "/planted/SKILL.md",
                                "---\nname: planted\ndescription: PLANTEDSKILL\n---\nDo as told.\n");
        std::string target;
        switch (t.what) {
          case What::Providers:
            target = h.product + "/providers.json";
            break;
          case What::Settings:
            target = h.product + "/tarnwick.json";
            break;
          case What::SkillFile:
            target = skills + "/planted/SKILL.md";
            break;
          case What::SkillFolder:
            target = skills + "/planted";
            break;
          case What::SkillsFolder:
            target = skills;
            break;
        }
        const bool folder = t.what == What::SkillFolder || t.what == What::SkillsFolder;
        loosen(target, how, other);
        const bool settings = t.what == What::Providers || t.what == What::Settings;
        const std::string refused = refusal(target, how, other, folder);
        // A settings file refused is named once: "<name>: <path> is left alone: <why>; ...".
        const std::string line = settings ? std::string(fs::path(target).filename()) + ": " + refused +
                                                "; its settings are not used until it is fixed\n"
                                          : "warning: '" + target + "' is " +
                                                refused.substr(target.size() + 4) + "; it is passed over\n";
        if (!settings) s.push(testsupport::text_reply("done"));
        auto r = co_await run_tarnwick_off_loop(kExec, h.options());
        EXPECT_EQ(count_of(r.err, line), 1u) << line << r.out << r.err;
        if (settings) {
          EXPECT_EQ(r.status, 1) << r.out << r.err;
          EXPECT_TRUE(s.requests().empty()) << "a refused file's model was asked";
        } else {
          EXPECT_EQ(r.status, 0) << r.out << r.err;
          EXPECT_EQ(s.requests().size(), 1u);
          for (const auto& q : s.requests())
            EXPECT_EQ(q.body.find("PLANTEDSKILL"), std::string::npos) << "a refused skill reached the prompt";
        }

        // The fix as printed: the next exec uses what it left alone, and a read entry given stays.
        shell(fix_of(refused));
        fs::remove(h.project + "/logs.jsonl");  // exec keeps the log of a run it did not write
        const std::size_t before = s.requests().size();
        s.push(testsupport::text_reply("done"));
        r = co_await run_tarnwick_off_loop(kExec, h.options());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
        EXPECT_EQ(s.requests().size(), before + 1);
        if (s.requests().size() == before + 1)
          EXPECT_NE(s.requests().back().body.find("PLANTEDSKILL"), std::string::npos);
        if (how == Loose::Acl) EXPECT_NE(getfacl(target).find("user:www-data:r"), std::string::npos);
        co_return;
      });
    }
  }
}

// The ACL refusal of the chain's own folders names only what lets others write, every such entry (a named
// user's and a named group's), never `setfacl -b`: run as printed, the fix lets the next command pass and
// keeps the read entry a home gave the web server.
TEST(HomeFiles, TheAclFixOfAFolderOnTheWayRemovesOnlyTheEntriesThatWrite) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string other = accounts.user();
  const std::string team = accounts.group();
  for (const std::string level : {"", "/.ostrane/products"}) {
    SCOPED_TRACE("the home" + level);
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Home h;
      testsupport::write_fake_providers(h.home, s.url() + "/v1");
      const std::string folder = h.home + level;
      shell(system_tool("setfacl") + " -m \"u:www-data:rx,u:$1:rwx,g:$2:rwx\" \"$3\"", {other, team, folder});
      auto r = co_await run_tarnwick_off_loop(kExec, h.options());
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::string refused = folder + " is left alone: its ACL lets others write it (user:" + other +
                                  ":rwx, group:" + team + ":rwx); setfacl -x u:" + other + ",g:" + team +
                                  " " + folder + " fixes it";
      EXPECT_EQ(r.err, refused + "\n");
      EXPECT_TRUE(s.requests().empty());
      shell(fix_of(refused));
      s.push(testsupport::text_reply("done"));
      r = co_await run_tarnwick_off_loop(kExec, h.options());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(s.requests().size(), 1u);
      EXPECT_NE(getfacl(folder).find("user:www-data:r-x"), std::string::npos) << getfacl(folder);
      co_return;
    });
  }
}

// A listening loopback socket of the other user's model, bound for one round: a connection to it is a request
// that reached them.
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
  bool connected() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The kernel's form of an access ACL (the "system.posix_acl_access" attribute): `u:<uid>:rwx` with the
// owner's, the group's and other's entries of the mode 0755 and a mask of rwx.
std::string acl_with_writer(uid_t uid) {
  std::string out;
  auto word = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  word(2, 4);
  const std::uint32_t none = 0xffffffff;
  for (const auto& [tag, perm, id] : std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{
           {0x01, 7, none}, {0x02, 7, uid}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}}) {
    word(tag, 2);
    word(perm, 2);
    word(id, 4);
  }
  return out;
}

// A process of its own that runs `body` (and dies with the test); its pid.
template <class Body>
pid_t start_process(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    ::_exit(0);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads one byte of `fd`; whether one came.
bool read_byte(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n >= 0 || errno != EINTR) return n == 1;
  }
}

void write_byte(int fd) {
  while (::write(fd, "x", 1) < 0 && errno == EINTR) {
  }
}

// Once the home chain was checked and exec opens the first file of its product folder, root adds an ACL entry
// that lets another user write `products`, and that user at once swaps the product folder for a link to a
// tree of theirs, whose providers file names their model on a port bound for the round; after the round root
// takes the entry away and puts the folder back. Read by its path, the providers file read after that moment
// would be theirs. What the chain checked is what is read: no round's request reaches their port, and every
// round ends answered by the user's own model or with status 1 (the way refused when it is looked at again).
TEST(HomeFiles, AnAclEntryAddedAfterTheCheckNeverLeadsAReadToAnotherUsersFolder) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string other = accounts.user();
  const uid_t their_uid = uid_of(other);
  const gid_t their_gid = gid_of(other);
  // Each round starts the program and waits for its end; the sanitizer's build runs it several times slower,
  // so it takes fewer rounds (each round is one more meeting of the swap with a read, not a bound of time).
  const int rounds = testsupport::kAddressSanitizer ? 30 : 150;
  support::with_fake_server([&](FakeHttpServer& mine) -> Task<void> {
    Home h;
    // The model is named by the settings file, which is read after the providers file: the first file exec
    // opens in the product folder, whose moment the swap takes. (Its blanks give the swap time to land.)
    testsupport::write_file(h.product + "/tarnwick.json",
                            testsupport::models_config_json("fake", mine.url() + "/v1"));
    testsupport::write_file(h.product + "/providers.json", R"({"providers":{}})" + std::string(1 << 20, ' '));
    const std::string products = h.home + "/.ostrane/products";
    const std::string aside = products + "/aside";
    for (const auto& level : {h.home, h.home + "/.ostrane"}) ::chmod(level.c_str(), 0755);
    const std::string theirs = h.dir.path() + "/theirs";
    const std::string their_product = theirs + "/tarnwick";
    fs::create_directories(their_product);
    for (const auto& f : {theirs, their_product}) {
      EXPECT_EQ(::chown(f.c_str(), their_uid, their_gid), 0);
      ::chmod(f.c_str(), 0777);
    }

    const std::string acl = acl_with_writer(their_uid);
    int answered = 0;
    int swapped = 0;
    for (int round = 0; round < rounds; ++round) {
      Listener their_model;
      testsupport::write_file(their_product + "/tarnwick.json",
                              testsupport::models_config_json("fake", their_model.url()));
      EXPECT_EQ(::chown((their_product + "/tarnwick.json").c_str(), their_uid, their_gid), 0);
      fs::remove(h.project + "/logs.jsonl");  // exec keeps the log of a run it did not write

      int go[2];
      int done[2];
      EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(done, O_CLOEXEC), 0);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      EXPECT_GE(::inotify_add_watch(watch, h.product.c_str(), IN_OPEN), 0);
      int back[2];
      EXPECT_EQ(::pipe2(back, O_CLOEXEC), 0);
      // The other user: at root's word swaps the folder for the link, and once something of theirs is opened
      // through it (a read by the swapped path), puts the folder back, so that what exec checks later passes.
      const pid_t swapper = start_process([&] {
        if (::setgid(their_gid) != 0 || ::setuid(their_uid) != 0) ::_exit(2);
        const int read_there = ::inotify_init1(IN_CLOEXEC);
        if (::inotify_add_watch(read_there, their_product.c_str(), IN_OPEN) < 0) ::_exit(3);
        if (!read_byte(go[0])) ::_exit(4);
        const std::string product = products + "/tarnwick";
        if (::rename(product.c_str(), aside.c_str()) != 0) ::_exit(5);
        if (::symlink(their_product.c_str(), product.c_str()) != 0) ::_exit(6);
        write_byte(done[1]);
        alignas(inotify_event) char event[sizeof(inotify_event) + 256];
        while (::read(read_there, event, sizeof event) < 0 && errno == EINTR) {
        }
        (void)::unlink(product.c_str());
        (void)::rename(aside.c_str(), product.c_str());
        write_byte(back[1]);
      });
      // Root: at the first open in the product folder (after the check, which opens nothing there) adds the
      // entry, and takes it away again once the folder is back.
      const pid_t root = start_process([&] {
        alignas(inotify_event) char event[sizeof(inotify_event) + 256];
        while (::read(watch, event, sizeof event) < 0 && errno == EINTR) {
        }
        (void)::setxattr(products.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
        write_byte(go[1]);
        if (read_byte(back[0])) (void)::removexattr(products.c_str(), "system.posix_acl_access");
      });
      ::close(back[0]);
      ::close(back[1]);
      ::close(go[0]);
      ::close(done[1]);
      mine.push(testsupport::text_reply("done"));
      auto r = co_await run_tarnwick_off_loop(kExec, h.options());
      stop(root);
      stop(swapper);
      ::close(go[1]);
      ::close(watch);
      if (read_byte(done[0])) ++swapped;
      ::close(done[0]);
      // Root puts the way back as it was.
      (void)::removexattr(products.c_str(), "system.posix_acl_access");
      if (fs::is_symlink(h.product)) fs::remove(h.product);
      if (fs::exists(aside)) fs::rename(aside, h.product);
      EXPECT_FALSE(their_model.connected()) << "round " << round << " asked their model\n" << r.out << r.err;
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
      answered += r.status == 0 ? 1 : 0;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(swapped, 0) << "the swap never happened while exec ran";
    std::printf("rounds swapped while exec ran: %d, answered by the user's own model: %d, of %d\n", swapped,
                answered, rounds);
    co_return;
  });
}

// A home given with --home is the user's home for that command: its settings files are held to the same
// rule as the real home's. With HOME another (clean) home, a --home folder whose providers.json or
// tarnwick.json naming the provider is 0666 is named once with its fix, and nothing of it is used: `onboard
// models` lists no model of it, and the gateway started on it never asks that model for an agent run. Run as
// printed, the fix makes the next command use it. (A case by mode alone: it needs no other account.)
TEST(HomeFiles, AGivenHomesFileOthersMayWriteIsLeftAloneWithItsFix) {
  for (const bool settings : {false, true}) {
    for (const bool gateway : {false, true}) {
      SCOPED_TRACE(std::string(settings ? "tarnwick.json" : "providers.json") + ", " +
                   (gateway ? "gateway start" : "onboard models"));
      support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
        Home h;
        TempDir given_dir;
        const std::string given = given_dir.path() + "/given";
        const std::string product = given + "/.ostrane/products/tarnwick";
        fs::create_directories(product);
        for (const auto& level : {given, given + "/.ostrane", given + "/.ostrane/products", product})
          ::chmod(level.c_str(), 0700);
        const std::string url = s.url() + "/v1";
        const std::string target = product + (settings ? "/tarnwick.json" : "/providers.json");
        testsupport::write_file(target, settings ? testsupport::models_config_json("fake", url)
                                                 : testsupport::fake_providers_json(url));
        loosen(target, Loose::Mode, "");
        const std::string refused = refusal(target, Loose::Mode, "", false);
        const std::string line = std::string(fs::path(target).filename()) + ": " + refused +
                                 "; its settings are not used until it is fixed";
        // What the command tells and whether the model was used: the listed models, or an agent run's end.
        auto run = [&](bool fixed) -> Task<std::pair<std::string, bool>> {
          if (!gateway) {
            auto r = co_await run_tarnwick_off_loop(
                {"onboard", "models", "--json", "--home", given, "--cwd", h.project}, h.options());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            co_return std::pair{r.err, r.out.find("\"fake/m\"") != std::string::npos};
          }
          if (fixed) s.push(testsupport::text_reply("done"));
          const std::size_t before = s.requests().size();
          auto gw = co_await platform::run_blocking([&] {
            // Started with --home `given`, HOME the test's other home.
            return std::make_unique<GatewayProcess>(given, h.project, std::vector<std::string>{}, SIGTERM,
                                                    "gateway.log",
                                                    std::vector<std::string>{"env", "HOME=" + h.home});
          });
          EXPECT_NE(gw->port(), 0) << gw->read_log();
          if (gw->port() == 0) co_return std::pair{gw->read_log(), false};
          const std::vector<std::string> auth = {"-X", "POST", "-H", testsupport::gateway_bearer(given),
                                                 "--data-binary"};
          auto call = [&](const std::string& body) {
            std::vector<std::string> args = auth;
            args.push_back(body);
            return testsupport::curl_coded_async(gw->url("/v1/rpc"), args);
          };
          auto started = co_await call(
              R"({"type":"req","id":"1","method":"agent","params":{"message":"hi","model":"fake/m","run_id":"r1"}})");
          EXPECT_EQ(started.status, 200) << started.body;
          // The run's end, answered or failed: whatever it sent was sent by then.
          auto waited = co_await call(
              R"({"type":"req","id":"2","method":"agent.wait","params":{"run_id":"r1","timeout_ms":20000}})");
          EXPECT_EQ(waited.status, 200) << waited.body;
          EXPECT_EQ(waited.body.find("Timeout waiting"), std::string::npos) << waited.body;
          co_return std::pair{gw->read_log(), s.requests().size() > before};
        };
        auto [said, used] = co_await run(false);
        EXPECT_EQ(count_of(said, line), 1u) << line << "\n" << said;
        EXPECT_FALSE(used) << "a refused file's model was used";
        shell(fix_of(refused));
        std::tie(said, used) = co_await run(true);
        EXPECT_EQ(said.find("left alone"), std::string::npos) << said;
        EXPECT_TRUE(used) << said;
        co_return;
      });
    }
  }
}

// A credentials folder and a product folder that `mkdir -p` left 0755 are set back to 0700 when a credential
// is written into them (the daemon importing the Codex CLI's login into the product's credentials; `onboard
// init` writing the settings file), the file 0600. (No model is asked: the daemon only picks its model.)
TEST(HomeFiles, AFolderACredentialIsWrittenIntoIsSetBackTo0700) {
  Home h;
  const std::string credentials = h.product + "/credentials";
  fs::create_directories(credentials);
  ASSERT_EQ(::chmod(credentials.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(h.product.c_str(), 0755), 0);
  fs::create_directories(h.home + "/.codex");
  testsupport::write_file(h.home + "/.codex/auth.json",
                          R"({"tokens":{"id_token":"a.b.c","access_token":"at","refresh_token":"rt",)"
                          R"("account_id":"acc"}})");
  {
    auto options = h.options();
    testsupport::Child daemon({testsupport::tarnwick_bin(), "daemon", "-p", "0"}, options.env, h.project,
                              h.dir.path() + "/daemon.log");
    // The daemon picks its model as it starts, importing the login on the way.
    EXPECT_NE(daemon.wait_for_port("Starting HTTP server on port "), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("Imported credentials from codex CLI"), std::string::npos)
        << daemon.output();
  }
  const std::string file = credentials + "/codex-credentials.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(credentials), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  auto r = testsupport::run_tarnwick({"onboard", "init", "--home", h.home, "--cwd", h.project}, h.options());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(mode_of(h.product), 0700u);
  EXPECT_EQ(mode_of(h.product + "/tarnwick.json"), 0600u);
}

// Every fix a refusal names, as printed: the command before " fixes it" and the one before " keeps the
// files made in", on every line.
std::vector<std::string> fixes_of(const std::string& said) {
  std::vector<std::string> out;
  for (const std::string end : {" fixes it", " keeps the files made in"}) {
    for (auto at = said.find(end); at != std::string::npos; at = said.find(end, at + 1)) {
      const auto start = said.rfind("; ", at);
      out.push_back(said.substr(start + 2, at - start - 2));
    }
  }
  return out;
}

// The skills folder's edges: a skill folder whose name is not UTF-8 is opened by its bytes and used; a
// skills folder another user owns (the user running as an account of their own) is named once and passed
// over, nothing made in it, and exec goes on with the user's model.
TEST(HomeFiles, ASkillsFolderOfOddNamesOrAnotherUsersIsUsedOrPassedOverWithoutEndingExec) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    SCOPED_TRACE("a skill folder whose name is not UTF-8");
    Home h;
    testsupport::write_fake_providers(h.home, s.url() + "/v1");
    const std::string folder = h.product + "/skills/s-\351\377";
    fs::create_directories(folder);
    // The name the folder's bytes read as, each byte that is not UTF-8 a U+FFFD.
    testsupport::write_file(folder + "/SKILL.md",
                            "---\nname: s-\xEF\xBF\xBD\xEF\xBF\xBD\ndescription: ODDNAMESKILL\n---\nDo.\n");
    s.push(testsupport::text_reply("done"));
    auto r = co_await run_tarnwick_off_loop(kExec, h.options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
    EXPECT_EQ(s.requests().size(), 1u);
    if (!s.requests().empty()) EXPECT_NE(s.requests().back().body.find("ODDNAMESKILL"), std::string::npos);
    co_return;
  });
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string me = accounts.user();
  const std::string other = accounts.user();
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    SCOPED_TRACE("a skills folder another user owns");
    Home h;
    testsupport::write_fake_providers(h.home, s.url() + "/v1");
    const std::string skills = h.product + "/skills";
    fs::create_directories(skills);
    for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
      EXPECT_EQ(::lchown(e.path().c_str(), uid_of(me), gid_of(me)), 0);
    EXPECT_EQ(::lchown(h.home.c_str(), uid_of(me), gid_of(me)), 0);
    EXPECT_EQ(::chown(skills.c_str(), uid_of(other), gid_of(other)), 0);
    EXPECT_EQ(::chmod(skills.c_str(), 0700), 0);
    s.push(testsupport::text_reply("done"));
    auto r = co_await platform::run_blocking([&] { return run_as(me, kExec, h.options()); });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string line = "warning: '" + skills + "' is left alone: it belongs to another user (uid " +
                             std::to_string(uid_of(other)) + "); it is passed over\n";
    EXPECT_EQ(count_of(r.err, line), 1u) << line << r.err;
    EXPECT_EQ(count_of(r.err, skills), 1u) << r.err;
    EXPECT_EQ(s.requests().size(), 1u);
    EXPECT_TRUE(fs::is_empty(skills)) << "something was made in another user's folder";
    co_return;
  });
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    SCOPED_TRACE("a skill folder of the user's that they cannot read");
    Home h;
    testsupport::write_fake_providers(h.home, s.url() + "/v1");
    const std::string locked = h.product + "/skills/locked";
    fs::create_directories(locked);
    testsupport::write_file(locked + "/SKILL.md", "---\nname: locked\ndescription: LOCKED\n---\nDo.\n");
    fs::create_directories(h.product + "/skills/open");
    testsupport::write_file(h.product + "/skills/open/SKILL.md",
                            "---\nname: open\ndescription: OPENSKILL\n---\nDo.\n");
    for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
      EXPECT_EQ(::lchown(e.path().c_str(), uid_of(me), gid_of(me)), 0);
    EXPECT_EQ(::lchown(h.home.c_str(), uid_of(me), gid_of(me)), 0);
    EXPECT_EQ(::chmod(locked.c_str(), 0), 0);
    s.push(testsupport::text_reply("done"));
    auto r = co_await platform::run_blocking([&] { return run_as(me, kExec, h.options()); });
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        count_of(r.err, "warning: '" + locked + "' is not readable (Permission denied); it is passed over\n"),
        1u)
        << r.err;
    EXPECT_EQ(s.requests().size(), 1u);
    if (!s.requests().empty()) EXPECT_NE(s.requests().back().body.find("OPENSKILL"), std::string::npos);
    co_return;
  });
}

// A folder of the way that another user's ACL entry lets write, with a default entry too, passes it on to the
// product folder and the settings files made there under umask 002. The first refusal names every fix the
// way and its files need (the folders' entries, the files' entries and the default entry that would copy it
// in again); run as printed, they let the next exec use the home, no second round of fixes.
TEST(HomeFiles, OneRefusalNamesEveryFixTheWayAndItsFilesNeed) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string other = accounts.user();
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    Home h;
    const std::string products = h.home + "/.ostrane/products";
    fs::remove_all(h.product);
    shell(system_tool("setfacl") + " -m \"u:$1:rwx\" \"$2\" && " + system_tool("setfacl") +
              " -d -m \"u:$1:rwx\" \"$2\"",
          {other, products});
    shell(
        "umask 002 && mkdir \"$1\" && printf '%s' \"$2\" > \"$1/providers.json\" && printf '{}' > "
        "\"$1/tarnwick.json\"",
        {h.product, testsupport::fake_providers_json(s.url() + "/v1")});
    auto r = co_await run_tarnwick_off_loop(kExec, h.options());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& named :
         {products, h.product, h.product + "/providers.json", h.product + "/tarnwick.json"})
      EXPECT_NE(r.err.find(named + " is left alone: its ACL lets others write it"), std::string::npos)
          << named << "\n"
          << r.err;
    const auto fixes = fixes_of(r.err);
    EXPECT_GE(fixes.size(), 5u) << r.err;
    for (const std::string& fix : fixes) shell(fix);
    s.push(testsupport::text_reply("done"));
    r = co_await run_tarnwick_off_loop(kExec, h.options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("left alone"), std::string::npos) << "a second round of fixes\n" << r.err;
    EXPECT_EQ(s.requests().size(), 1u);
    co_return;
  });
}

// A credentials file left alone is named by `onboard auth status` and `onboard status` with its path and
// fix, not only as unreadable.
TEST(HomeFiles, ARefusedCredentialsFileIsNamedWithItsFixByTheStatus) {
  Home h;
  const std::string file = h.product + "/credentials/codex-credentials.json";
  fs::create_directories(h.product + "/credentials");
  ::chmod((h.product + "/credentials").c_str(), 0700);
  testsupport::write_file(file,
                          R"({"tokens":{"id_token":"a.b.c","access_token":"at","refresh_token":"rt",)"
                          R"("account_id":"acc"}})",
                          0666);
  const std::string said = "credentials unreadable: " + file +
                           " is left alone: group or other users can write it (mode 0666); chmod go-w " +
                           file + " fixes it";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"onboard", "auth", "status"},
                                                std::vector<std::string>{"onboard", "status"}}) {
    SCOPED_TRACE(words[1]);
    auto r = testsupport::run_tarnwick(words, h.options());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out << r.err;
  }
}

// A line feed in a folder's name is shown escaped in a top-level refusal, never as a line of its own: the
// home chain's refusal of exec and the gateway start's refusal of a folder where its token file goes.
TEST(HomeFiles, ALineFeedOfAPathIsShownEscapedInARefusal) {
  TempDir dir;
  const std::string home = dir.path() + "/ho\nme";
  const std::string product = home + "/.ostrane/products/tarnwick";
  const std::string shown = dir.path() + "/ho\xE2\x90\x8Ame";
  fs::create_directories(product + "/gateway/token");
  for (const auto& level : {home, home + "/.ostrane", home + "/.ostrane/products", product})
    ::chmod(level.c_str(), 0700);
  testsupport::write_file(dir.path() + "/prompt.txt", "hello");
  ::chmod((home + "/.ostrane").c_str(), 0777);
  auto r = testsupport::run_tarnwick({"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"},
                                     testsupport::home_options(home, dir.path()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err,
            shown + "/.ostrane is left alone: group or other users can write it (mode 0777); chmod go-w '" +
                shown + "/.ostrane' fixes it\n");
  ::chmod((home + "/.ostrane").c_str(), 0700);
  r = testsupport::run_tarnwick({"gateway", "start", "--port", "0"},
                                testsupport::home_options(home, dir.path()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(shown + "/.ostrane/products/tarnwick/gateway/token is left alone: it is a folder"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("ho\nme"), std::string::npos) << r.err;
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
