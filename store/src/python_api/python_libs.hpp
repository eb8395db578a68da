// Callables borrowed from the interpreter's own modules: pickle.loads, gzip.decompress and
// yaml.safe_load. Each is imported on first use and kept for the life of the process; a
// failed import keeps nothing, so the next use tries again. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quillstore::python_api::python_libs {

// The callable (a borrowed reference), or null with the import's Python error set.
PyObject* pickle_loads();
PyObject* gzip_decompress();
PyObject* yaml_safe_load();

}  // namespace quillstore::python_api::python_libs
