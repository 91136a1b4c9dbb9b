/*
 * Follows a job profile from JSON text to a reshaped proposal: its members are read with defaults,
 * it is found by name, matched against a request and applied. Parsing and matching work on text in
 * memory, while lookup and application write tarnwick.jobs.json into a temporary folder and run
 * each task to its end with block_on. A rewrite of that file within a test takes effect at the
 * next call.
 */
#include "job/app/profiles.hpp"

#include <gtest/gtest.h>

#include "job/proposal/plan.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;
using platform::json::write;

std::vector<job::JobProfile> profiles_of(std::string_view file) {
  return job::configured_job_profiles(parse(file));
}

std::vector<std::string> ids(const std::vector<job::JobProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.id);
  return out;
}

TEST(JobProfiles, ReadingTheFile) {
  EXPECT_TRUE(profiles_of("[]").empty());
  // The member name supplies the id, so an array under "profiles" yields nothing.
  EXPECT_TRUE(profiles_of(R"({"jobs":{"profiles":[{"family":"x"}]}})").empty());
  auto p = profiles_of(R"({"jobs":{"profiles":{
      "a":{"priority":2.9,"tags":["x",1,"y"],"match_rules":{"all":["b"]},"match":{"any":["c"]}},
      "skip":"text",
      "b":{"family":"ops","priority":-2.9,"match_rules":"no","match":{"any":["c"]},
           "steps":[{"id":"s1","title":"t","kind":"k","include_parent_outputs":"yes","max_depth":1e12},
                    {"id":"s2","title":"t"},7,{"id":"s3","title":"t","kind":"k","metadata":[1]}]},
      "c":{"priority":"9","match":{"any":"nope","all":["z"]}},
      "d":{"priority":1e12}}}})");
  // The text-valued "skip" is dropped and file order is kept. A wrong count stops the test before
  // the indexing below.
  ASSERT_EQ(ids(p), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(p[0].family, "a");
  EXPECT_EQ(p[0].priority, 2);
  EXPECT_EQ(p[0].tags, (std::vector<std::string>{"x", "y"}));
  // With both keys present "match_rules" wins outright: the "any" list under "match" is not merged
  // in.
  EXPECT_EQ(p[0].match_rules, (job::JobProfileMatchRules{std::nullopt, std::vector<std::string>{"b"}}));
  EXPECT_EQ(write(p[0].metadata), "{}");
  EXPECT_EQ(p[1].family, "ops");
  // Fractions are cut toward zero, so -2.9 gives -2, not -3.
  EXPECT_EQ(p[1].priority, -2);
  // A "match_rules" of the wrong type still shuts out "match", leaving the profile without rules.
  EXPECT_EQ(p[1].match_rules, std::nullopt);
  // s2 has no kind and 7 is no object, so both entries go while their neighbours stay.
  ASSERT_EQ(p[1].steps.size(), 2U);
  EXPECT_EQ(p[1].steps[0].include_parent_outputs, std::nullopt);
  // 1e12 does not fit in 32 bits and is clamped to the largest int32.
  EXPECT_EQ(p[1].steps[0].max_depth, 2147483647);
  EXPECT_EQ(p[1].steps[1].id, "s3");
  EXPECT_EQ(p[2].priority, 0);
  // The malformed "any" counts as absent, not as an empty list, which would match nothing.
  EXPECT_EQ(p[2].match_rules, (job::JobProfileMatchRules{std::nullopt, std::vector<std::string>{"z"}}));
  EXPECT_EQ(p[3].priority, 2147483647);
}

TEST(JobProfiles, FilesOnDiskAndLookup) {
  testsupport::TempDir dir;
  EXPECT_TRUE(block_on(job::list_job_profiles(dir.path())).empty());
  EXPECT_EQ(block_on(job::load_job_profile(dir.path(), "a")), std::nullopt);
  testsupport::write_file(dir.file("tarnwick.jobs.json"), "{not json");
  EXPECT_TRUE(block_on(job::list_job_profiles(dir.path())).empty());
  testsupport::write_file(dir.file("tarnwick.jobs.json"),
                          R"({"jobs":{"profiles":{"a":{"family":"ops"},"ops":{"family":"ops"},"z":{}}}})");
  // Profile a has the family ops and stands first, so it beats the profile whose id is ops.
  EXPECT_EQ(block_on(job::load_job_profile(dir.path(), " ops "))->id, "a");
  EXPECT_EQ(block_on(job::load_job_profile(dir.path(), "z"))->id, "z");
  EXPECT_EQ(block_on(job::load_job_profile(dir.path(), "  ")), std::nullopt);
}

TEST(JobProfiles, Matching) {
  auto profile = [](std::string_view rules) {
    job::JobProfile p;
    p.match_rules = job::parse_job_profile_match_rules(parse(rules));
    return p;
  };
  struct Case {
    std::string rules;
    std::string request;
    bool matches;
  };
  // Rules without lists accept any request, yet a present "any" needs a hit, so an empty or
  // blank-only one refuses. Terms are trimmed, lowercased and sought as substrings: "ship" is
  // found in "relationship". When both lists are given both must hold, so the missing "zz"
  // outweighs the hit on "a". Lowercasing leaves É as it is, so it does not meet é.
  const std::vector<Case> cases = {
      {"{}", "anything", true},
      {R"({"any":[]})", "anything", false},
      {R"({"any":["  "]})", "anything", false},
      {R"({"all":[" Deploy "]})", "please DEPLOY it", true},
      {R"({"any":["ship"]})", "relationship", true},
      {R"({"all":["a","zz"],"any":["a"]})", "a b", false},
      {R"({"all":["\u00c9t\u00e9"]})", "\u00e9t\u00e9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::profile_matches_request(profile(c.rules), c.request), c.matches)
        << c.rules << " " << c.request;
  // No rules at all means no match, unlike the empty rules object above.
  EXPECT_FALSE(job::profile_matches_request(job::JobProfile{}, "x"));
}

TEST(JobProfiles, ApplicationReplacesStepsAndKeepsTheirCommand) {
  testsupport::TempDir dir;
  // Three profiles share priority 5; high wins as the earliest of them, and low loses despite
  // standing first.
  testsupport::write_file(dir.file("tarnwick.jobs.json"), R"({"jobs":{"profiles":{
      "low":{"family":"low","priority":1,"match":{"any":["report"]},"steps":[{"id":"x","title":"x","kind":"k"}]},
      "high":{"family":"fin","priority":5,"role":"analyst","tags":["job","fin"],"metadata":{"b":3},
              "match":{"any":["report"]},
              "steps":[{"id":"g","title":"Gather","kind":"job.analysis",
                        "prompt_template":"${proposal.title} for ${family} in ${workspace}; ${other}",
                        "metadata":{"provider_command":"tool --run"}},
                       {"id":"d","title":"Delegate","kind":"job.delegate","prompt_template":"unused"}]},
      "empty":{"priority":5,"match":{"any":["report"]}},
      "again":{"priority":5,"match":{"any":["report"]},"steps":[{"id":"y","title":"y","kind":"k"}]}}}})");
  auto proposal = job::draft_job_proposal("p1", "a report ${family}", 1, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
  proposal.profile_metadata = parse(R"({"a":1,"b":2})");
  proposal.profile_role = "old";
  EXPECT_EQ(block_on(job::suggest_job_profile_family("a REPORT", dir.path())), "fin");
  auto applied = block_on(job::maybe_apply_job_profile(proposal, dir.path(), "/ws"));
  ASSERT_EQ(applied.steps.size(), 2U);
  // The title brings in its own ${family}, which is filled because titles are substituted before
  // families; the unknown ${other} stays.
  EXPECT_EQ(applied.steps[0].prompt, "a report fin for fin in /ws; ${other}");
  EXPECT_EQ(write(applied.steps[0].metadata), R"({"provider_command":"tool --run"})");
  // A delegate step ignores prompt_template; without a request_template its prompt comes from the
  // proposal's own text.
  EXPECT_EQ(applied.steps[1].prompt, "a report fin");
  EXPECT_EQ(applied.suggested_family, "fin");
  EXPECT_EQ(applied.profile_id, "high");
  EXPECT_EQ(applied.profile_role, "analyst");
  // Metadata is merged key by key: the profile's b replaces 2 with 3 and a survives.
  EXPECT_EQ(write(applied.profile_metadata), R"({"a":1,"b":3})");
  // Profile tags are appended without removing duplicates, hence job twice.
  EXPECT_EQ(applied.tags, (std::vector<std::string>{"job", "job", "fin"}));

  // A matching profile without steps changes nothing.
  auto unchanged = block_on(job::apply_named_job_profile(proposal, dir.path(), "/ws", "empty"));
  EXPECT_EQ(unchanged, proposal);
  EXPECT_EQ(block_on(job::apply_named_job_profile(proposal, dir.path(), "/ws", std::nullopt)), proposal);

  auto meta = proposal;
  meta.profile_metadata = parse(R"({"extension_mode":"  ","provider_mode":" remote "})");
  // Keys are tried in order; the blank first value is passed over and the second is trimmed.
  EXPECT_EQ(job::proposal_profile_metadata_string(meta, {"extension_mode", "provider_mode"}), "remote");
  meta.suggested_family.reset();
  EXPECT_EQ(job::proposal_family(meta), "generic");
}

}  // namespace
