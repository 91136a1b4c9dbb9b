// The files a gateway shares with the others of its home: a channel account's intake log and the memory of
// signed Weixin callbacks, read line by line as any of them may have left them (cut short, written over,
// or made by hand). Reading never fails; every pending entry names an owner that is an identity (it names
// a file) and an entry id, and no message is pending under two entries; a rewrite reads back as the same
// records, and rewriting that gives the same text.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channels/intake/log.hpp"
#include "channels/weixin/replay.hpp"
#include "fuzz.hpp"

namespace {

template <class Records>
void fold_lines(Records& records, std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n')) {
    records.fold(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

struct Seen {
  std::string id, owner, message_id;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> pending_of(const channels::intake::IntakeRecords& records) {
  std::vector<Seen> out;
  for (const auto* e : records.pending()) out.push_back({e->id, e->owner, e->message.id});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  channels::intake::IntakeRecords log;
  fold_lines(log, text);
  std::set<std::string> pending_messages;
  for (const auto* e : log.pending()) {
    FUZZ_CHECK(pending_messages.insert(e->message.id).second);
    FUZZ_CHECK(channels::intake::is_owner_id(e->owner));
    FUZZ_CHECK(!e->id.empty());
    FUZZ_CHECK(log.knows_message(e->message.id));
    FUZZ_CHECK(log.find(e->id) == e);
  }
  const std::string rewritten = log.compacted();
  channels::intake::IntakeRecords again;
  fold_lines(again, rewritten);
  FUZZ_CHECK(pending_of(again) == pending_of(log));
  FUZZ_CHECK(again.live_lines() == again.lines());
  FUZZ_CHECK(!again.compaction_due());
  FUZZ_CHECK(again.compacted() == rewritten);

  channels::weixin::SignedCallbackMemory callbacks;
  fold_lines(callbacks, text);
  FUZZ_CHECK(callbacks.size() <= log.lines());
  const std::string kept = callbacks.compacted();
  channels::weixin::SignedCallbackMemory read;
  fold_lines(read, kept);
  FUZZ_CHECK(read.size() == callbacks.size());
  FUZZ_CHECK(read.compacted() == kept);
  return 0;
}
