#include "channels/feishu/channel.hpp"

namespace channels::feishu {

void FeishuChannel::log_info(const std::string& message) const {
  const auto& context = state_->extension_context;
  if (context && context->logger && context->logger->info) context->logger->info(message);
}

void FeishuChannel::log_warn(const std::string& message) const {
  const auto& context = state_->extension_context;
  if (context && context->logger && context->logger->warn) context->logger->warn(message);
}

}  // namespace channels::feishu
