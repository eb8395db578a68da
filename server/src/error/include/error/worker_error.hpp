// Errors of the acquisition workers. They have no display text: only their variant names,
// which are also their debug form ("Connection(SendFailed)" for a wrapped error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quillon_backend::error {

enum class ConnectionWorkerError : std::uint8_t {
  NoConnection,      // the command needs an open link and there is none
  ConnectionFailed,  // opening the requested link failed
  SendFailed,        // writing to the board failed
};

enum class PackageWorkerError : std::uint8_t {
  NotInitialized,  // a reset was asked before any data format was set
};

enum class StorageWorkerError : std::uint8_t {
  InvalidPath,  // the output acquisition cannot be opened for writing
};

enum class AnswerWorkerError : std::uint8_t {
  ReceiveTimeout,  // an answer did not arrive within the read's time limit
  SendFailed,      // sending the commands of a board read failed
};

constexpr std::string_view debug_name(ConnectionWorkerError e) {
  switch (e) {
    case ConnectionWorkerError::NoConnection: return "NoConnection";
    case ConnectionWorkerError::ConnectionFailed: return "ConnectionFailed";
    case ConnectionWorkerError::SendFailed: return "SendFailed";
  }
  return "Unknown";
}

constexpr std::string_view debug_name(PackageWorkerError e) {
  switch (e) {
    case PackageWorkerError::NotInitialized: return "NotInitialized";
  }
  return "Unknown";
}

constexpr std::string_view debug_name(StorageWorkerError e) {
  switch (e) {
    case StorageWorkerError::InvalidPath: return "InvalidPath";
  }
  return "Unknown";
}

constexpr std::string_view debug_name(AnswerWorkerError e) {
  switch (e) {
    case AnswerWorkerError::ReceiveTimeout: return "ReceiveTimeout";
    case AnswerWorkerError::SendFailed: return "SendFailed";
  }
  return "Unknown";
}

// The error of any one worker.
class WorkerError {
 public:
  using Inner =
      std::variant<ConnectionWorkerError, PackageWorkerError, StorageWorkerError, AnswerWorkerError>;
  enum class Kind : std::uint8_t { Connection, Package, Storage, Answer };

  WorkerError(ConnectionWorkerError e) : inner_(e) {}  // NOLINT(google-explicit-constructor)
  WorkerError(PackageWorkerError e) : inner_(e) {}     // NOLINT(google-explicit-constructor)
  WorkerError(StorageWorkerError e) : inner_(e) {}     // NOLINT(google-explicit-constructor)
  WorkerError(AnswerWorkerError e) : inner_(e) {}      // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(inner_.index()); }
  const Inner& inner() const { return inner_; }

  // "Connection(SendFailed)", "Answer(ReceiveTimeout)", ...
  std::string debug() const {
    static constexpr std::string_view kNames[] = {"Connection", "Package", "Storage", "Answer"};
    std::string out(kNames[inner_.index()]);
    out += '(';
    std::visit([&out](auto e) { out += debug_name(e); }, inner_);
    out += ')';
    return out;
  }

  friend bool operator==(const WorkerError&, const WorkerError&) = default;

 private:
  Inner inner_;
};

}  // namespace quillon_backend::error
