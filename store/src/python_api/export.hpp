// The module function export_csv(acq, indices, out_dir, pedestals_correction).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quillstore::python_api::export_csv {

PyObject* export_csv(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quillstore::python_api::export_csv
