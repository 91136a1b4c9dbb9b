/*
 * Derives job-store names from ids and refuses ids that cannot be a single path component. A step
 * id goes through two independent passes: one builds a readable slug, the other hashes the
 * untouched id, and the two results are joined with "-". The component check changes nothing: it
 * returns quietly or raises, so a caller runs it before using the id in a path. No mutable state
 * is shared.
 */
#include "job/paths.hpp"

#include <cstdint>

#include "platform/text/utf.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace job {

namespace {

constexpr std::size_t kSlugUnits = 48;

bool is_slug_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Needs r between 1 and 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// One mixing round per UTF-16 unit, so a character outside the basic plane takes two rounds.
// Unsigned arithmetic wraps by definition, which the multiplications rely on. An empty text skips
// the loop and only gets the final mixing, so it still has a non-trivial hash.
std::uint32_t unsigned_string_hash(std::string_view step_id) {
  std::uint32_t h = 374761393u;
  for (char16_t unit : platform::utf::to_utf16(step_id)) {
    h += 4u;
    h += static_cast<std::uint32_t>(unit) * 3266489917u;
    h = rotl(h, 17) * 668265263u;
  }
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  h *= 3266489917u;
  h ^= h >> 16;
  return h;
}

// The decimal absolute value of the hash read as signed.
std::string magnitude_text(std::uint32_t h) {
  // Widened to 64 bits before negating, because -2147483648 has no positive 32-bit counterpart.
  // For "abc", -771846975 becomes "771846975".
  auto signed_value = static_cast<std::int64_t>(static_cast<std::int32_t>(h));
  return std::to_string(signed_value < 0 ? -signed_value : signed_value);
}

}  // namespace

std::int32_t string_hash(std::string_view text) {
  return static_cast<std::int32_t>(unsigned_string_hash(text));
}

std::string tarnwick_jobs_root(std::string_view workspace_root) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(workspace_root),
                                             "tarnwick", "jobs");
}

std::string safe_step_file_segment(std::string_view step_id) {
  std::string slug;
  // Starting as if a separator had just been written keeps leading separators out of the slug.
  bool after_separator = true;
  std::size_t pos = 0;
  while (pos < step_id.size()) {
    char32_t c = platform::utf::next_code_point(step_id, pos);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (is_slug_char(c)) {
      // Only a further kept character ends the scan; separators met at the limit are skipped by
      // the branch below.
      if (slug.size() >= kSlugUnits) break;
      slug.push_back(static_cast<char>(c));
      after_separator = false;
    } else if (!after_separator && slug.size() < kSlugUnits) {
      slug.push_back('-');
      after_separator = true;
    }
  }
  // Drops a trailing "-": "--a__b--" is collected as "a-b-" and becomes "a-b".
  std::size_t first = slug.find_first_not_of('-');
  slug =
      first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "step";
  return slug + "-" + magnitude_text(unsigned_string_hash(step_id));
}

InvalidStoreId::InvalidStoreId(std::string_view what, std::string_view id, std::string_view reason)
    : platform::Failure("Invalid " + std::string(what) + " \"" + std::string(id) +
                        "\" for a job store path: " + std::string(reason)) {}

void check_path_component(std::string_view what, std::string_view id,
                          std::span<const std::string_view> reserved) {
  if (id.empty()) throw InvalidStoreId(what, id, "it is empty");
  if (id == "." || id == "..") throw InvalidStoreId(what, id, "it names a directory itself");
  if (id.find('/') != std::string_view::npos) throw InvalidStoreId(what, id, "it contains \"/\"");
  if (id.find('\0') != std::string_view::npos) throw InvalidStoreId(what, id, "it contains a NUL character");
  for (std::string_view name : reserved)
    if (id == name) throw InvalidStoreId(what, id, "it is the name of a store entry");
}

std::span<const std::string_view> store_root_entry_names() {
  // Static storage keeps the returned span valid after the call. An entry missing here would not
  // be refused as a reserved name.
  static constexpr std::string_view kNames[] = {".store.lock",
                                                "definitions.json",
                                                "job_proposals.json",
                                                "notification_preferences.json",
                                                "chat_bindings.json",
                                                "memories.json",
                                                "controller_states.json",
                                                "controller_iterations.json",
                                                "controller_lineage.json",
                                                "controller_decisions.json",
                                                "index",
                                                "runs",
                                                "artifacts",
                                                "checkpoints"};
  return kNames;
}

}  // namespace job
