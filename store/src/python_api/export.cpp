// Placeholder until the CSV export is built: the function exists with its signature and
// refuses every call. The export module replaces this file.
#include "export.hpp"

namespace quillstore::python_api::export_csv {

PyObject* export_csv(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"acq", "indices", "out_dir", "pedestals_correction", nullptr};
  PyObject *acq, *indices, *out_dir, *pedestals_correction;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:export_csv", const_cast<char**>(keywords), &acq, &indices,
                                   &out_dir, &pedestals_correction))
    return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "export_csv is not available in this build");
  return nullptr;
}

}  // namespace quillstore::python_api::export_csv
