// The structured debug form of values inside log texts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>

#include "logging/log.hpp"
#include "text/utf8.hpp"

namespace logging {

// Renders text as a double-quoted literal. It decodes one UTF-8 sequence at a time, so multi-byte
// characters pass through whole while quotes, backslashes and control characters are escaped. For
// example, a"b followed by a newline becomes "a\"b\n".
std::string debug_str(std::string_view text) {
  std::string out;
  // Reserves room for the input plus the two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const ::text::Utf8Sequence front = ::text::utf8_front(text);
    const std::size_t len = front.length;
    const char32_t code = front.code;
    // A zero length marks a byte that does not start a valid sequence. Only that one byte is
    // consumed, so decoding resumes at the next byte; for example, a lone 0xFF byte becomes \xFF.
    if (len == 0) {  // not UTF-8 (possible in paths): the byte in hex
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        else
          out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

// Uses the path's native byte form, so bytes in a file name that are not UTF-8 appear as \x
// escapes.
std::string debug_path(const std::filesystem::path& path) { return debug_str(path.native()); }

// Each byte is printed as a decimal number: {1, 255} gives "[1, 255]" and an empty span gives
// "[]".
std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

namespace {

// Maps an errno value to a kind name. Any value without a case, including 0, gives
// "Uncategorized".
std::string_view io_error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    // EPERM and EACCES share one kind.
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EINPROGRESS: return "InProgress";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string debug_io_error(const std::error_code& error) {
  const auto& category = error.category();
  // Only these two categories hold errno values, so only they are looked up in io_error_kind.
  // ENOENT, for example, gives Os { code: <errno>, kind: NotFound, message: "..." }.
  if (category == std::system_category() || category == std::generic_category())
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.value(),
                       io_error_kind(error.value()), debug_str(error.message()));
  // Errors of other categories carry no OS code: their kind is unknown.
  return fmt::format("Custom {{ kind: Other, error: {} }}", debug_str(error.message()));
}

DebugRecord::DebugRecord(std::string_view name) : name_(name) {}

// The value is stored verbatim as already rendered, for example by debug_str. Fields keep
// insertion order, duplicate names are kept, and returning *this lets calls chain.
DebugRecord& DebugRecord::field(std::string_view name, std::string rendered_value) {
  fields_.push_back({std::string(name), std::move(rendered_value)});
  return *this;
}

std::string DebugRecord::str() const {
  // A record with no fields prints its bare name, without braces.
  if (fields_.empty()) return name_;
  // For example, name Point with fields x=1 and y=2 gives "Point { x: 1, y: 2 }".
  std::string out = name_ + " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i].name;
    out += ": ";
    out += fields_[i].value;
  }
  return out + " }";
}

}  // namespace logging
