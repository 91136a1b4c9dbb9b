#pragma once
// Chat bindings: a chat scope tied to an artifact query, so questions asked in that scope search the job
// outputs the query selects. Kept in the job store's chat_bindings.json, keyed by id; confirmation saves
// the bindings a compiled proposal carries, and question answering looks them up by id.
//
// JSON form: {"id","title" (only when present),"artifact_query","scope","created_at","updated_at"}.
// Decoding reads the keys in that order, failing at once on a wrong type at the key's path ("String::
// from_json: expected string", a present null title included; ArtifactQuery's own errors; "Array::
// from_json: expected array"; "Int::from_json: expected number" / "Int::from_json: overflow"), then reports
// a missing key at the object's path in the order updated_at, scope, id, created_at, artifact_query.
// Unknown keys are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/artifacts.hpp"
#include "job/store/record_reader.hpp"
#include "job/time.hpp"

namespace job {

struct ChatBinding {
  static constexpr std::string_view type_name = "ChatBinding";

  std::string id;
  std::optional<std::string> title;
  ArtifactQuery artifact_query;
  std::vector<std::string> scope;
  JobTime created_at = 0;
  JobTime updated_at = 0;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  static ChatBinding from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatBinding&, const ChatBinding&) = default;
};

// The job store's map key of a binding.
inline std::string store_key(const ChatBinding& b) { return b.id; }

}  // namespace job
