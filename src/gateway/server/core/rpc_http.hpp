#pragma once
// The RPC endpoint (POST /v1/rpc): request frames read from the body, the dispatch by method name to the
// areas, and the methods of the gateway's own state (connect, health, sessions, configuration).

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateway/protocol/frames.hpp"
#include "gateway/protocol/records.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

class Gateway;

// One RPC method: its name, what answers it, and whether the `connect` answer lists it (an alias is
// answered but not listed).
struct RpcMethod {
  std::string_view name;
  platform::Task<void> (*handler)(Gateway& gateway, const protocol::RequestFrame& frame,
                                  internal::httpx::ResponseWriter& writer);
  bool listed = true;
};

// The RPC methods, in the order the `connect` answer lists them (core/routes.cpp). The dispatch and the
// published names both come from it.
const std::vector<RpcMethod>& rpc_methods();

// The published RPC method names: the listed rows of `rpc_methods()`, in their order.
const std::vector<std::string>& supported_rpc_methods();

// The trimmed string member `key` of the frame's params, or the refusal naming `label` (the request):
// "missing_params" without params, "invalid_params" for params that are not an object, "missing_<key>" for
// a member that is absent, not a string or blank.
std::variant<std::string, protocol::ErrorShape> rpc_required_string_param(const protocol::RequestFrame& frame,
                                                                          std::string_view key,
                                                                          std::string_view label);

class RpcHttp {
 public:
  explicit RpcHttp(Gateway& gateway) : gateway_(gateway) {}

  // One RPC request frame: the handler of its method's row in `rpc_methods()`, or "method_not_found".
  platform::Task<void> handle_request_frame(const protocol::RequestFrame& frame,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_rpc(internal::httpx::Request& request, internal::httpx::ResponseWriter& writer);
  // RPC methods.
  protocol::ResponseFrame connect_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame health_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame sessions_list_method(const protocol::RequestFrame& frame) const;
  platform::Task<protocol::ResponseFrame> sessions_reset_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame config_get_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame config_set_method(const protocol::RequestFrame& frame) const;
  protocol::HealthPayload health_payload() const;

 private:
  Gateway& gateway_;
};

}  // namespace gateway::server
