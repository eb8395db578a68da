// The Python exceptions of quillstore: the four exception types of the library, made on first
// use, and the conversion of the store's error kinds into Python exceptions.
//
// Everything here runs with the interpreter lock held. A conversion only formats the message;
// the exception object is made when `PyError::raise` hands it to Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "quillstore/error.hpp"

namespace quillstore::python_api::exceptions {

// The Python type an error is raised as.
enum class PyErrorType : std::uint8_t {
  FileNotFound,  // FileNotFoundError
  FileExists,    // FileExistsError
  IO,            // IOError, that is OSError
  Index,         // IndexError
  Value,         // ValueError
  Type,          // TypeError
  Parsing,       // acquisition.ParsingError
  FullChunk,     // acquisition.FullChunkError
  Export,        // acquisition.ExportError
  Metadata,      // acquisition.MetadataError
};

// A Python exception to raise: its type and its one argument, the message.
struct PyError {
  PyErrorType type;
  std::string message;

  // Sets the Python error indicator (the caller then returns its failure value). If one of the
  // library's types cannot be made, a SystemError "Failed to initialize new exception type."
  // is set instead.
  void raise() const;
};

// Store errors: FileNotFoundError "Invalid path", IndexError "Index out of bounds", ...
PyError map_acq_error(AcquisitionError error);
// "Failed to parse event: " + the kind's text, as acquisition.ParsingError.
PyError from_parsing_error(ParsingError error);
// "Could not process metadata: " + the kind's text, as acquisition.MetadataError.
PyError from_metadata_error(MetadataError error);
// "Could not export: " + the kind's text, as acquisition.ExportError.
PyError from_export_error(ExportError error);

// The type object of the library's exception types (a borrowed reference that lives as long as
// the process), made on first use; null with the Python error set when it cannot be made.
PyObject* parsing_error_type();
PyObject* full_chunk_error_type();
PyObject* export_error_type();
PyObject* metadata_error_type();

// Entry shim for the functions Python calls: a C++ exception never crosses into the
// interpreter. It becomes MemoryError (std::bad_alloc) or SystemError "internal failure...",
// and `failure` is returned.
template <class R, class F>
R guarded(R failure, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal failure: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal failure");
  }
  return failure;
}

}  // namespace quillstore::python_api::exceptions
