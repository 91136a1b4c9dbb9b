#include "scrivel/tasks/error_json.hpp"

#include "platform/error.hpp"

namespace scrivel {

platform::json::value error_json(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::Error& error) {
    return error.to_json();
  } catch (const std::exception& error) {
    return platform::json::value(error.what());
  }
}

}  // namespace scrivel
