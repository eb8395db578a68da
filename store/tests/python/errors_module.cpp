// quillstore_test_errors: raises the Python exception of any store error kind, so the tests
// can check every row of the conversion, including kinds that reading never produces.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "exceptions.hpp"

namespace {

using namespace quillstore;
using quillstore::python_api::exceptions::PyError;

// Sets the Python error indicator from the converted error, then returns null, which a
// METH_VARARGS function must return for the interpreter to raise that pending exception.
PyObject* raise(const PyError& error) {
  error.raise();
  return nullptr;
}

PyObject* acquisition_error(PyObject*, PyObject* args) {
  int kind = 0;
  const char* text = "";
  // The kind is a required int and the text an optional str; on a parse failure PyArg_ParseTuple
  // has already set a TypeError, so returning null passes it on. The int is cast to the enum
  // unchecked.
  if (!PyArg_ParseTuple(args, "i|s", &kind, &text)) return nullptr;
  auto k = static_cast<AcquisitionError::Kind>(kind);
  // Only AccessError is built with a text (through access_error); every other kind is built from
  // the kind alone.
  AcquisitionError error = k == AcquisitionError::AccessError ? AcquisitionError::access_error(text) : AcquisitionError(k);
  return raise(python_api::exceptions::map_acq_error(error));
}

PyObject* parsing_error(PyObject*, PyObject* args) {
  int kind = 0;
  if (!PyArg_ParseTuple(args, "i", &kind)) return nullptr;
  return raise(python_api::exceptions::from_parsing_error(ParsingError(static_cast<ParsingError::Kind>(kind))));
}

PyObject* metadata_error(PyObject*, PyObject* args) {
  int kind = 0;
  if (!PyArg_ParseTuple(args, "i", &kind)) return nullptr;
  auto k = static_cast<MetadataError::Kind>(kind);
  // Serialization is the only kind given a message, a fixed one, so a test can see that the text
  // reaches the exception.
  MetadataError error = k == MetadataError::Serialization ? MetadataError::serialization("line 3: bad") : MetadataError(k);
  return raise(python_api::exceptions::from_metadata_error(error));
}

PyObject* export_error(PyObject*, PyObject* args) {
  int kind = 0;
  if (!PyArg_ParseTuple(args, "i", &kind)) return nullptr;
  auto k = static_cast<ExportError::Kind>(kind);
  // CsvWrite and AcquisitionAccess take a payload and get fixed ones; any other kind is built from
  // the kind alone.
  ExportError error = k == ExportError::CsvWrite            ? ExportError::csv_write("disk full")
                      : k == ExportError::AcquisitionAccess ? ExportError::acquisition_access(MetadataError::Unreadable)
                                                            : ExportError(k);
  return raise(python_api::exceptions::from_export_error(error));
}

// The table ends with an all-null sentinel entry, which is where CPython stops reading it.
PyMethodDef methods[] = {
    {"acquisition_error", acquisition_error, METH_VARARGS, nullptr},
    {"parsing_error", parsing_error, METH_VARARGS, nullptr},
    {"metadata_error", metadata_error, METH_VARARGS, nullptr},
    {"export_error", export_error, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 means the module keeps no per-module state and does not support
// sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quillstore_test_errors", nullptr, -1, methods,
                          nullptr,               nullptr,                  nullptr, nullptr};

}  // namespace

// The init function's name must match the module name given in module_def for the import to find
// it.
PyMODINIT_FUNC PyInit_quillstore_test_errors() { return PyModule_Create(&module_def); }
