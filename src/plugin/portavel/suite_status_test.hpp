#pragma once
// The suite status file the gateway tests write: a running Portavel service and the base URL it is reached
// at.

#include <gtest/gtest.h>

#include <string>

namespace plugin::portavel::fixtures {

// The text of a suite status (.ostrane/suite-status.json) whose Portavel manifest names `base_url`.
inline std::string gateway_status(const std::string& base_url) {
  return R"({"contract":"ostrane.status.v2","service":"portavel","manifest":{"contract":"ostrane.service.v1",)"
         R"("service":"portavel","baseUrl":")" +
         base_url + R"("}})";
}

}  // namespace plugin::portavel::fixtures
