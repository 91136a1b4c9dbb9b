// The home's skill folders and files at the edges of how real homes keep them, run as the built program by
// an account of its own (useradd, setpriv) under a temporary HOME: a skill folder kept as a link that leads
// nowhere, loops or passes the system's 40 links is named once and passed over, in the words a linked skill
// file that leads nowhere is named in; a skill folder or a settings file a link leads to in a folder of
// root's that nobody else may write (a system package store's 0755, or 0711 and 0511 that the user may pass
// but not list) is read, as a file of root's is; another user's folder, and a folder of root's that others
// may write, stay refused with their fix. Making the accounts and root's folders needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

namespace home_skills_test {

using namespace testsupport::e2e;

using testsupport::Accounts;
using testsupport::gid_of;
using testsupport::uid_of;

std::string accounts_unavailable() { return testsupport::accounts_unavailable({}); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Makes `path` a folder of `mode` owned by `uid`, with its missing parents.
void folder(const std::string& path, mode_t mode, uid_t uid = 0) {
  fs::create_directories(path);
  EXPECT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(uid == 0 ? 0 : uid)), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file of root's (`mode`), as a store holds it.
void roots_file(const std::string& path, const std::string& content, mode_t mode) {
  testsupport::write_file(path, content, mode);
  EXPECT_EQ(::chown(path.c_str(), 0, 0), 0) << path;
}

std::string skill_text(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo as told.\n";
}

// A temporary home of the account `me` (its chain 0700), a project with a prompt, and beside them what the
// cases link to: a store of root's, the user's own folder of links, another user's folder.
struct Home {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string product = home + "/.ostrane/products/tarnwick";
  std::string skills = product + "/skills";
  std::string store = dir.path() + "/store";  // root's, 0755, as a system's package store
  std::string links = dir.path() + "/links";  // the user's own, 0755
  std::string others = dir.path() + "/others";
  Home() {
    fs::create_directories(skills);
    fs::create_directories(project);
    fs::create_directories(links);
    for (const auto& level : {home, home + "/.ostrane", home + "/.ostrane/products", product})
      ::chmod(level.c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);
    folder(store, 0755);
    testsupport::write_file(project + "/prompt.txt", "hello");
  }
  // Gives the home, the project and the links to `me`, whatever a case made there.
  void own(const std::string& me) const {
    for (const std::string& top : {home, project, links}) {
      EXPECT_EQ(::lchown(top.c_str(), uid_of(me), gid_of(me)), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        EXPECT_EQ(::lchown(e.path().c_str(), uid_of(me), gid_of(me)), 0);
    }
  }
  RunOptions options() const { return testsupport::home_options(home, project); }
};

const std::vector<std::string> kExec = {"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"};

RunResult run_as(const std::string& user, const RunOptions& options) {
  return testsupport::run_as(user, kExec, options);
}

// What a case made: the entry a refusal names, as the run shows it, and what it says of it ("" when the
// case's file or skill is used).
struct Made {
  std::string entry;
  std::string refused;               // the reason and fix after "<entry> is left alone: "
  std::vector<std::string> roots{};  // what the case made in the home that is root's
};

// The skill "kept" (description KEPTSKILL) as a folder of root's in the store: <store>/<package>/kept (mode
// `mode`), its SKILL.md root's 0444, the package folder `package_mode`; the product's skills/kept links to
// it.
std::string store_skill(const Home& h, mode_t package_mode, mode_t mode, mode_t file_mode = 0444) {
  const std::string package = h.store + "/0abc-skills";
  const std::string real = package + "/kept";
  folder(package, 0755);
  folder(real, 0755);
  roots_file(real + "/SKILL.md", skill_text("kept", "KEPTSKILL"), file_mode);
  ::chmod(real.c_str(), mode);
  ::chmod(package.c_str(), package_mode);
  fs::create_symlink(real, h.skills + "/kept");
  return real;
}

// providers.json of root's (0444) at <store>/0abc-config/etc/providers.json, both folders `mode`, the
// product's providers.json a link to it.
std::string store_providers(const Home& h, const std::string& url, mode_t mode) {
  const std::string package = h.store + "/0abc-config";
  folder(package + "/etc", 0755);
  roots_file(package + "/etc/providers.json", testsupport::fake_providers_json(url), 0444);
  ::chmod((package + "/etc").c_str(), mode);
  ::chmod(package.c_str(), mode);
  fs::create_symlink(package + "/etc/providers.json", h.product + "/providers.json");
  return package + "/etc";
}

// A chain of `count` links of the user's in <links> (l1 to l<count>), the last one naming `to`; the first.
std::string link_chain(const Home& h, int count, const std::string& to) {
  for (int i = 1; i <= count; ++i)
    fs::create_symlink(i == count ? to : "l" + std::to_string(i + 1), h.links + "/l" + std::to_string(i));
  return h.links + "/l1";
}

// The user's own skill folder "kept" at <home>/src/kept (0755, SKILL.md 0644), where a link may lead.
std::string own_skill(const Home& h) {
  const std::string real = h.home + "/src/kept";
  fs::create_directories(real);
  ::chmod((h.home + "/src").c_str(), 0755);
  ::chmod(real.c_str(), 0755);
  testsupport::write_file(real + "/SKILL.md", skill_text("kept", "KEPTSKILL"), 0644);
  return real;
}

const std::string kLoops = "Too many levels of symbolic links";
const std::string kGone = "No such file or directory";

// Each way a home keeps a skill folder or a settings file at these edges, run by the account the home is
// theirs: what is used reaches the request (the skill's description in the system prompt, the linked
// providers file's model answering); what is refused is named once with its reason (and its fix), is not
// used, and a refused skill leaves the run going on with the user's model.
TEST(HomeSkills, LinkedSkillFoldersAndFilesAtTheEdgesAreUsedOrNamedOnce) {
  if (auto why = accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Accounts accounts;
  const std::string me = accounts.user();
  const std::string other = accounts.user();
  struct Case {
    std::string name;
    bool providers;  // the case is about providers.json, else the skill "kept" (and the providers the user's)
    std::function<Made(const Home&, const std::string& url)> make;
  };
  const auto skill_link = [](const Home& h) { return h.skills + "/kept"; };
  const std::vector<Case> cases = {
      // A skill folder kept as a link that leads to no folder.
      {"a skill folder link that leads nowhere", false,
       [&](const Home& h, const std::string&) {
         fs::create_symlink(h.home + "/src/gone", skill_link(h));
         return Made{skill_link(h), "the folder it leads to cannot be reached (" + kGone + ")"};
       }},
      {"a skill folder link that leads to itself", false,
       [&](const Home& h, const std::string&) {
         fs::create_symlink("kept", skill_link(h));
         return Made{skill_link(h), "the folder it leads to cannot be reached (" + kLoops + ")"};
       }},
      {"a skill folder link through 40 more links", false,
       [&](const Home& h, const std::string&) {
         fs::create_symlink(link_chain(h, 40, own_skill(h)), skill_link(h));
         return Made{skill_link(h), "the folder it leads to cannot be reached (" + kLoops + ")"};
       }},
      {"a skill folder link through 39 more links, 40 in all", false,
       [&](const Home& h, const std::string&) {
         fs::create_symlink(link_chain(h, 39, own_skill(h)), skill_link(h));
         return Made{skill_link(h), ""};
       }},
      {"a skill file link that leads nowhere, named in the same words", false,
       [&](const Home& h, const std::string&) {
         fs::create_directories(skill_link(h));
         fs::create_symlink(h.home + "/src/gone.md", skill_link(h) + "/SKILL.md");
         return Made{skill_link(h) + "/SKILL.md", "the file it leads to cannot be reached (" + kGone + ")"};
       }},
      // Root's folders nobody else may write are read.
      {"a skill folder linked to root's 0755 folder", false,
       [&](const Home& h, const std::string&) {
         store_skill(h, 0755, 0755);
         return Made{skill_link(h), ""};
       }},
      {"a skill folder linked to root's 0711 folder in a 0711 folder", false,
       [&](const Home& h, const std::string&) {
         store_skill(h, 0711, 0711);
         return Made{skill_link(h), ""};
       }},
      {"a skill folder linked to root's 0511 folder in a 0511 folder", false,
       [&](const Home& h, const std::string&) {
         store_skill(h, 0511, 0511);
         return Made{skill_link(h), ""};
       }},
      {"root's 0755 skill folder in the skills folder itself", false,
       [&](const Home& h, const std::string&) {
         folder(skill_link(h), 0755);
         roots_file(skill_link(h) + "/SKILL.md", skill_text("kept", "KEPTSKILL"), 0444);
         return Made{skill_link(h), "", {skill_link(h), skill_link(h) + "/SKILL.md"}};
       }},
      {"a skill file linked to root's file in a 0711 folder", false,
       [&](const Home& h, const std::string&) {
         folder(h.store + "/0abc-md", 0755);
         roots_file(h.store + "/0abc-md/SKILL.md", skill_text("kept", "KEPTSKILL"), 0444);
         ::chmod((h.store + "/0abc-md").c_str(), 0711);
         fs::create_directories(skill_link(h));
         fs::create_symlink(h.store + "/0abc-md/SKILL.md", skill_link(h) + "/SKILL.md");
         return Made{skill_link(h) + "/SKILL.md", ""};
       }},
      {"providers.json linked to root's file in 0711 folders", true,
       [&](const Home& h, const std::string& url) {
         store_providers(h, url, 0711);
         return Made{h.product + "/providers.json", ""};
       }},
      {"providers.json linked to root's file in 0511 folders", true,
       [&](const Home& h, const std::string& url) {
         store_providers(h, url, 0511);
         return Made{h.product + "/providers.json", ""};
       }},
      // What others may change stays refused.
      {"a skill folder linked to another user's folder", false,
       [&](const Home& h, const std::string&) {
         folder(h.others, 0755, uid_of(other));
         folder(h.others + "/kept", 0755, uid_of(other));
         testsupport::write_file(h.others + "/kept/SKILL.md", skill_text("kept", "KEPTSKILL"), 0644);
         EXPECT_EQ(::chown((h.others + "/kept/SKILL.md").c_str(), uid_of(other), gid_of(other)), 0);
         fs::create_symlink(h.others + "/kept", skill_link(h));
         return Made{skill_link(h), "it belongs to another user (uid " + std::to_string(uid_of(other)) + ")"};
       }},
      {"a skill folder linked to root's 0777 folder", false,
       [&](const Home& h, const std::string&) {
         const std::string real = store_skill(h, 0755, 0777);
         return Made{real + " (where " + skill_link(h) + " leads)",
                     "group or other users can write it (mode 0777); chmod go-w " + real + " fixes it"};
       }},
      {"a skill folder linked to root's 0755 folder in root's 0777 folder", false,
       [&](const Home& h, const std::string&) {
         const std::string real = store_skill(h, 0777, 0755);
         const std::string package = fs::path(real).parent_path().string();
         return Made{package + " (on the way to " + skill_link(h) + ")",
                     "group or other users can write it (mode 0777); chmod go-w " + package + " fixes it"};
       }},
      {"a skill folder linked to root's 0755 folder whose SKILL.md others may write", false,
       [&](const Home& h, const std::string&) {
         const std::string real = store_skill(h, 0755, 0755, 0666) + "/SKILL.md";
         return Made{skill_link(h) + "/SKILL.md",
                     "group or other users can write it (mode 0666); chmod go-w " + real + " fixes it"};
       }},
      {"providers.json linked to root's file in root's 0777 folder", true,
       [&](const Home& h, const std::string& url) {
         const std::string etc = store_providers(h, url, 0755);
         ::chmod(etc.c_str(), 0777);
         return Made{etc + " (on the way to " + h.product + "/providers.json)",
                     "group or other users can write it (mode 0777); chmod go-w " + etc + " fixes it"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Home h;
      const std::string url = s.url() + "/v1";
      if (!c.providers)
        testsupport::write_file(h.product + "/providers.json", testsupport::fake_providers_json(url), 0600);
      const Made made = c.make(h, url);
      h.own(me);
      for (const std::string& path : made.roots) EXPECT_EQ(::lchown(path.c_str(), 0, 0), 0) << path;
      const bool used = made.refused.empty();
      if (used || !c.providers) s.push(testsupport::text_reply("done"));
      auto r = co_await platform::run_blocking([&] { return run_as(me, h.options()); });
      if (used) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("left alone"), std::string::npos) << r.err;
        EXPECT_EQ(s.requests().size(), 1u) << r.out << r.err;
        if (!c.providers && !s.requests().empty())
          EXPECT_NE(s.requests().back().body.find("KEPTSKILL"), std::string::npos)
              << "the skill did not reach the prompt";
        co_return;
      }
      const std::string named = made.entry + " is left alone: " + made.refused;
      if (c.providers) {
        const std::string linked = h.product + "/providers.json";
        const std::string line = "providers.json: " + linked + " is not readable: " + named +
                                 "; its settings are not used until it is fixed\n";
        EXPECT_EQ(count_of(r.err, line), 1u) << line << r.out << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(s.requests().empty()) << "a refused file's model was asked";
        co_return;
      }
      const std::string line =
          "warning: '" + made.entry + "' is left alone: " + made.refused + "; it is passed over\n";
      EXPECT_EQ(count_of(r.err, line), 1u) << line << r.out << r.err;
      EXPECT_EQ(count_of(r.err, skill_link(h)), 1u) << "the skill is named once\n" << r.err;
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(s.requests().size(), 1u) << r.out << r.err;
      if (!s.requests().empty())
        EXPECT_EQ(s.requests().back().body.find("KEPTSKILL"), std::string::npos)
            << "a refused skill was used";
      co_return;
    });
  }
}

}  // namespace home_skills_test
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
