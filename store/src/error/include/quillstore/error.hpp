// The error kinds of the acquisition store and of the analysis library that reads it.
// Each kind displays a fixed text (`to_string`) that never includes what the kind carries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quillstore {

// Failures of operations on acquisition directories and their chunk files.
class AcquisitionError {
 public:
  enum Kind : std::uint8_t {
    InvalidPath = 0,
    AlreadyExists = 1,
    CreationError = 2,
    AccessError = 3,  // carries a message saying what was not readable
    IndexOutOfBounds = 4,
    FullChunk = 5,
    WriteError = 6,
    MetadataMissing = 7,
    MetadataAlreadyWritten = 8,
    InvalidMetadata = 9,
    NoSuchMiscData = 10,
    Unknown = 11,
  };

  AcquisitionError(Kind kind) : kind_(kind) {}  // NOLINT: kinds convert implicitly
  static AcquisitionError access_error(std::string message);

  Kind kind() const { return kind_; }
  // The message of an `AccessError` (empty for the other kinds).
  const std::string& message() const { return message_; }

  // The fixed display text of the kind.
  std::string to_string() const;
  // The kind's name; an `AccessError` adds its message, quoted, in parentheses.
  std::string debug_string() const;
  static std::string_view kind_name(Kind kind);

  friend bool operator==(const AcquisitionError& a, const AcquisitionError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }
  friend bool operator==(const AcquisitionError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string message_;
};

// Failures reading the metadata document or naming misc data kinds.
class MetadataError {
 public:
  enum Kind : std::uint8_t {
    InvalidFormat = 0,
    Unreadable = 1,
    Serialization = 2,  // carries the YAML reader's error
  };

  MetadataError(Kind kind) : kind_(kind) {}  // NOLINT
  static MetadataError serialization(std::string yaml_error);

  Kind kind() const { return kind_; }
  // The YAML reader's error carried by `Serialization` (never displayed).
  const std::string& yaml_error() const { return yaml_error_; }

  std::string to_string() const;

  friend bool operator==(const MetadataError& a, const MetadataError& b) {
    return a.kind_ == b.kind_ && a.yaml_error_ == b.yaml_error_;
  }
  friend bool operator==(const MetadataError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string yaml_error_;
};

// Failures turning raw event bytes into waveforms.
class ParsingError {
 public:
  enum Kind : std::uint8_t {
    InvalidParameters = 0,
    UnexpectedLength = 1,
    InvalidChannel = 2,
    InvalidWindowLabel = 3,
    MissingData = 4,
    UnsupportedModel = 5,
    Unknown = 6,
  };

  ParsingError(Kind kind) : kind_(kind) {}  // NOLINT
  Kind kind() const { return kind_; }
  std::string to_string() const;

  friend bool operator==(const ParsingError& a, const ParsingError& b) { return a.kind_ == b.kind_; }
  friend bool operator==(const ParsingError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
};

// Failures writing events to CSV files.
class ExportError {
 public:
  enum Kind : std::uint8_t {
    InvalidPath = 0,
    InvalidFormat = 1,
    InvalidOptions = 2,
    CsvWrite = 3,  // carries the CSV writer's error
    Parse = 4,
    AcquisitionAccess = 5,  // carries a MetadataError
    Unknown = 6,
  };

  ExportError(Kind kind) : kind_(kind) {}  // NOLINT
  static ExportError csv_write(std::string csv_error);
  static ExportError acquisition_access(MetadataError error);

  Kind kind() const { return kind_; }
  // The CSV writer's error carried by `CsvWrite` (never displayed).
  const std::string& csv_error() const { return csv_error_; }
  // The metadata error carried by `AcquisitionAccess`.
  const std::optional<MetadataError>& metadata_error() const { return metadata_error_; }

  std::string to_string() const;

  friend bool operator==(const ExportError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string csv_error_;
  std::optional<MetadataError> metadata_error_;
};

// Why an acquisition has no name.
class AcquisitionNameError {
 public:
  enum Kind : std::uint8_t {
    NoName = 0,       // the path ends in ".." or has no component
    InvalidName = 1,  // the last component is not UTF-8 text
  };
  AcquisitionNameError(Kind kind) : kind_(kind) {}  // NOLINT
  Kind kind() const { return kind_; }
  std::string to_string() const;
  friend bool operator==(const AcquisitionNameError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& os, const AcquisitionError& e);
std::ostream& operator<<(std::ostream& os, const AcquisitionNameError& e);
std::ostream& operator<<(std::ostream& os, const MetadataError& e);
std::ostream& operator<<(std::ostream& os, const ParsingError& e);
std::ostream& operator<<(std::ostream& os, const ExportError& e);

}  // namespace quillstore
