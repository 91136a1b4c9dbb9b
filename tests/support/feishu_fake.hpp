#pragma once
// What the gateway's Feishu tests share: the platform's long-connection frames as the platform sends them.

#include <string>

namespace testsupport {

// A Feishu long-connection data frame of type "event" carrying `payload` (the platform's Protocol Buffers
// envelope: seq_id 1, log_id 2, service 3, method 4, headers 5 as key 1 / value 2, payload 8), its frame
// header "message_id" being `frame_id`.
std::string feishu_event_frame(const std::string& payload, const std::string& frame_id = "mid-1");

}  // namespace testsupport
