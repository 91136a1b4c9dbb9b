/*
 * Checks how wiki-building tasks are split into bounded substeps, against temporary workspaces
 * filled with hints, packets and pages. Most cases write files, run the planner to its end and
 * compare the substep titles in order, since order and bounds are part of the contract. Exact
 * prompt fragments are then searched for, line feeds included, so a list that gains or loses an
 * item breaks the match. Within a test the workspace accumulates: later expectations rest on files
 * put there earlier, so moving a step can change what the planner sees.
 */
#include "job/research/wiki_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job/engine/source_mounts.hpp"
#include "job/paths.hpp"
#include "job/research/wiki_plan_research.hpp"
#include "job/research/wiki_plan_revision.hpp"
#include "job/research/wiki_plan_sources.hpp"
#include "support/run.hpp"

namespace job {
namespace {

using platform::block_on;

// Creates the parent directories first, so a test can name a nested path in an empty workspace.
// Tests also call it again for the same path and rely on the new content replacing the old.
void put(const std::string& root, const std::string& relative, const std::string& content) {
  std::filesystem::path path = std::filesystem::path(root) / relative;
  std::filesystem::create_directories(path.parent_path());
  testsupport::write_file(path.string(), content);
}

// A page long enough to count as complete.
std::string complete_page(const std::string& heading) {
  // The filler alone passes the 1,200-unit limit: heading "B" gives 2 + 1 + 1 + 1300 = 1304 units.
  // The text must not contain the placeholder, or the page would count as unfinished.
  return "# " + heading + "\n" + std::string(1300, 'x');
}

// The kind goes in unchanged, so callers can pass odd case or white space to test its
// normalisation. The title is fixed because prompts and the envelope summary are compared with it.
ProviderTaskSpec task_of(const std::string& kind) {
  return ProviderTaskSpec{.id = "t-" + kind, .title = "Tide pools", .kind = kind};
}

// The entity page is derived from this book id: "research-tide-pools" becomes
// wiki/entities/tide-pools.md, without the "research-" prefix.
ProviderTaskWorkerContext context_in(const std::string& root) {
  ProviderTaskWorkerContext context;
  context.book_id = "research-tide-pools";
  context.workspace_root = root;
  return context;
}

// Also checks the kind of the substeps it passes over, so a test that compares titles covers that
// too.
std::vector<std::string> titles(const std::vector<AdaptiveSubstepPayload>& substeps) {
  std::vector<std::string> out;
  for (const auto& s : substeps) {
    out.push_back(s.title);
    EXPECT_EQ(s.kind, "job.analysis");
  }
  return out;
}

// Goes through the choice by task kind rather than calling one plan builder, so an empty result
// can mean an unknown kind or nothing to do.
std::vector<std::string> plan_titles(const std::string& kind, const std::string& root) {
  return titles(block_on(provider_task_precompiled_substeps(task_of(kind), context_in(root))));
}

TEST(WikiPlan, NamesSlugsAndSmallHelpers) {
  // The three characters " & " collapse into one hyphen, and the final "!" leaves none behind.
  EXPECT_EQ(provider_task_wiki_page_slug("Tide Pools & Reef Life!"), "tide-pools-reef-life");
  EXPECT_EQ(provider_task_wiki_page_slug("?!"), "topic");
  // Dots and slashes are separators like other punctuation, and a leading run is dropped, so a
  // title cannot climb out of its directory.
  EXPECT_EQ(provider_task_wiki_page_slug("../../etc/passwd"), "etc-passwd");
  EXPECT_EQ(provider_task_wiki_page_slug(std::string(70, 'a')), std::string(64, 'a'));
  // The two bytes of the accented letter and the space after it form one run, hence a single
  // hyphen: non-ASCII letters are not kept.
  EXPECT_EQ(provider_task_wiki_page_slug("caf\xC3\xA9 bar"), "caf-bar");
  EXPECT_EQ(provider_task_entity_page_from_context(context_in("/w")), "wiki/entities/tide-pools.md");
  EXPECT_EQ(provider_task_concept_page_from_source("wiki/sources/Reef Survey.md"),
            "wiki/concepts/reef-survey.md");
  // Unlike the concept page, the synthesis page keeps the case and the space of the source name
  // and adds "-notes".
  EXPECT_EQ(provider_task_synthesis_page_from_source("wiki/sources/Reef Survey.md"),
            "wiki/synthesis/Reef Survey-notes.md");
  EXPECT_EQ(provider_task_materialize_substep_title("wiki/sources/tide-pools.md"), "Materialize tide-pools");
  // A packet title slugs to one plain segment, whatever it holds.
  EXPECT_EQ(
      provider_task_default_source_page_from_packet("raw/bootstrap/p.md", "  # Bootstrap Packet: ../x/Y \n"),
      "wiki/sources/" + safe_step_file_segment("../x/Y") + ".md");
  // The first title line is empty, and the later one is not used in its place: the name falls back
  // to the packet's file name, "lane".
  EXPECT_EQ(provider_task_default_source_page_from_packet("raw/bootstrap/lane.md",
                                                          "# Bootstrap Packet:\n# Bootstrap Packet: Later"),
            "wiki/sources/" + safe_step_file_segment("lane") + ".md");
  EXPECT_EQ(provider_task_bootstrap_packet_slug("docs/Guide.md", 1),
            safe_step_file_segment("Guide") + "-lane-1");
  EXPECT_TRUE(provider_task_bootstrap_packet_slug("x/.md", 2).starts_with("step-"));
  EXPECT_EQ(provider_task_chunk_strings({"a", "b", "c"}, 2),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  // A chunk size of zero yields no chunks, not one chunk holding everything.
  EXPECT_TRUE(provider_task_chunk_strings({"a"}, 0).empty());
  std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(provider_task_bounded_pages(five, 3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(provider_task_bounded_pages(five, -1).empty());
  // The level-two heading is passed over, the indented level-one heading is trimmed on both sides,
  // and it wins over the later "# Other".
  EXPECT_EQ(provider_task_first_markdown_heading("\n## Overview\n   # Reef Survey  \n# Other"),
            "Reef Survey");
  // None of the three lines counts: no space after the sign, no text after it, and a second-level
  // heading.
  EXPECT_EQ(provider_task_first_markdown_heading("#Notes\n# \n## Deep"), "");
  // Backticks and commas end a path. The .txt file, the repeated page and the page outside the
  // requested prefix are all dropped, which leaves one.
  EXPECT_EQ(provider_task_extract_candidate_pages_from_markdown(
                "See `wiki/sources/x.md`, wiki/sources/notes.txt\nand wiki/sources/x.md, wiki/entities/y.md",
                {"wiki/sources/"}),
            (std::vector<std::string>{"wiki/sources/x.md"}));
}

TEST(WikiPlan, KindsAndGatherLanes) {
  testsupport::TempDir ws;
  // The hyphenated spelling is not a known kind: with an underscore, the same empty workspace
  // would give four substeps.
  EXPECT_TRUE(plan_titles("knowledge-revise", ws.path()).empty());
  EXPECT_TRUE(plan_titles("gather", ws.path()).empty());
  EXPECT_TRUE(plan_titles("bootstrap_gather", ws.path()).empty());
  // Without substeps there is no envelope at all, rather than one with an empty list.
  EXPECT_FALSE(
      block_on(provider_task_precompiled_envelope(task_of("bootstrap_gather"), context_in(ws.path()))));

  // The hinted file lies outside the workspace but exists, which is what separates it from
  // /missing/c.md below.
  testsupport::TempDir outside;
  put(outside.path(), "h1.md", "x");
  std::string absolute = outside.path() + "/h1.md";
  put(ws.path(), "raw/bootstrap/SOURCE_HINTS.md",
      "## Local Repository Follow-Up\n- " + absolute + "\n- docs/b.md\n- /missing/c.md\n- d.md\n- e.md\n");
  // Surrounding white space and letter case in the kind must not matter.
  auto lanes =
      block_on(provider_task_precompiled_substeps(task_of(" Bootstrap_Gather\n"), context_in(ws.path())));
  // Five hints make two lanes of two files; the fifth hint, e.md, gets no lane.
  EXPECT_EQ(titles(lanes), (std::vector<std::string>{"Gather bootstrap lane 1", "Gather bootstrap lane 2"}));
  ASSERT_EQ(lanes.size(), 2u);
  std::string alias = source_hint_mounted_relative_path(absolute);
  const std::string& first = lanes[0].prompt;
  EXPECT_TRUE(
      first.starts_with("Apply one bounded gather slice of the provider task Tide pools.\nProvider output"));
  EXPECT_NE(
      first.find("Inspect only these high-signal local files first:\n- " + alias + "\n- docs/b.md\nWrite"),
      std::string::npos)
      << first;
  // The packet name comes from the mounted alias and the lane number, not from the absolute path
  // in the hints.
  EXPECT_NE(first.find("- raw/bootstrap/" + provider_task_bootstrap_packet_slug(alias, 1) + ".md\n"),
            std::string::npos);
  // Every hint, the fifth included, shows in the mounted-source section; the missing absolute one as written.
  EXPECT_NE(first.find("- mounted-sources/MANIFEST.md\n- " + alias +
                       "\n- docs/b.md\n- /missing/c.md\n- d.md\n- e.md\n"),
            std::string::npos);
  EXPECT_NE(lanes[1].prompt.find("first:\n- /missing/c.md\n- d.md\nWrite"), std::string::npos);

  // The research contract replaces the lanes with the two research substeps.
  ProviderTaskSpec research = task_of("bootstrap_gather");
  // The hints are still in the workspace, so it is this file name in the prompt that switches the
  // plan.
  research.prompt = "Write raw/bootstrap/research-question.md";
  auto substeps = block_on(provider_task_precompiled_substeps(research, context_in(ws.path())));
  EXPECT_EQ(titles(substeps),
            (std::vector<std::string>{"Write research evidence packet", "Write deep research report"}));
  ASSERT_EQ(substeps.size(), 2u);
  EXPECT_NE(substeps[0].prompt.find("only these files for this slice:\n- raw/bootstrap/research-question.md\n"
                                    "- raw/bootstrap/search-log.md\n"),
            std::string::npos);
  EXPECT_NE(substeps[1].prompt.find("for this slice:\n- raw/bootstrap/deep-report.md\nThe search log"),
            std::string::npos);
  EXPECT_TRUE(substeps[1].prompt.starts_with(
      "Apply this bounded research dossier slice for provider task Tide pools.\n\nSlice goal: Use the "
      "research-report skill"));
}

TEST(WikiPlan, MaterializationFromPackets) {
  testsupport::TempDir ws;
  // The files that must not count as packets name never.md, so one wrongly read would show up as
  // an extra candidate page.
  put(ws.path(), "raw/bootstrap/RESEARCH_REQUEST.md", "wiki/sources/never.md");
  put(ws.path(), "raw/bootstrap/SOURCE_HINTS.md", "wiki/sources/never.md");
  put(ws.path(), "raw/bootstrap/notes.txt", "wiki/sources/never.md");
  // A directory whose name ends in .md must be skipped as well.
  std::filesystem::create_directories(ws.path() + "/raw/bootstrap/dir.md");
  put(ws.path(), "raw/bootstrap/b-lane-2.md",
      "# Bootstrap Packet: Reef\n- `wiki/sources/a.md` wiki/sources/b.md wiki/sources/c.md\n");
  put(ws.path(), "raw/bootstrap/a-lane-10.md",
      "- wiki/sources/a.md, wiki/sources/d.md wiki/sources/e.md "
      "wiki/sources/f.md");
  // The exclusion of the request file is case-sensitive: in lower case it is an ordinary packet,
  // even though it names no page.
  put(ws.path(), "raw/bootstrap/research_request.md", "no pages");
  // Length decides before the alphabet: 25, 26 and 33 characters, so b-lane-2.md comes before
  // a-lane-10.md.
  EXPECT_EQ(block_on(provider_task_bootstrap_packet_paths(ws.path())),
            (std::vector<std::string>{"raw/bootstrap/b-lane-2.md", "raw/bootstrap/a-lane-10.md",
                                      "raw/bootstrap/research_request.md"}));
  put(ws.path(), "wiki/sources/b.md", complete_page("B"));
  // Long enough to be complete, but the placeholder alone makes it need revision.
  put(ws.path(), "wiki/sources/c.md", complete_page("C") + "_None yet._");
  // Six candidates, one complete: the first four that need revision.
  EXPECT_EQ(plan_titles("source_materialize", ws.path()),
            (std::vector<std::string>{"Materialize a", "Materialize c", "Materialize d", "Materialize e"}));
  // Called directly, the builder gives substeps even for a kind the test made up.
  auto substeps = block_on(provider_task_source_materialize_substeps(task_of("x"), context_in(ws.path())));
  ASSERT_FALSE(substeps.empty());
  EXPECT_NE(substeps[0].prompt.find("Read the gathered bootstrap packet(s):\n- raw/bootstrap/b-lane-2.md\n"
                                    "- raw/bootstrap/a-lane-10.md\n- raw/bootstrap/research_request.md\n"
                                    "Materialize or revise only this durable page:\n- wiki/sources/a.md\n"),
            std::string::npos)
      << substeps[0].prompt;

  // Without named pages, one default page per packet, untested.
  testsupport::TempDir plain;
  // Both packets have the same title and so the same default page, which must be planned once; p3
  // has no title and takes its file name.
  put(plain.path(), "raw/bootstrap/p1.md", "# Bootstrap Packet: Reef\n");
  put(plain.path(), "raw/bootstrap/p2.md", "# Bootstrap Packet: Reef\n");
  put(plain.path(), "raw/bootstrap/p3.md", "nothing");
  EXPECT_EQ(plan_titles("review_finalize", plain.path()),
            (std::vector<std::string>{"Materialize " + safe_step_file_segment("Reef"),
                                      "Materialize " + safe_step_file_segment("p3")}));
}

TEST(WikiPlan, RevisionCoverageCatalogAndReview) {
  testsupport::TempDir ws;
  put(ws.path(), "wiki/sources/a.md", "# Alpha Survey\n");
  // A level-two heading gives this source no title, and the coverage checks below never ask for it
  // to be cited.
  put(ws.path(), "wiki/sources/b.md", "## no heading\n");
  put(ws.path(), "wiki/synthesis/overview.md", "Cites [x](../sources/a.md).");
  put(ws.path(), "wiki/synthesis/claims.md", " \n");
  // Pages from the sources: entity, the two concept pages (the notes page of a is cut by the bound of three),
  // then the catalog.
  auto plan =
      block_on(provider_task_precompiled_substeps(task_of("Knowledge_Revise "), context_in(ws.path())));
  EXPECT_EQ(titles(plan),
            (std::vector<std::string>{"Revise tide-pools", "Revise a", "Revise b", "Refresh wiki catalog"}));
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_NE(plan[0].prompt.find("workspace.\n\nKeep claims bounded"), std::string::npos) << plan[0].prompt;
  EXPECT_NE(plan[3].prompt.find(
                "Durable knowledge pages expected from this revision:\n- wiki/entities/tide-pools.md\n"
                "- wiki/concepts/a.md\n- wiki/concepts/b.md\n"),
            std::string::npos);
  // The overview already cites a, while the blank claims page cites nothing, so just the latter is
  // returned.
  EXPECT_EQ(block_on(provider_task_synthesis_pages_needing_source_coverage(
                ws.path(), {"wiki/sources/a.md", "wiki/sources/b.md"})),
            (std::vector<std::string>{"wiki/synthesis/claims.md"}));
  EXPECT_EQ(block_on(provider_task_missing_source_coverage_prompt(ws.path(), "wiki/synthesis/overview.md")),
            "Source coverage repair requirements:\n- none");
  // For this page, which does not exist here, the prompt is empty, which differs from the "- none"
  // text of a covered page.
  EXPECT_EQ(block_on(provider_task_missing_source_coverage_prompt(ws.path(), "wiki/synthesis/map.md")), "");
  // Without the leading "../" the path does not count as a citation, so the source is demanded
  // again.
  put(ws.path(), "wiki/synthesis/overview.md", "links sources/a.md only");
  EXPECT_TRUE(block_on(provider_task_missing_source_coverage_prompt(ws.path(), "wiki/synthesis/overview.md"))
                  .ends_with("evidence warrants it.\n- [Alpha Survey](../sources/a.md)"));

  // Packets naming knowledge pages: those that need revision, then the uncited surfaces, three at most.
  put(ws.path(), "raw/bootstrap/p.md", "wiki/concepts/done.md wiki/queries/q.md");
  put(ws.path(), "wiki/concepts/done.md", complete_page("Done"));
  // The complete page done.md drops out; the missing q.md comes first, and the two surfaces fill
  // the bound of three.
  EXPECT_EQ(
      plan_titles("knowledge_revise", ws.path()),
      (std::vector<std::string>{"Revise q", "Revise overview", "Revise claims", "Refresh wiki catalog"}));
  put(ws.path(), "wiki/queries/q.md", complete_page("Q"));
  // The source's title in the text is enough as a citation. These pages stay far below 1,200
  // units, yet they are not planned, since no packet names them and coverage is met.
  put(ws.path(), "wiki/synthesis/overview.md", "Alpha Survey");
  put(ws.path(), "wiki/synthesis/claims.md", "Alpha Survey");
  // With nothing left to revise, the catalog refresh disappears too.
  EXPECT_TRUE(plan_titles("knowledge_revise", ws.path()).empty());

  // Existing source pages lead to the closeout, though both are too short to count as complete.
  auto review = block_on(provider_task_precompiled_substeps(task_of("review"), context_in(ws.path())));
  EXPECT_EQ(titles(review), (std::vector<std::string>{"Finalize provider review"}));
  ASSERT_EQ(review.size(), 1u);
  EXPECT_TRUE(review[0].prompt.starts_with(
      "Apply the bounded closeout slice of provider task Tide pools.\nDurable source pages already present:\n"
      "- wiki/sources/a.md\n- wiki/sources/b.md\nReconcile only"));

  auto envelope = block_on(provider_task_precompiled_envelope(task_of("review"), context_in(ws.path())));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->verdict, "needs_subplan");
  EXPECT_EQ(envelope->summary,
            "Split provider task Tide pools into bounded workspace edits derived from gathered bootstrap "
            "material.");
  // The envelope plans anew from the unchanged workspace and must arrive at equal substeps,
  // prompts included.
  EXPECT_EQ(envelope->suggested_substeps, review);
  EXPECT_FALSE(envelope->substeps);
  EXPECT_FALSE(envelope->missing_inputs);
}

// A revision can be planned from nothing, as missing pages count as needing work: the entity page
// from the book id, then the two synthesis surfaces. A review has no such fallback and plans
// nothing.
TEST(WikiPlan, RevisionWithoutSourcesOrMaterialization) {
  testsupport::TempDir ws;
  EXPECT_EQ(plan_titles("knowledge_revise", ws.path()),
            (std::vector<std::string>{"Revise tide-pools", "Revise overview", "Revise claims",
                                      "Refresh wiki catalog"}));
  EXPECT_TRUE(plan_titles("review", ws.path()).empty());
}

}  // namespace
}  // namespace job
