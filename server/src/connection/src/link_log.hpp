// The error event of a failing link operation: logged in its span (the error's display
// text in the field `error`), then returned.
#pragma once

#include <string>

#include "connection/link_util.hpp"
#include "error/connection_error.hpp"
#include "logging/log.hpp"

namespace quillon_backend::connection {

inline error::ConnectionError fail(const logging::Span& span, error::ConnectionError error) {
  std::string text(error::to_string(error));
  QLOG_ERROR(span, kLogTarget, "", {"error", text});
  return error;
}

}  // namespace quillon_backend::connection
