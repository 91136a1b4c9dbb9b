// The book checks of a dossier: every source's stored copy must be named relative to the book root, without
// parent segments, must exist, and must resolve (symbolic links followed) to a place inside the book.
#include <optional>

#include "evidence/evidence.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace evidence {

namespace {

// Strips only these four ASCII characters from both ends. Text made up of nothing else leaves b
// equal to e and gives an empty string, which the callers test for.
std::string trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// realpath, or nothing when the path cannot be resolved.
platform::Task<std::optional<std::string>> resolved(std::string path) {
  // Only an OsError turns into "no result"; any other exception still reaches the caller.
  try {
    co_return co_await trelmont::fsx::resolve(std::move(path));
  } catch (const platform::OsError&) {
    co_return std::nullopt;
  }
}

}  // namespace

bool has_parent_escape(std::string_view ref) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = ref.find_first_of("/\\", start);
    std::string_view piece = ref.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece == "..") return true;
    if (end == std::string_view::npos) return false;
    // In "a/../b" the first piece ends at 1, so the next starts at 2 and is "..". A trailing
    // separator leaves an empty last piece, which is no match.
    start = end + 1;
  }
}

platform::Task<EvidenceQualityReceipt> validate_dossier_in_workspace(EvidenceDossier dossier,
                                                                     std::string book_root) {
  namespace fsx = trelmont::fsx;
  // The content rules run first, so their blockers come before the book's and survive both early
  // returns below.
  EvidenceQualityReceipt receipt = validate_dossier(dossier);
  std::vector<std::string> blockers = receipt.blockers;
  const std::string root = trimmed(book_root);
  if (root.empty() || !co_await fsx::exists(root)) {
    blockers.emplace_back("evidence book root does not exist");
    co_return receipt_with_blockers(receipt, std::move(blockers));
  }
  // Needed because each copy is compared by its resolved path: were the root itself a link, its
  // unresolved name would not be a prefix of them.
  std::optional<std::string> real_root = co_await resolved(root);
  if (!real_root) {
    blockers.emplace_back("evidence book root cannot be resolved");
    co_return receipt_with_blockers(receipt, std::move(blockers));
  }
  for (const EvidenceSource& source : dossier.sources) {
    const std::string ref = trimmed(source.artifact_ref);
    // A blank reference is already reported by validate_dossier, so it gets no second blocker
    // here.
    if (ref.empty()) continue;
    const std::string prefix = "source " + source.source_id + " artifact_ref ";
    // Judged on the text alone, before the reference is joined to the root or looked up on disk.
    if (trelmont::pathx::is_absolute(ref) || has_parent_escape(ref)) {
      blockers.push_back(prefix + "must stay relative to the evidence book");
      continue;
    }
    const std::string joined = trelmont::pathx::join(root, ref);
    if (!co_await fsx::exists(joined)) {
      blockers.push_back(prefix + "does not exist");
      continue;
    }
    std::optional<std::string> real = co_await resolved(joined);
    if (!real) {
      blockers.push_back(prefix + "cannot be resolved");
      continue;
    }
    // Both sides are resolved by now, so a link inside the book that points elsewhere is caught
    // here although its name passed the earlier checks.
    if (!fsx::is_within_text(*real_root, *real))
      blockers.push_back(prefix + "resolves outside the evidence book");
  }
  co_return receipt_with_blockers(receipt, std::move(blockers));
}

}  // namespace evidence
