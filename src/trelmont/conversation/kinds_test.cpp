/*
 * Checks that product ids are trimmed and default to "hollin" before a kind is built from them,
 * and that unrecognized approval decisions read as requested.
 */
#include "trelmont/conversation/kinds.hpp"

#include <gtest/gtest.h>

using namespace trelmont::conversation;

namespace {

TEST(ConversationKinds, NormalizedProductId) {
  struct Case {
    std::string_view id;
    std::string_view normalized;
  };
  // Only space, tab, CR and LF at the ends go: inner spaces, a form feed and a no-break space are
  // kept.
  const Case cases[] = {
      {"", "hollin"}, {" \t\r\n", "hollin"}, {"  scrivel\n", "scrivel"},
      {"a b", "a b"}, {"\fx", "\fx"},        {"\u00a0x", "\u00a0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_product_id(c.id), c.normalized) << c.id;
  EXPECT_EQ(turn_kind(""), "hollin-conversation-turn");
  EXPECT_EQ(conversation_kind("  scrivel  "), "scrivel-conversation");
  EXPECT_EQ(turn_kind("scrivel"), "scrivel-conversation-turn");
}

TEST(ConversationKinds, ApprovalEventKind) {
  EXPECT_EQ(approval_event_kind("approved"), "tool.approval_approved");
  EXPECT_EQ(approval_event_kind("rejected"), "tool.approval_rejected");
  // Matching is case-sensitive, so a capitalized decision falls to the default.
  EXPECT_EQ(approval_event_kind("Approved"), "tool.approval_requested");
  EXPECT_EQ(approval_event_kind(""), "tool.approval_requested");
}

}  // namespace
