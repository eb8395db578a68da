#include "python_libs.hpp"

namespace quillstore::python_api::python_libs {

namespace {

PyObject* cached(PyObject*& cell, const char* module_name, const char* attribute) {
  if (cell != nullptr) return cell;
  PyObject* module = PyImport_ImportModule(module_name);
  if (module == nullptr) return nullptr;
  PyObject* callable = PyObject_GetAttrString(module, attribute);
  Py_DECREF(module);
  if (callable == nullptr) return nullptr;
  // The import ran Python code, which may have let another thread fill the cell: the first
  // value stored stays.
  if (cell != nullptr) {
    Py_DECREF(callable);
    return cell;
  }
  cell = callable;  // a strong reference kept for the life of the process
  return cell;
}

PyObject* pickle_loads_cell = nullptr;
PyObject* gzip_decompress_cell = nullptr;
PyObject* yaml_safe_load_cell = nullptr;

}  // namespace

PyObject* pickle_loads() { return cached(pickle_loads_cell, "pickle", "loads"); }
PyObject* gzip_decompress() { return cached(gzip_decompress_cell, "gzip", "decompress"); }
PyObject* yaml_safe_load() { return cached(yaml_safe_load_cell, "yaml", "safe_load"); }

}  // namespace quillstore::python_api::python_libs
