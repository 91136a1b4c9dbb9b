// The files the program reads or makes under a project, as a clone carries them: a repository (real git)
// whose commit holds one of them, or a folder on their way, as an absolute link to a file or folder
// outside. Run in the clone, the program reads nothing through the link (it says so in one line on
// standard error, as for a file it cannot use) and writes nothing where it leads.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cloned_project.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;

namespace project_links_test {

// A temporary HOME with a git identity, and a repository cloned from one holding `link` -> `target`.
struct Project {
  testsupport::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string origin = dir.path() + "/origin";
  std::string clone = dir.path() + "/clone";
  std::string outside = dir.path() + "/outside";

  testsupport::RunOptions options(const std::string& cwd) const {
    auto o = testsupport::home_options(home, cwd);
    o.env["OPENROUTER_API_KEY"] = "test-key";
    return o;
  }
  void clone_with_link(const std::string& link, const std::string& target) const {
    fs::create_directories(home);
    testsupport::clone_with_link(origin, clone, link, target, options(dir.path()));
  }
};

using testsupport::tree;

TEST(ProjectLinks, NothingIsReadOrWrittenThroughALinkACloneCarries) {
  // Not JSON: a reader that follows the link says what it found there.
  const std::string theirs = "{outside, not the project's";
  struct Case {
    std::string link;     // in the repository
    std::string target;   // below <outside>; a file holding `theirs`, or the folder holding `seeded`
    std::string seeded;   // below the target folder, for a link to a folder
    std::string refused;  // what the line names as left alone, below the clone
    std::string said;     // what the line says, with the clone's path before it
  };
  const std::string product = ".ostrane/products/tarnwick";
  for (const Case& c : std::vector<Case>{
           {product + "/providers.json", "f.json", "", product + "/providers.json",
            "providers.json: {clone}/" + product + "/providers.json is left alone: it is a symbolic link"},
           {product + "/tarnwick.json", "f.json", "", product + "/tarnwick.json",
            "tarnwick.json: {clone}/" + product + "/tarnwick.json is left alone: it is a symbolic link"},
           {product + "/models", "models", "models.json", product + "/models",
            "models.json: {clone}/" + product + "/models/models.json is not readable"},
           {".ostrane", "state", "products/tarnwick/tarnwick.json", ".ostrane",
            "tarnwick.json: {clone}/" + product + "/tarnwick.json is not readable"},
           {"logs.jsonl", "log.jsonl", "", "", "Log file logs.jsonl already exists"}}) {
    SCOPED_TRACE(c.link);
    Project p;
    const std::string target = p.outside + "/" + c.target;
    const std::string seeded = c.seeded.empty() ? target : target + "/" + c.seeded;
    fs::create_directories(fs::path(seeded).parent_path());
    testsupport::write_file(seeded, theirs);
    const auto before = tree(p.outside);
    p.clone_with_link(c.link, target);
    // The run ends before any model is asked: at the missing prompt, after the settings are read, or at
    // the log file, which is made after the prompt is read.
    const std::string prompt = p.dir.path() + "/prompt.txt";
    if (c.link == "logs.jsonl") testsupport::write_file(prompt, "hello");
    auto r = testsupport::run(
        {testsupport::tarnwick_bin(), "exec", "--prompt-file", prompt, "-m", "openrouter/openai/gpt-5"},
        p.options(p.clone));
    const std::string all = r.out + r.err;
    std::string said = c.said;
    if (auto at = said.find("{clone}"); at != std::string::npos) said.replace(at, 7, p.clone);
    EXPECT_EQ(r.status, 1) << all;
    EXPECT_NE(all.find(said), std::string::npos) << all;
    if (!c.refused.empty())
      EXPECT_NE(all.find(p.clone + "/" + c.refused + " is left alone: it is a symbolic link"),
                std::string::npos)
          << all;
    EXPECT_EQ(all.find("not valid JSON"), std::string::npos) << all;
    EXPECT_EQ(tree(p.outside), before);
  }
}

}  // namespace project_links_test
