// The home's files as real homes keep them: a settings file, a model catalogue, a skill file or a whole skill
// folder kept in the user's dotfiles checkout and linked into `$HOME/.ostrane/products/tarnwick` (GNU stow's
// relative links, a dotfile manager's absolute ones; files 0644 in folders 0755, or 0664 in 0775 under umask
// 002 with the user's own group) is read and used, and `onboard switch` writes the settings file the link
// names, keeping the link. A link whose file, or a folder on whose way, another user or group may write is
// refused with its fix and nothing of it is used; the fix, run as printed, makes the next run use it. Run as
// the built program under a temporary HOME; the cases of other accounts (useradd, setpriv, setfacl) need
// root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/accounts.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/system_tools.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace home_links_test {

using namespace testsupport::e2e;

using testsupport::Accounts;
using testsupport::gid_of;
using testsupport::uid_of;

std::string accounts_unavailable() { return testsupport::accounts_unavailable({"setfacl"}); }

void shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run(argv);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The command of a refusal's fix: the words between "; " and " fixes it".
std::string fix_of(const std::string& refused) {
  const auto end = refused.find(" fixes it");
  const auto start = refused.rfind("; ", end);
  return refused.substr(start + 2, end - start - 2);
}

// A temporary home (folders 0755, as `mkdir -p` leaves them) and a dotfiles checkout of the user's beside its
// product folder, stow's layout: <home>/dotfiles/tarnwick/.ostrane/products/tarnwick mirrors the product
// folder.
struct Home {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string product = home + "/.ostrane/products/tarnwick";
  std::string dotfiles = home + "/dotfiles/tarnwick/.ostrane/products/tarnwick";
  Home() {
    fs::create_directories(product);
    fs::create_directories(dotfiles);
    fs::create_directories(project);
    ::chmod(dir.path().c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(home)) ::chmod(e.path().c_str(), 0755);
    ::chmod(home.c_str(), 0755);
    testsupport::write_file(project + "/prompt.txt", "hello");
    // The dotfiles are a git checkout of the user's.
    shell("cd \"$1\" && HOME=\"$2\" GIT_CONFIG_NOSYSTEM=1 git init -q .", {home + "/dotfiles", home});
  }
  RunOptions options() const { return testsupport::home_options(home, project); }
};

// How a file of the product folder is kept: a regular file there, or in the dotfiles with a link to it.
enum class Kept { Here, RelativeLink, AbsoluteLink };

// Writes `content` as the product folder's `rel` (below the product folder), kept as `kept` says: in the
// dotfiles (0644) with stow's relative link or an absolute one. A folder on the way is made 0755 in both.
void keep(const Home& h, const std::string& rel, const std::string& content, Kept kept) {
  const std::string at = h.product + "/" + rel;
  fs::create_directories(fs::path(at).parent_path());
  if (kept == Kept::Here) {
    testsupport::write_file(at, content, 0600);
    return;
  }
  const std::string real = h.dotfiles + "/" + rel;
  fs::create_directories(fs::path(real).parent_path());
  for (auto p = fs::path(real).parent_path(); p.string().size() > h.home.size(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  testsupport::write_file(real, content, 0644);
  if (kept == Kept::AbsoluteLink) {
    fs::create_symlink(real, at);
    return;
  }
  // From <product>/<rel> up to the home: the three folders of the product's way and those of `rel`.
  std::string up = "../../../";
  for (char c : rel)
    if (c == '/') up += "../";
  fs::create_symlink(up + "dotfiles/tarnwick/.ostrane/products/tarnwick/" + rel, at);
}

const std::string kSkill = "---\nname: dotskill\ndescription: DOTSKILLDESC\n---\nDo as told.\n";
const std::vector<std::string> kExec = {"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"};

// Every safe way of a real home to keep its files by a link is used as it is: the model a linked providers
// file or settings file names answers, a linked catalogue is read without a word, a linked skill file or
// skill folder reaches the system prompt. The hostile forms beside them are refused with their fix: a link to
// a file others may write by its mode or an ACL entry, a link to a file in a folder others may write; nothing
// of it is used, and the fix run as printed makes the next run use it.
TEST(HomeLinks, TheUsersOwnLinksAreFollowedAndLinksOthersCouldChangeAreRefused) {
  const bool accounts_ok = accounts_unavailable().empty();
  Accounts accounts;
  enum class What { Providers, Settings, Catalogue, SkillFile, SkillFolder };
  enum class Harm { None, FileMode, FileAcl, FolderMode, Dangling };
  struct Case {
    std::string name;
    What what;
    Kept kept;
    Harm harm;
  };
  const std::vector<Case> cases = {
      {"providers.json, stow's relative link", What::Providers, Kept::RelativeLink, Harm::None},
      {"providers.json, an absolute link", What::Providers, Kept::AbsoluteLink, Harm::None},
      {"tarnwick.json naming the provider, stow's relative link", What::Settings, Kept::RelativeLink,
       Harm::None},
      {"tarnwick.json naming the provider, an absolute link", What::Settings, Kept::AbsoluteLink, Harm::None},
      {"models/models.json, stow's relative link", What::Catalogue, Kept::RelativeLink, Harm::None},
      {"a skill's SKILL.md, stow's relative link", What::SkillFile, Kept::RelativeLink, Harm::None},
      {"a skill's SKILL.md, an absolute link", What::SkillFile, Kept::AbsoluteLink, Harm::None},
      {"a skill folder linked into skills/", What::SkillFolder, Kept::AbsoluteLink, Harm::None},
      {"providers.json linked to a file others may write", What::Providers, Kept::RelativeLink,
       Harm::FileMode},
      {"tarnwick.json linked to a file another user's ACL entry may write", What::Settings,
       Kept::AbsoluteLink, Harm::FileAcl},
      {"providers.json linked to a file in a folder others may write", What::Providers, Kept::RelativeLink,
       Harm::FolderMode},
      {"providers.json linked to a file that is gone", What::Providers, Kept::RelativeLink, Harm::Dangling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.harm == Harm::FileAcl && !accounts_ok) continue;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Home h;
      const std::string url = s.url() + "/v1";
      std::string linked;  // the link of the product folder that the case is about
      switch (c.what) {
        case What::Providers:
          keep(h, "providers.json", testsupport::fake_providers_json(url), c.kept);
          linked = h.product + "/providers.json";
          break;
        case What::Settings:
          keep(h, "tarnwick.json", testsupport::models_config_json("fake", url), c.kept);
          linked = h.product + "/tarnwick.json";
          break;
        case What::Catalogue:
          keep(h, "providers.json", testsupport::fake_providers_json(url), Kept::Here);
          keep(h, "models/models.json", R"([{"name":"cat/a","model_name":"a","model_type":"saas/openai"}])",
               c.kept);
          linked = h.product + "/models/models.json";
          break;
        case What::SkillFile:
          keep(h, "providers.json", testsupport::fake_providers_json(url), Kept::Here);
          keep(h, "skills/dotskill/SKILL.md", kSkill, c.kept);
          linked = h.product + "/skills/dotskill/SKILL.md";
          break;
        case What::SkillFolder: {
          keep(h, "providers.json", testsupport::fake_providers_json(url), Kept::Here);
          const std::string mine = h.home + "/src/my-skills/dotskill";
          fs::create_directories(mine);
          ::chmod((h.home + "/src").c_str(), 0755);
          ::chmod((h.home + "/src/my-skills").c_str(), 0755);
          ::chmod(mine.c_str(), 0755);
          testsupport::write_file(mine + "/SKILL.md", kSkill, 0644);
          fs::create_directories(h.product + "/skills");
          fs::create_symlink(mine, h.product + "/skills/dotskill");
          linked = h.product + "/skills/dotskill";
          break;
        }
      }
      const std::string file = fs::weakly_canonical(linked).string();
      std::string refused;  // the refusal's reason and fix, after "<linked> is left alone: "
      switch (c.harm) {
        case Harm::None:
          break;
        case Harm::FileMode:
          ::chmod(file.c_str(), 0666);
          refused = linked + " is left alone: group or other users can write it (mode 0666); chmod go-w " +
                    linked + " fixes it";
          break;
        case Harm::FileAcl: {
          const std::string other = accounts.user();
          shell(testsupport::system_tool("setfacl") + " -m \"u:www-data:r,u:$1:rw\" \"$2\"", {other, file});
          refused = linked + " is left alone: its ACL lets others write it (user:" + other +
                    ":rw-); setfacl -x u:" + other + " " + linked + " fixes it";
          break;
        }
        case Harm::Dangling:
          fs::remove(file);
          refused =
              linked + " is left alone: the file it leads to cannot be reached (No such file or directory)";
          break;
        case Harm::FolderMode: {
          const std::string folder = fs::path(file).parent_path().string();
          ::chmod(folder.c_str(), 0777);
          refused = folder + " (on the way to " + linked +
                    ") is left alone: group or other users can write it (mode 0777); chmod go-w " + folder +
                    " fixes it";
          break;
        }
      }
      const bool settings = c.what == What::Providers || c.what == What::Settings;
      if (c.harm == Harm::None || !settings) s.push(testsupport::text_reply("done"));
      auto r = co_await run_tarnwick_off_loop(kExec, h.options());
      if (c.harm == Harm::None) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
        EXPECT_EQ(s.requests().size(), 1u) << r.out << r.err;
        if ((c.what == What::SkillFile || c.what == What::SkillFolder) && !s.requests().empty())
          EXPECT_NE(s.requests().back().body.find("DOTSKILLDESC"), std::string::npos)
              << "the linked skill did not reach the prompt";
        EXPECT_TRUE(fs::is_symlink(linked));
        co_return;
      }
      // Refused once with its fix; nothing of it is used.
      const std::string name = fs::path(linked).filename().string();
      const std::string line =
          name + ": " + linked + " is " +
          (c.harm == Harm::FolderMode ? "not readable: " + refused : refused.substr(linked.size() + 4)) +
          "; its settings are not used until it is fixed\n";
      EXPECT_EQ(count_of(r.err, line), 1u) << line << r.out << r.err;
      EXPECT_EQ(count_of(r.err, linked + " is "), 1u) << "the file is named once\n" << r.err;
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(s.requests().empty()) << "a refused file's model was asked";
      if (c.harm == Harm::Dangling) co_return;  // nothing to fix but the dotfiles checkout
      // The fix as printed: the next run uses the file, the link kept.
      shell(fix_of(refused));
      fs::remove(h.project + "/logs.jsonl");  // exec keeps the log of a run it did not write
      s.push(testsupport::text_reply("done"));
      r = co_await run_tarnwick_off_loop(kExec, h.options());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
      EXPECT_EQ(s.requests().size(), 1u);
      EXPECT_TRUE(fs::is_symlink(linked));
      co_return;
    });
  }
}

// A Debian-style user (umask 002, a group of their own) keeps providers.json in their dotfiles: files 0664,
// folders 0775 all the way, the product folder's file a stow link. It is used while the group holds the user
// alone; once another account is in the group, the link's file (and every folder of the way) is refused.
TEST(HomeLinks, AUmask002HomeWithTheUsersOwnGroupIsUsedThroughItsLinks) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "another account is in the user's group" : "the user's group holds them alone");
    Accounts accounts;
    const std::string me = accounts.user();
    if (shared) (void)accounts.user({"-G", me});
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Home h;
      keep(h, "providers.json", testsupport::fake_providers_json(s.url() + "/v1"), Kept::RelativeLink);
      for (const auto& e : fs::recursive_directory_iterator(h.dir.path())) {
        EXPECT_EQ(::lchown(e.path().c_str(), uid_of(me), gid_of(me)), 0);
        if (e.is_symlink()) continue;
        ::chmod(e.path().c_str(), e.is_directory() ? 0775 : 0664);
      }
      ::chmod(h.home.c_str(), 0775);
      if (!shared) s.push(testsupport::text_reply("done"));
      std::vector<std::string> argv = testsupport::as_user(me);
      argv.push_back(testsupport::tarnwick_bin());
      argv.insert(argv.end(), kExec.begin(), kExec.end());
      auto r = co_await platform::run_blocking([&] { return testsupport::run(argv, h.options()); });
      if (!shared) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
        EXPECT_EQ(s.requests().size(), 1u);
      } else {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(h.home + " is left alone: group or other users can write it (mode 0775)"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(s.requests().empty());
      }
      co_return;
    });
  }
}

// A home file whose link leads to a file of root's outside the home (Nix's home-manager links each one into
// its store: root's 0444 files in root's 0555 folders) is read when nobody but root may write it, as is such
// a file of root's kept in the product folder itself; one a group with another member, or anyone, may write
// is refused with its fix. `onboard switch` through such a link, or over such a file, says once that the
// file cannot be written, the link and the file left as they were. Run as an account of its own, not root.
TEST(HomeLinks, AFileOfRootsIsUsedWhenNobodyElseMayWriteIt) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // StoreLink: the product folder's link names the store file; HomeManager: as home-manager keeps it, the
  // link names its files' store entry, itself root's link to the file in the store's folder 01775.
  enum class Where { StoreLink, HomeManager, InTheFolder };
  struct Case {
    std::string name;
    Where kept;
    mode_t mode;
    bool shared_group;  // the file's group holds another account than root
    bool onboard;       // `onboard switch` through the link, rather than a run of its providers
    bool used;
  };
  const std::vector<Case> cases = {
      {"a store link to root's 0444 file", Where::StoreLink, 0444, false, false, true},
      {"home-manager's links to root's 0444 file", Where::HomeManager, 0444, false, false, true},
      {"root's 0444 file in the product folder", Where::InTheFolder, 0444, false, false, true},
      {"a store link to root's 0666 file", Where::StoreLink, 0666, false, false, false},
      {"a store link to root's 0664 file of a group with another member", Where::StoreLink, 0664, true, false,
       false},
      {"onboard switch through a store link to root's 0444 file", Where::StoreLink, 0444, false, true, false},
      {"onboard switch over root's 0444 file in the product folder", Where::InTheFolder, 0444, false, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accounts accounts;
    const std::string me = accounts.user();
    std::string group = "root";
    if (c.shared_group) {
      group = accounts.user();
      (void)accounts.user({"-G", group});
    }
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Home h;
      for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
        EXPECT_EQ(::lchown(e.path().c_str(), uid_of(me), gid_of(me)), 0);
      const std::string name = c.onboard ? "tarnwick.json" : "providers.json";
      const std::string content = c.onboard ? R"({"agents":{"defaults":{"model":{"primary":"old/m"}}}})"
                                            : testsupport::fake_providers_json(s.url() + "/v1");
      const std::string linked = h.product + "/" + name;
      std::string file = linked;
      if (c.kept != Where::InTheFolder) {
        const std::string store = h.dir.path() + "/nix/store";
        const std::string files = store + "/0abc-home-manager-files/.ostrane/products/tarnwick";
        fs::create_directories(files);
        file = files + "/" + name;
        if (c.kept == Where::HomeManager) {
          const std::string entry = file;
          file = store + "/0def-hm_" + name;
          fs::create_symlink(file, entry);
        }
        testsupport::write_file(file, content);
        for (const std::string& p : {files, fs::path(file).parent_path().string()})
          for (auto at = fs::path(p); at != fs::path(h.dir.path()); at = at.parent_path())
            ::chmod(at.c_str(), at == fs::path(store) ? 01775 : 0555);
        fs::create_symlink(c.kept == Where::HomeManager ? files + "/" + name : file, linked);
        EXPECT_EQ(::lchown(linked.c_str(), uid_of(me), gid_of(me)), 0);
      } else {
        testsupport::write_file(file, content);
      }
      EXPECT_EQ(::chown(file.c_str(), 0, gid_of(group)), 0);
      ::chmod(file.c_str(), c.mode);
      std::vector<std::string> argv = testsupport::as_user(me);
      argv.push_back(testsupport::tarnwick_bin());
      if (c.onboard) {
        argv.insert(argv.end(), {"onboard", "switch", "codex"});
        auto r = co_await platform::run_blocking([&] { return testsupport::run(argv, h.options()); });
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string whose = c.kept == Where::StoreLink ? "the file it leads to, " + file + ", belongs"
                                                             : std::string("it belongs");
        EXPECT_EQ(count_of(r.err, linked + " is left alone: " + whose +
                                      " to another user (uid 0) and this user cannot write it; "
                                      "nothing was replaced"),
                  1u)
            << r.out << r.err;
        EXPECT_EQ(count_of(r.out + r.err, linked), 1u) << "the file is named once\n" << r.out << r.err;
        struct stat st{};
        EXPECT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the file was replaced";
        EXPECT_EQ(fs::is_symlink(linked), c.kept == Where::StoreLink) << "the link was replaced";
        EXPECT_EQ(testsupport::read_file(file), content);
        co_return;
      }
      argv.insert(argv.end(), kExec.begin(), kExec.end());
      if (c.used) s.push(testsupport::text_reply("done"));
      auto r = co_await platform::run_blocking([&] { return testsupport::run(argv, h.options()); });
      if (c.used) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
        EXPECT_EQ(s.requests().size(), 1u);
        co_return;
      }
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(
          count_of(r.err, name + ": " + linked + " is left alone: group or other users can write it (mode " +
                              mode + "); chmod go-w " + linked +
                              " fixes it; its settings are not used until it is fixed\n"),
          1u)
          << r.err;
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(s.requests().empty()) << "a refused file's model was asked";
      co_return;
    });
  }
}

// `onboard switch` and `onboard init` through a tarnwick.json kept as stow's link write the file the link
// names (the dotfiles copy holds the new model, 0600 as the product writes its settings) and keep the link;
// a link to a file others may write is refused once with its fix, and neither file is changed, without a
// word that it does not hold valid JSON.
TEST(HomeLinks, OnboardWritesTheSettingsFileALinkNamesAndKeepsTheLink) {
  for (const bool loose : {false, true}) {
    for (const std::string command : {"switch", "init"}) {
      SCOPED_TRACE(command + (loose ? ", the linked file others may write" : ""));
      Home h;
      keep(h, "tarnwick.json", R"({"agents":{"defaults":{"model":{"primary":"old/m"}}}})",
           Kept::RelativeLink);
      const std::string link = h.product + "/tarnwick.json";
      const std::string file = h.dotfiles + "/tarnwick.json";
      if (loose) ::chmod(file.c_str(), 0666);
      const std::string before = testsupport::read_file(file);
      std::vector<std::string> args = {"onboard", command};
      if (command == "switch") args.push_back("codex");
      auto r = testsupport::run_tarnwick(args, h.options());
      EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced";
      EXPECT_EQ(r.out.find("valid JSON"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.err.find("valid JSON"), std::string::npos) << r.out << r.err;
      if (loose) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(count_of(r.err, link +
                                      " is left alone: group or other users can write it (mode 0666); "
                                      "chmod go-w " +
                                      link + " fixes it"),
                  1u)
            << r.err;
        EXPECT_EQ(testsupport::read_file(file), before);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string after = testsupport::read_file(file);
      // init fills in the template; switch sets its one key.
      EXPECT_EQ(after.find("\"gateway\"") != std::string::npos, command == "init") << after;
      if (command == "switch") EXPECT_NE(after.find("codex/"), std::string::npos) << after;
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(::stat((h.dotfiles).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "the dotfiles folder keeps its mode";
      // Nothing else was left in the dotfiles folder (the temporary was renamed over the file).
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(h.dotfiles)) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"tarnwick.json"});
    }
  }
}

}  // namespace home_links_test
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
