// The Python class "Acquisition" (an acquisition directory opened for reading), its iterator
// "IterEvents", and the module functions is_acquisition and list_acquisitions.
//
// An Acquisition object keeps the directory's path, the params parsed from "metadata.yml" and
// the object yaml.safe_load made of it, all fixed at construction. Its store handle keeps chunk
// files open between calls, but every call answers as the directory is at that moment, so
// events appended by a writer are seen by the next call; kept files of a removed acquisition
// are let go of at the object's next call of any kind (see `Acquisition::get`). No thread is
// started; interpreter lock held throughout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/metadata.hpp"

namespace quillstore::python_api::acquisition {

// What an Acquisition object holds besides its metadata object.
struct State {
  quillstore::acquisition::Acquisition acquisition;  // the path as given
  quillstore::acquisition::Params params;            // parsed at construction; drives parsing
};

struct PyAcquisition {
  PyObject_HEAD
  State* state;        // owned; null only while the object is being built or torn down
  PyObject* metadata;  // yaml.safe_load of "metadata.yml" at construction, shared by copies
};

// The type object of "Acquisition" (a borrowed reference), made on first use; null with the
// Python error set when it cannot be made.
PyTypeObject* acquisition_type();
// True when `object` is an Acquisition instance.
bool is_acquisition_object(PyObject* object);

// The path of a str or os.PathLike argument (bytes paths are taken as they are), or nothing
// with a TypeError naming `function` and `argument` set.
bool path_argument(PyObject* object, const char* function, const char* argument, std::filesystem::path& out);

// Builds an Acquisition object for `path` exactly as the constructor does (new reference, or
// null with the Python error set).
PyObject* open_acquisition(PyTypeObject* type, std::filesystem::path path);

// The module functions is_acquisition(path) and list_acquisitions(root_dir).
PyObject* is_acquisition(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* list_acquisitions(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace quillstore::python_api::acquisition
