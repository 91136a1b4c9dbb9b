// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/claim_state.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/proofs/receipts.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/session/store.hpp"

namespace json = platform::json;

namespace scrivel {

platform::Task<json::object> Daemon::runtime_claim_state_payload(std::string session_id,
                                                                 std::string book_root) {
  auto path = session_journal_path(book_root, session_id);
  auto records = co_await read_session_journal_records(path);
  co_return runtime_claim_state_of_records(session_id, book_root, *records, path);
}

platform::Task<void> Daemon::runtime_claim_state(internal::httpx::Request& request,
                                                 internal::httpx::ResponseWriter& writer,
                                                 std::string session_id) {
  auto book_root = request_book_root(request);
  auto path = session_journal_path(book_root, session_id);
  std::string text;
  {
    auto records = co_await read_session_journal_records(path);
    text = runtime_claim_state_text_of_records(session_id, book_root, *records, path);
  }
  co_await write_json_answer(writer, std::move(text));
}

platform::Task<void> Daemon::scrivel_runtime_claim(internal::httpx::Request& request,
                                                   internal::httpx::ResponseWriter& writer,
                                                   std::string session_id) {
  auto [body, book_root] = co_await read_book_request(request, "Scrivel runtime claim", session_id);
  std::optional<ScrivelSessionLocks::Guard> guard(co_await session_locks.lock(session_id));
  auto path = session_journal_path(book_root, session_id);
  // The states the answer carries are written as text, one claim item at a time, never held as documents;
  // the claim is decided on the first item of each class.
  std::string previous_text;
  json::value previous;
  {
    auto records = co_await read_session_journal_records(path);
    previous_text = runtime_claim_state_text_of_records(session_id, book_root, *records, path);
    previous = runtime_claim_state_of_records(session_id, book_root, *records, path, ClaimItems::FirstOfEach);
  }
  auto receipts = runtime_claim_receipts(session_id, book_root, previous, body, clock->now());
  json::array claimed;
  for (auto& receipt : receipts) {
    auto command_id = scrivel_json_string(receipt, "command_id", "");
    // Another claimer (a task of this daemon or another daemon on the book) may have taken the command
    // since the state was read: the claim is decided again under the journal's lock.
    if (co_await append_session_journal_if(book_root, session_id, "runtime-receipt", receipt.as_object(),
                                           claim_still_first(command_id, path))) {
      co_await end_taken_over_claim(previous.as_object(), path);
      claimed.push_back(receipt);
    }
  }
  std::string current_text;
  {
    auto records = co_await read_session_journal_records(path);
    current_text = runtime_claim_state_text_of_records(session_id, book_root, *records, path);
  }

  auto out = session_record_head("scrivel-runtime-claim", session_id, book_root);
  out["claimed_count"] = static_cast<std::int64_t>(claimed.size());
  out["claimed_commands"] = std::move(claimed);
  guard.reset();  // a slow reader of the answer does not hold the session up
  auto text = write_pretty_nesting(
      out, {{"claim_state", std::move(current_text)}, {"previous_claim_state", std::move(previous_text)}});
  writer.header.set("Content-Type", "application/json");
  writer.write_header(202, "Accepted");
  co_await writer.write(text);
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
