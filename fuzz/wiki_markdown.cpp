// Texts of a book workspace that models of earlier steps wrote and the plans read: the research packet
// (bullet sections, the research question), bootstrap packets (named pages, the packet title) and page
// headings, plus previews of fetched pages. Named pages stay under their prefix without a ".." segment,
// derived page names stay single segments under wiki/, previews are one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "job/research/dossier.hpp"
#include "job/research/dossier_notes.hpp"
#include "job/research/wiki_plan_revision.hpp"
#include "job/research/wiki_plan_sources.hpp"

namespace {

bool one_segment_under(const std::string& path, const std::string& dir) {
  if (!path.starts_with(dir) || !path.ends_with(".md")) return false;
  std::string rest = path.substr(dir.size());
  return rest.find('/') == std::string::npos && rest != ".." && rest != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::text_of(data, size));
  for (const std::string& item : job::provider_task_markdown_bullet_section(text, "Web Search First"))
    FUZZ_CHECK(!item.empty() && item.find('\n') == std::string::npos);
  std::string question = job::provider_task_research_question_summary(text, "");
  FUZZ_CHECK(!question.empty());
  std::string preview = job::provider_task_first_nonblank_lines(text, 4);
  FUZZ_CHECK(!preview.empty() && preview.find('\n') == std::string::npos);
  const std::vector<std::string> prefixes = {"wiki/sources/", "wiki/concepts/"};
  for (const std::string& page : job::provider_task_extract_candidate_pages_from_markdown(text, prefixes)) {
    FUZZ_CHECK(page.ends_with(".md"));
    FUZZ_CHECK(page.find("/../") == std::string::npos);
  }
  FUZZ_CHECK(one_segment_under(job::provider_task_default_source_page_from_packet("raw/bootstrap/p.md", text),
                               "wiki/sources/"));
  FUZZ_CHECK(one_segment_under(job::provider_task_concept_page_from_source(text), "wiki/concepts/"));
  std::string slug = job::provider_task_wiki_page_slug(text);
  FUZZ_CHECK(!slug.empty() && slug.size() <= 64 && slug.find('/') == std::string::npos);
  FUZZ_CHECK(job::provider_task_first_markdown_heading(text).find('\n') == std::string::npos);
  for (const std::string& url : job::provider_task_github_raw_readme_candidates(text))
    FUZZ_CHECK(url.starts_with(job::dossier_web_settings().code_raw_base));
  return 0;
}
