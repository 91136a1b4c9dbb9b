#pragma once
// The plugins, channel extensions and workspace views over HTTP and RPC. It holds the gateway whose runtimes
// it reads; the gateway's route table (core/routes.cpp) names the path each handler answers.

#include <string>

#include "gateway/protocol/frames.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

class Gateway;

class PluginsHttp {
 public:
  explicit PluginsHttp(Gateway& gateway) : gateway_(gateway) {}

  platform::Task<void> handle_list_plugins(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_plugin(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_extensions(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_extension(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_workspace(internal::httpx::ResponseWriter& writer);
  protocol::ResponseFrame handle_plugins_list_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_plugins_get_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_workspace_get_method(const protocol::RequestFrame& frame) const;

 private:
  Gateway& gateway_;
};

}  // namespace gateway::server
