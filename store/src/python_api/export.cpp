// export_csv(acq, indices, out_dir, pedestals_correction): the chosen events of an acquisition
// written as CSV files of 1000 requested indices each, optionally with the stored pedestals
// subtracted. Runs with the interpreter lock held from start to end.
#include "export.hpp"

#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <vector>

#include "acquisition.hpp"
#include "exceptions.hpp"
#include "quillstore/calibration/corrections.hpp"
#include "quillstore/calibration/pedestals.hpp"
#include "quillstore/export/driver.hpp"

namespace quillstore::python_api::export_csv {

namespace {

namespace fs = std::filesystem;
using exceptions::from_export_error;
using exceptions::from_metadata_error;

// Requested indices per file.
constexpr std::uint64_t kChunkSize = 1000;

// The indices of a sequence of non-negative integers (anything with __index__), in order;
// false with a TypeError naming the argument for a str, a non-sequence (set, generator, ...)
// or an element that is not such an integer.
bool indices_argument(PyObject* object, std::vector<std::uint64_t>& out) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "export_csv() argument 'indices' must be a sequence of int, not %.100s",
                 Py_TYPE(object)->tp_name);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(object);
  if (n < 0) return false;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PySequence_GetItem(object, k);
    if (item == nullptr) return false;
    if (!PyIndex_Check(item)) {
      PyErr_Format(PyExc_TypeError, "export_csv() argument 'indices' must hold int, not %.100s",
                   Py_TYPE(item)->tp_name);
      Py_DECREF(item);
      return false;
    }
    PyObject* number = PyNumber_Index(item);
    Py_DECREF(item);
    if (number == nullptr) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError,
                      "export_csv() argument 'indices' must hold integers from 0 to 2**64 - 1");
      return false;
    }
    out.push_back(value);
  }
  return true;
}

PyObject* run(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"acq", "indices", "out_dir", "pedestals_correction", nullptr};
  PyObject *acq_object, *indices_object, *out_dir_object, *pedestals_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:export_csv", const_cast<char**>(keywords), &acq_object,
                                   &indices_object, &out_dir_object, &pedestals_object))
    return nullptr;

  // The arguments in order; the first that fails is reported.
  if (!acquisition::is_acquisition_object(acq_object)) {
    PyErr_Format(PyExc_TypeError, "export_csv() argument 'acq' must be Acquisition, not %.100s",
                 Py_TYPE(acq_object)->tp_name);
    return nullptr;
  }
  std::vector<std::uint64_t> indices;
  if (!indices_argument(indices_object, indices)) return nullptr;
  fs::path out_dir;
  if (!acquisition::path_argument(out_dir_object, "export_csv", "out_dir", out_dir)) return nullptr;
  if (!PyBool_Check(pedestals_object)) {
    PyErr_Format(PyExc_TypeError, "export_csv() argument 'pedestals_correction' must be bool, not %.100s",
                 Py_TYPE(pedestals_object)->tp_name);
    return nullptr;
  }
  const bool pedestals_correction = pedestals_object == Py_True;

  // The captured params are not used: the files are read afresh, through a handle of their own.
  const auto& given = reinterpret_cast<acquisition::PyAcquisition*>(acq_object)->state->acquisition;
  given.let_go_of_removed_files();
  quillstore::acquisition::Acquisition acq = given;
  auto metadata = acq.metadata();
  if (!metadata) {
    from_metadata_error(metadata.error()).raise();
    return nullptr;
  }
  quillstore::acquisition::Params params = std::move(metadata->params);

  // A table that is missing, unreadable or undecodable means an export without correction; so
  // does one larger than the decoder takes, or too large to read into memory.
  std::optional<calibration::Pedestals> table;
  if (pedestals_correction) {
    try {
      if (auto stored = acq.misc_data(quillstore::acquisition::MiscDataKind::PedestalsCalibration,
                                      calibration::pedestals::kMaxStoredBytes);
          stored) {
        if (auto decoded = calibration::Pedestals::from_bytes(stored->data); decoded) table = std::move(decoded).value();
      }
    } catch (const std::bad_alloc&) {
      table.reset();
    }
  }
  auto corrections = calibration::Corrections(std::move(params)).with_pedestals(std::move(table));

  auto exported = export_::csv::export_csv_from_acq(std::move(acq), indices, std::move(corrections),
                                                    std::move(out_dir), kChunkSize);
  if (!exported) {
    from_export_error(exported.error()).raise();
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

PyObject* export_csv(PyObject*, PyObject* args, PyObject* kwargs) {
  return exceptions::guarded<PyObject*>(nullptr, [&] { return run(args, kwargs); });
}

}  // namespace quillstore::python_api::export_csv
