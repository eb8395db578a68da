/*
 * Builds the text forms of the store's error values. The factory functions set a kind and attach
 * the one payload that kind carries. `to_string` maps each kind to a fixed phrase and never
 * includes the payload. `debug_string` uses `kind_name` and appends the message only for
 * `AccessError`. The stream operators print `to_string`. Each switch is followed by a fallback
 * return because a `Kind` with a `std::uint8_t` base can hold values outside the listed
 * enumerators.
 */
#include "quillstore/error.hpp"

#include <logging/log.hpp>

namespace quillstore {

// The only way to attach a message; the plain constructor leaves `message_` empty, which still
// takes part in `operator==`.
AcquisitionError AcquisitionError::access_error(std::string message) {
  AcquisitionError e(AccessError);
  e.message_ = std::move(message);
  return e;
}

// Returns the enumerator's own spelling, for `debug_string`, as opposed to the user-facing phrases
// of `to_string`.
std::string_view AcquisitionError::kind_name(Kind kind) {
  switch (kind) {
    case InvalidPath: return "InvalidPath";
    case AlreadyExists: return "AlreadyExists";
    case CreationError: return "CreationError";
    case AccessError: return "AccessError";
    case IndexOutOfBounds: return "IndexOutOfBounds";
    case FullChunk: return "FullChunk";
    case WriteError: return "WriteError";
    case MetadataMissing: return "MetadataMissing";
    case MetadataAlreadyWritten: return "MetadataAlreadyWritten";
    case InvalidMetadata: return "InvalidMetadata";
    case NoSuchMiscData: return "NoSuchMiscData";
    case Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string AcquisitionError::to_string() const {
  switch (kind_) {
    case InvalidPath: return "invalid path";
    case AlreadyExists: return "already exists";
    case CreationError: return "cannot create acquisition";
    case AccessError: return "cannot access some portion of the acquisition";
    case IndexOutOfBounds: return "bad event index";
    case FullChunk: return "chunk is full";
    case WriteError: return "failed to write data";
    case MetadataMissing: return "metadata must be written before events";
    case MetadataAlreadyWritten: return "cannot write metadata twice";
    case InvalidMetadata: return "invalid metadata";
    case NoSuchMiscData: return "invalid calibration type";
    case Unknown: return "unknown";
  }
  return "unknown";
}

std::string AcquisitionError::debug_string() const {
  std::string out(kind_name(kind_));
  // Only `AccessError` carries a message, so a `WriteError` prints as just "WriteError", while an
  // access failure prints its name followed by the message in parentheses.
  if (kind_ == AccessError) out += "(" + logging::debug_str(message_) + ")";
  return out;
}

MetadataError MetadataError::serialization(std::string yaml_error) {
  MetadataError e(Serialization);
  e.yaml_error_ = std::move(yaml_error);
  return e;
}

std::string MetadataError::to_string() const {
  switch (kind_) {
    case InvalidFormat:
    // Both kinds share one phrase, so callers who need to tell them apart must compare `kind()`,
    // not the text.
    case Unreadable: return "invalid metadata format";
    // The carried YAML error is left out of the text; it is reachable only through `yaml_error()`.
    case Serialization: return "failed to serialized";
  }
  return "invalid metadata format";
}

std::string ParsingError::to_string() const {
  switch (kind_) {
    case InvalidParameters: return "provided parameters are invalid";
    case UnexpectedLength: return "unexpected length of data";
    case InvalidChannel: return "invalid channel number";
    case InvalidWindowLabel: return "invalid window label";
    case MissingData: return "required data missing when parsing";
    case UnsupportedModel: return "data is from an unsupported board model";
    case Unknown: return "unknown";
  }
  return "unknown";
}

ExportError ExportError::csv_write(std::string csv_error) {
  ExportError e(CsvWrite);
  e.csv_error_ = std::move(csv_error);
  return e;
}

// Engages `metadata_error_`; for every other kind that optional stays empty.
ExportError ExportError::acquisition_access(MetadataError error) {
  ExportError e(AcquisitionAccess);
  e.metadata_error_ = std::move(error);
  return e;
}

std::string ExportError::to_string() const {
  switch (kind_) {
    case InvalidPath: return "invalid path";
    case InvalidFormat: return "invalid format";
    case InvalidOptions: return "specified options are invalid for the data being exported";
    case CsvWrite: return "error occurred while exporting as csv";
    case Parse: return "error occurred while parsing";
    case AcquisitionAccess: return "error occurred while accessing acquisition";
    case Unknown: return "unknown";
  }
  return "unknown";
}

std::string AcquisitionNameError::to_string() const {
  // Any kind other than `NoName` reads as an invalid name.
  return kind_ == NoName ? "could not get acquisition name" : "invalid acquisition name";
}

// The streams print only the fixed phrase, so payloads never reach them; use `debug_string` or the
// accessors for details.
std::ostream& operator<<(std::ostream& os, const AcquisitionError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const AcquisitionNameError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const MetadataError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const ParsingError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const ExportError& e) { return os << e.to_string(); }

}  // namespace quillstore
