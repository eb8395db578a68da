// The Python module quillstore: the class Acquisition and the functions list_acquisitions,
// is_acquisition and export_csv, each listed in __all__ in that order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "acquisition.hpp"
#include "export.hpp"

namespace quillstore::python_api {

namespace {

PyMethodDef list_acquisitions_def = {
    "list_acquisitions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(acquisition::list_acquisitions)),
    METH_VARARGS | METH_KEYWORDS, "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory."};
PyMethodDef is_acquisition_def = {
    "is_acquisition", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(acquisition::is_acquisition)),
    METH_VARARGS | METH_KEYWORDS, "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition."};
PyMethodDef export_csv_def = {
    "export_csv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_csv::export_csv)),
    METH_VARARGS | METH_KEYWORDS, "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n"};

// Appends `name` to `all`, or fails with the import's stop text.
bool append_name(PyObject* all, PyObject* name) {
  if (PyList_Check(all) && PyList_Append(all, name) == 0) return true;
  PyErr_SetString(PyExc_RuntimeError, "could not append __name__ to __all__");
  return false;
}

// The module's __all__, created as an empty list when the module has none.
PyObject* module_all(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return all;
  PyErr_Clear();
  all = PyList_New(0);
  if (all == nullptr) return nullptr;
  if (PyObject_SetAttrString(module, "__all__", all) != 0) {
    Py_DECREF(all);
    return nullptr;
  }
  return all;
}

bool add_function(PyObject* module, PyObject* all, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* function = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  bool ok = name != nullptr && append_name(all, name) && PyObject_SetAttr(module, name, function) == 0;
  Py_XDECREF(name);
  Py_DECREF(function);
  return ok;
}

}  // namespace

// The module body: Acquisition, then the functions, each appended to __all__ and set as an
// attribute. The first failure ends the import with its error.
bool quillstore(PyObject* module) {
  PyTypeObject* type = acquisition::acquisition_type();
  if (type == nullptr) return false;
  PyObject* all = module_all(module);
  if (all == nullptr) return false;
  PyObject* name = PyUnicode_FromString("Acquisition");
  bool ok = name != nullptr && append_name(all, name) &&
            PyObject_SetAttrString(module, "Acquisition", reinterpret_cast<PyObject*>(type)) == 0;
  Py_XDECREF(name);
  ok = ok && add_function(module, all, &list_acquisitions_def) && add_function(module, all, &is_acquisition_def) &&
       add_function(module, all, &export_csv_def);
  Py_DECREF(all);
  return ok;
}

}  // namespace quillstore::python_api

namespace {

PyModuleDef quillstore_module = {
    PyModuleDef_HEAD_INIT,
    "quillstore",
    "Registers the Python bindings of the acquisition analysis library.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quillstore() {
  PyObject* module = PyModule_Create(&quillstore_module);
  if (module == nullptr) return nullptr;
  if (!quillstore::python_api::quillstore(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
