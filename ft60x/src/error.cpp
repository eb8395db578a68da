/*
 * Builds D3xxError values of each kind and renders them as debug text, which also becomes the
 * message of D3xxException. Codes 1 to 32 are Status and any other value, including 0, is
 * UnknownStatus; the loader's check never passes 0 here because it treats 0 as success.
 * throw_exception_from_error throws a D3xxException carrying the error and ignores the source
 * location.
 */
#include "ft60x/error.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace ft60x {

D3xxError D3xxError::status(std::uint64_t value) {
  // 32 is still Status, while 33 and the largest uint64 value are UnknownStatus. The raw value is
  // kept in status_ either way.
  D3xxError error(value >= 1 && value <= 32 ? Kind::Status : Kind::UnknownStatus);
  error.status_ = value;
  return error;
}

D3xxError D3xxError::library(std::string message) {
  D3xxError error(Kind::Library);
  error.message_ = std::move(message);
  return error;
}

D3xxError D3xxError::io(std::error_code code) {
  D3xxError error(Kind::Io);
  error.io_ = code;
  return error;
}

std::string D3xxError::debug() const {
  switch (kind_) {
    case Kind::Status:
      return fmt::format("Status({})", status_);
    case Kind::Library:
      return fmt::format("Library({})", logging::debug_str(message_));
    case Kind::Io:
      return fmt::format("Io({})", logging::debug_io_error(io_));
    case Kind::AlreadyLoaded:
      return "AlreadyLoaded";
    case Kind::NotLoaded:
      return "NotLoaded";
    case Kind::UnknownStatus:
      return fmt::format("UnknownStatus({})", status_);
  }
  // Reached only for a kind_ outside the enumerators, since every case returns.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, const D3xxError& error) { return out << error.debug(); }

// The what() text is fixed from debug() at construction.
D3xxException::D3xxException(D3xxError error) : std::runtime_error(error.debug()), error_(std::move(error)) {}

void throw_exception_from_error(D3xxError const& error, boost::source_location const&) {
  throw D3xxException(error);
}

}  // namespace ft60x
