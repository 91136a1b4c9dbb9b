#pragma once
// Memories and artifacts of the job store over HTTP and RPC. It holds the gateway whose store it reads and
// writes; the gateway's route table (core/routes.cpp) names the path each handler answers.

#include <cstdint>
#include <string>
#include <variant>

#include "gateway/protocol/frames.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

// The hit limit of a memory search: a JSON number truncated toward zero into 32 bits (saturating), else 5.
std::int32_t memory_search_limit(const protocol::Json* max_hits);

class Gateway;

class DataHttp {
 public:
  explicit DataHttp(Gateway& gateway) : gateway_(gateway) {}

  platform::Task<void> handle_list_memories(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_memory(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_memory(internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_search_memories(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);
  platform::Task<protocol::ResponseFrame> handle_memories_create_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame handle_memories_list_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_memories_get_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_memories_search_method(const protocol::RequestFrame& frame) const;
  platform::Task<void> handle_list_artifacts(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_artifact(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<protocol::ResponseFrame> handle_artifacts_get_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame handle_artifacts_list_method(const protocol::RequestFrame& frame) const;

 private:
  // The stored record of a new memory, or the refusal of its write request.
  platform::Task<std::variant<protocol::Json, protocol::ErrorShape>> create_memory(
      const protocol::Json& value);
  std::variant<protocol::Json, protocol::ErrorShape> search_memories(const protocol::Json& value) const;
  Gateway& gateway_;
};

}  // namespace gateway::server
