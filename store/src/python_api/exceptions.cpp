/*
 * Maps store, parsing, metadata and export errors to Python exceptions. Each error first becomes a
 * PyError, a kind paired with a message; PyError::raise then picks either a built-in exception
 * class or one of four custom classes, each made lazily and cached in its own cell, and sets it
 * with the message as its only argument.
 */
#include "exceptions.hpp"

namespace quillstore::python_api::exceptions {

namespace {

// One lazily made exception type: "acquisition.<Name>", base Exception, no docstring.
PyObject* exception_type(PyObject*& cell, const char* full_name) {
  // Made on first use and never released. A failed build leaves the cell null, so a later call
  // retries.
  if (cell != nullptr) return cell;
  // A null base makes PyErr_NewException derive the new class from Exception. The dotted name sets
  // the class's __module__ and __name__.
  PyObject* type = PyErr_NewException(full_name, nullptr, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    // Any error from the failed build is replaced by a SystemError, which raise() relies on when
    // it stops early.
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return nullptr;
  }
  cell = type;  // kept for the life of the process
  return cell;
}

PyObject* parsing_cell = nullptr;
PyObject* full_chunk_cell = nullptr;
PyObject* export_cell = nullptr;
PyObject* metadata_cell = nullptr;

}  // namespace

PyObject* parsing_error_type() { return exception_type(parsing_cell, "acquisition.ParsingError"); }
PyObject* full_chunk_error_type() { return exception_type(full_chunk_cell, "acquisition.FullChunkError"); }
PyObject* export_error_type() { return exception_type(export_cell, "acquisition.ExportError"); }
PyObject* metadata_error_type() { return exception_type(metadata_cell, "acquisition.MetadataError"); }

void PyError::raise() const {
  PyObject* type = nullptr;
  switch (this->type) {
    case PyErrorType::FileNotFound: type = PyExc_FileNotFoundError; break;
    case PyErrorType::FileExists: type = PyExc_FileExistsError; break;
    case PyErrorType::IO: type = PyExc_OSError; break;
    case PyErrorType::Index: type = PyExc_IndexError; break;
    case PyErrorType::Value: type = PyExc_ValueError; break;
    case PyErrorType::Type: type = PyExc_TypeError; break;
    case PyErrorType::Parsing: type = parsing_error_type(); break;
    case PyErrorType::FullChunk: type = full_chunk_error_type(); break;
    case PyErrorType::Export: type = export_error_type(); break;
    case PyErrorType::Metadata: type = metadata_error_type(); break;
  }
  if (type == nullptr) return;  // the SystemError is set
  // "replace" turns bytes that are not valid UTF-8 into U+FFFD, so a message containing raw bytes
  // from a path still raises the intended exception instead of a decoding error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  // A single str argument: str(e) is the message (and errno is None for the OSError family).
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

PyError map_acq_error(AcquisitionError error) {
  switch (error.kind()) {
    case AcquisitionError::InvalidPath: return {PyErrorType::FileNotFound, "Invalid path"};
    case AcquisitionError::AlreadyExists: return {PyErrorType::FileExists, "Acquisition already exists"};
    case AcquisitionError::CreationError: return {PyErrorType::IO, "Could not create acquisition"};
    // Of all the store's error kinds, only AccessError passes on the store's own message text.
    case AcquisitionError::AccessError: return {PyErrorType::IO, "Could not read acquisition: " + error.message()};
    case AcquisitionError::IndexOutOfBounds: return {PyErrorType::Index, "Index out of bounds"};
    case AcquisitionError::FullChunk: return {PyErrorType::FullChunk, "Chunk capacity exceeded"};
    case AcquisitionError::WriteError: return {PyErrorType::IO, "Failed to write data"};
    case AcquisitionError::MetadataMissing: return {PyErrorType::Metadata, "Acquisition is missing metadata"};
    case AcquisitionError::MetadataAlreadyWritten: return {PyErrorType::Metadata, "Cannot write metadata twice"};
    case AcquisitionError::InvalidMetadata: return {PyErrorType::Value, "Invalid metadata"};
    case AcquisitionError::NoSuchMiscData: return {PyErrorType::Value, "No such misc data"};
    case AcquisitionError::Unknown: break;
  }
  // Unknown, and any kind not listed above, is reported as an OSError with the text "Unknown
  // error".
  return {PyErrorType::IO, "Unknown error"};
}

PyError from_parsing_error(ParsingError error) {
  // The parsing error's own text follows a fixed prefix, so str(e) reads "Failed to parse event:
  // <detail>".
  return {PyErrorType::Parsing, "Failed to parse event: " + error.to_string()};
}

PyError from_metadata_error(MetadataError error) {
  return {PyErrorType::Metadata, "Could not process metadata: " + error.to_string()};
}

PyError from_export_error(ExportError error) {
  return {PyErrorType::Export, "Could not export: " + error.to_string()};
}

}  // namespace quillstore::python_api::exceptions
