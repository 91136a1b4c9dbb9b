#pragma once
// Kinds derived from a product id: the conversation and conversation-turn kinds of a product's journal, and
// the event kinds of tool approvals.

#include <string>
#include <string_view>

namespace trelmont::conversation {

// The id without surrounding spaces, tabs, line feeds and carriage returns; "hollin" when nothing is left.
std::string normalized_product_id(std::string_view product_id);
// <normalized id>-conversation
std::string conversation_kind(std::string_view product_id);
// <normalized id>-conversation-turn
std::string turn_kind(std::string_view product_id);
// "approved" and "rejected" give their event kinds; any other text "tool.approval_requested".
std::string approval_event_kind(std::string_view decision);

}  // namespace trelmont::conversation
