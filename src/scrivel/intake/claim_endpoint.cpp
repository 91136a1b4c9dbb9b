// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/claim_state.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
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
  // Held in pieces, never grown as one string; the view (and the records it reads) is gone once they are
  // made.
  auto pieces = pretty_pieces(
      runtime_claim_state_view(session_id, book_root, co_await read_session_journal_records(path), path));
  co_await write_json_answer(writer, std::move(pieces));
}

platform::Task<void> Daemon::scrivel_runtime_claim(internal::httpx::Request& request,
                                                   internal::httpx::ResponseWriter& writer,
                                                   std::string session_id) {
  auto [body, book_root] = co_await read_book_request(request, "Scrivel runtime claim", session_id);
  std::optional<ScrivelSessionLocks::Guard> guard(co_await session_locks.lock(session_id));
  auto path = session_journal_path(book_root, session_id);
  // The states the answer carries are never held as documents: the previous one is written as text (in
  // pieces) before the claim, the current one while the answer goes out, one claim item at a time. The
  // claim is decided on the first item of each class of the previous state.
  json::object previous_first;
  auto previous_text = pretty_pieces(runtime_claim_state_view(
      session_id, book_root, co_await read_session_journal_records(path), path, &previous_first));
  const json::value previous(std::move(previous_first));
  auto receipts = runtime_claim_receipts(session_id, book_root, previous, body, clock->now());
  json::array claimed;
  for (auto& receipt : receipts) {
    auto command_id =
        internal::jsonx::lenient_field<&journal_forms::RuntimeReceipt::command_id>(receipt).value_or("");
    // Another claimer (a task of this daemon or another daemon on the book) may have taken the command
    // since the state was read: the claim is decided again under the journal's lock.
    if (co_await append_session_journal_if(book_root, session_id, "runtime-receipt", receipt.as_object(),
                                           claim_still_first(command_id, path))) {
      co_await end_taken_over_claim(previous.as_object());
      claimed.push_back(receipt);
    }
  }
  auto current =
      runtime_claim_state_view(session_id, book_root, co_await read_session_journal_records(path), path);

  auto out = session_record_head("scrivel-runtime-claim", session_id, book_root);
  out["claimed_count"] = static_cast<std::int64_t>(claimed.size());
  out["claimed_commands"] = std::move(claimed);
  guard.reset();  // a slow reader of the answer does not hold the session up
  std::vector<std::pair<std::string, PrettyNesting::Member>> nested;
  nested.emplace_back("claim_state", std::move(current));
  nested.emplace_back("previous_claim_state", std::move(previous_text));
  PrettyNesting answer(out, std::move(nested));
  writer.header.set("Content-Type", "application/json");
  writer.write_header(202, "Accepted");
  // Written as it is made, in pieces of about 64 KiB (a large answer goes out chunked).
  constexpr std::size_t kPiece = 64U << 10;
  std::string piece;
  while (answer.next(piece)) {
    if (piece.size() < kPiece) continue;
    co_await writer.write(piece);
    piece.clear();
  }
  co_await writer.write(piece);
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
