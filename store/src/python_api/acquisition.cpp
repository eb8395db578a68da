/*
 * Exposes an acquisition directory to Python as the Acquisition type, with the IterEvents iterator
 * and module functions that test and list such directories. open_acquisition opens the store
 * handle, reads the metadata text, bounds its size, and turns it into a Python object with
 * yaml.safe_load and into Params; new_object then packs a heap State and that metadata object into
 * the instance. Reads go through the State: len() gives the event count, get(index) the raw bytes,
 * parse_to_dict with the stored params a parsed event, and misc_data a gzip-compressed pickle.
 * Store errors become Python exceptions through map_acq_error and PyError::raise. Both types are
 * built from specs on first use and cached; an iterator holds an Acquisition object and an index
 * that it advances only on success.
 */
#include "acquisition.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "exceptions.hpp"
#include "parsing.hpp"
#include "python_libs.hpp"
#include "quillstore/acquisition/util.hpp"

namespace quillstore::python_api::acquisition {

namespace {

namespace fs = std::filesystem;
using quillstore::acquisition::Acquisition;
using quillstore::acquisition::Metadata;
using quillstore::acquisition::MiscDataKind;

using exceptions::guarded;

PyAcquisition* as_acquisition(PyObject* o) { return reinterpret_cast<PyAcquisition*>(o); }

// Interned dict keys of raw events.
struct RawKeys {
  PyObject* rawdata = nullptr;
  PyObject* pkg_num = nullptr;
  PyObject* event_num = nullptr;
};

// Builds the three interned keys once and keeps them for the process. event_num is tested because
// it is the last one set. If any intern fails, all three are cleared, so the next call tries again
// instead of seeing a half-filled struct.
const RawKeys* raw_keys() {
  static RawKeys k;
  if (k.event_num == nullptr) {
    k.rawdata = PyUnicode_InternFromString("rawdata");
    k.pkg_num = PyUnicode_InternFromString("pkg_num");
    k.event_num = PyUnicode_InternFromString("event_num");
    if (k.rawdata == nullptr || k.pkg_num == nullptr || k.event_num == nullptr) {
      Py_CLEAR(k.rawdata);
      Py_CLEAR(k.pkg_num);
      Py_CLEAR(k.event_num);
      return nullptr;
    }
  }
  return &k;
}

// The one argument of a method taking (self, <name>) by position or keyword, or null with the
// interpreter's usual TypeError set.
PyObject* single_argument(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // With vectorcall, keyword values follow the positional ones in args. When nargs is 0 and one
  // keyword is given, its value is therefore args[0].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Positional and keyword counts are added, so f(1, index=2) is refused with "2 given", just as
  // f(1, 2) is.
  if (nargs + nkw > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", function, nargs + nkw);
    return nullptr;
  }
  if (nargs == 1) return args[0];
  if (nkw == 1) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, 0);
    if (PyUnicode_Check(kw) && PyUnicode_CompareWithASCIIString(kw, name) == 0) return args[0];
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, kw);
    return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos 1)", function, name);
  return nullptr;
}

// An event index: any integer (or object with __index__) from 0 to 2^64 - 1. Negative values
// give the interpreter's OverflowError, other types a TypeError naming the argument.
bool unsigned_index(PyObject* o, const char* function, std::uint64_t& out) {
  if (!PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'index' must be int, not %.100s", function, Py_TYPE(o)->tp_name);
    return false;
  }
  PyObject* integer = PyNumber_Index(o);
  if (integer == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(integer);
  Py_DECREF(integer);
  // PyLong_AsUnsignedLongLong returns (unsigned long long)-1 both on error and for the real value
  // 2^64 - 1. Only a pending exception tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

PyObject* raise(const exceptions::PyError& error) {
  error.raise();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Events

PyObject* raw_event_dict(std::vector<std::uint8_t> bytes, std::uint64_t index) {
  const RawKeys* k = raw_keys();
  if (k == nullptr) return nullptr;
  PyObject* data =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
  PyObject* number = data == nullptr ? nullptr : PyLong_FromUnsignedLongLong(index);
  PyObject* dict = number == nullptr ? nullptr : PyDict_New();
  if (dict != nullptr && (PyDict_SetItem(dict, k->rawdata, data) != 0 || PyDict_SetItem(dict, k->pkg_num, number) != 0 ||
                          PyDict_SetItem(dict, k->event_num, number) != 0))
    Py_CLEAR(dict);
  // PyDict_SetItem takes its own references, so the local ones are released here on every path,
  // including failure.
  Py_XDECREF(data);
  Py_XDECREF(number);
  return dict;
}

// Reads event `index` and parses it with the params captured at construction.
PyObject* parsed_event_at(PyAcquisition* self, std::uint64_t index) {
  auto raw = self->state->acquisition.get(index);
  if (!raw) return raise(exceptions::map_acq_error(std::move(raw).error()));
  // parse_to_dict receives the params held in the State, which were parsed from the metadata text
  // when the object was built.
  return parsing::parse_to_dict(self->state->params, std::move(raw).value());
}

PyObject* index_error(const char* text) {
  PyErr_SetString(PyExc_IndexError, text);
  return nullptr;
}

// acq[key] once the event count is known: an int (not counted from the end) or a slice with
// a positive step. Bounds are adjusted in 64 bits.
PyObject* map_index_arg(PyObject* key, std::uint64_t length, PyAcquisition* self) {
  // Slices are read eagerly into a list of parsed events. The first event that fails discards the
  // whole list along with its exception.
  if (PySlice_Check(key)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // PySlice_AdjustIndices works in Py_ssize_t, so a count larger than PY_SSIZE_T_MAX is clamped
    // to it.
    const auto count = static_cast<Py_ssize_t>(length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX
                                                                                                   : length);
    // For a positive step, start and stop are clamped to [0, count] and the returned value is the
    // number of items. Example: count 10 and [2:9:3] give start 2, stop 9, step 3 and selected 3.
    const Py_ssize_t selected = PySlice_AdjustIndices(count, &start, &stop, step);
    // Any negative step is refused here, as is a stop of -1, which the adjustment can produce for
    // a reversed slice.
    if (start < 0 || stop < 0 || step < 0) return index_error("index out of bounds");
    PyObject* list = PyList_New(selected);
    if (list == nullptr) return nullptr;
    // i += step is taken only while it stays below stop, so it never overflows.
    auto i = static_cast<std::uint64_t>(start);
    const auto end = static_cast<std::uint64_t>(stop);
    const auto stride = static_cast<std::uint64_t>(step);
    for (Py_ssize_t n = 0; n < selected && i < end; ++n) {
      PyObject* event = parsed_event_at(self, i);
      if (event == nullptr) {
        Py_DECREF(list);  // the events parsed so far go with it
        return nullptr;
      }
      PyList_SET_ITEM(list, n, event);
      // Tracing the example: i = 2 gives end - i = 7 > 3, so i becomes 5. Then 4 > 3, so i becomes
      // 8. Then 1 <= 3, so the loop stops after filling items 2, 5 and 8.
      if (end - i <= stride) break;
      i += stride;
    }
    return list;
  }
  long long index = -1;
  PyObject* integer = PyNumber_Index(key);
  if (integer != nullptr) {
    index = PyLong_AsLongLong(integer);
    Py_DECREF(integer);
  }
  // A key that is not an index, and an int too large for long long, both end up as the same
  // TypeError.
  if (integer == nullptr || (index == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "index must be an int or a slice");
    return nullptr;
  }
  // Negative ints are not counted from the end. An index past the end is not compared with the
  // length here; the store's get reports it, and map_acq_error turns that into an IndexError.
  if (index < 0) return index_error("index out of bounds");
  return parsed_event_at(self, static_cast<std::uint64_t>(index));
}

// The subscript on an event number, as the iterator uses it.
PyObject* subscript_at(PyAcquisition* self, std::uint64_t index) {
  // The count is asked for first, so a failure to count events is raised as such before any read
  // is tried.
  auto length = self->state->acquisition.len();
  if (!length) return raise(exceptions::map_acq_error(std::move(length).error()));
  return parsed_event_at(self, index);
}

// ---------------------------------------------------------------------------------------------
// Misc data

PyObject* load_misc_data(const Acquisition& acquisition, MiscDataKind kind) {
  auto misc = acquisition.misc_data(kind);
  if (!misc) {
    // A missing item of misc data is an ordinary answer, so the getter gives None instead of
    // raising.
    if (misc.error() == AcquisitionError::NoSuchMiscData) Py_RETURN_NONE;
    return raise(exceptions::map_acq_error(std::move(misc).error()));
  }
  // The stored bytes are a gzip-compressed pickle. They are copied into a bytes object,
  // decompressed with Python's gzip, and then unpickled.
  PyObject* decompress = python_libs::gzip_decompress();
  if (decompress == nullptr) return nullptr;
  PyObject* loads = python_libs::pickle_loads();
  if (loads == nullptr) return nullptr;
  const auto& data = misc.value().data;
  PyObject* bytes =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
  if (bytes == nullptr) return nullptr;
  PyObject* pickled = PyObject_CallOneArg(decompress, bytes);
  Py_DECREF(bytes);
  if (pickled == nullptr) return nullptr;
  PyObject* value = PyObject_CallOneArg(loads, pickled);
  Py_DECREF(pickled);
  return value;
}

// ---------------------------------------------------------------------------------------------
// The Acquisition type

PyObject* new_object(PyTypeObject* type, State state, PyObject* metadata) {
  // The State is moved into a unique_ptr before allocating. If tp_alloc fails, the State is
  // destroyed and nothing leaks; ownership passes to the object only once it exists.
  auto owned = std::make_unique<State>(std::move(state));
  auto* self = as_acquisition(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->state = owned.release();
  // The object takes a new reference to metadata, so callers keep their own reference and release
  // it as usual.
  Py_INCREF(metadata);
  self->metadata = metadata;
  return reinterpret_cast<PyObject*>(self);
}

// Acquisition(root): root is str or os.PathLike. All opening work is shared with list_acquisitions
// through open_acquisition.
PyObject* acquisition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* keywords[] = {"root", nullptr};
    PyObject* root = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Acquisition", const_cast<char**>(keywords), &root))
      return nullptr;
    fs::path path;
    if (!path_argument(root, "Acquisition", "root", path)) return nullptr;
    return open_acquisition(type, std::move(path));
  });
}

// Only metadata can take part in a reference cycle. The heap type is visited as well, because each
// instance holds a reference to it.
int acquisition_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_acquisition(o)->metadata);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

// The State is not a Python object, so clearing leaves it in place for dealloc. After clearing,
// metadata is null and metadata_of reports None.
int acquisition_clear(PyObject* o) {
  Py_CLEAR(as_acquisition(o)->metadata);
  return 0;
}

void acquisition_dealloc(PyObject* o) {
  // The object is untracked before any field is torn down, so the collector never visits a
  // half-destroyed instance.
  PyObject_GC_UnTrack(o);
  auto* self = as_acquisition(o);
  delete self->state;
  self->state = nullptr;
  Py_CLEAR(self->metadata);
  PyTypeObject* type = Py_TYPE(o);
  type->tp_free(o);
  // Instances of a heap type own a reference to it, which is released after the memory is freed.
  Py_DECREF(type);
}

// The store handle, once it has let go of the chunk files of a removed acquisition: every
// member does this first, so that the space is freed at the next look of any kind, also one
// the object answers from what it holds (path, name, metadata).
const Acquisition& looked_at(PyObject* o) {
  const Acquisition& acquisition = as_acquisition(o)->state->acquisition;
  acquisition.let_go_of_removed_files();
  return acquisition;
}

PyObject* get_is_valid(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    // Checks the directory on disk at each call, so this can become False after construction even
    // though the object stays usable for what it holds.
    return PyBool_FromLong(quillstore::acquisition::util::is_acquisition(looked_at(o).path));
  });
}

PyObject* get_path(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::string& path = looked_at(o).path.native();
    // The native path is decoded with the filesystem encoding. This reverses the encoding done in
    // path_argument, so bytes that are not valid UTF-8 round-trip.
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  });
}

PyObject* get_name(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto name = looked_at(o).name();
    if (!name) {
      // A name that cannot be read becomes a ValueError carrying the store's own error text.
      PyErr_SetString(PyExc_ValueError, name.error().to_string().c_str());
      return nullptr;
    }
    return PyUnicode_DecodeUTF8(name->data(), static_cast<Py_ssize_t>(name->size()), nullptr);
  });
}

PyObject* get_chunk_count(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    return PyLong_FromUnsignedLongLong(as_acquisition(o)->state->acquisition.chunk_count());
  });
}

// The metadata object; None only for an object the garbage collector has already cleared.
PyObject* metadata_of(PyObject* o) {
  PyObject* metadata = as_acquisition(o)->metadata;
  // Returns a borrowed reference; callers that hand it out must take their own.
  return metadata == nullptr ? Py_None : metadata;
}

PyObject* get_metadata(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    looked_at(o);
    PyObject* metadata = metadata_of(o);
    Py_INCREF(metadata);
    return metadata;
  });
}

// Reads "params" from the metadata dict that yaml.safe_load made, not from the Params held in the
// State. Returns a new reference. Fails with TypeError if the metadata is not a dict, and with
// KeyError if the key is absent.
PyObject* params_of(PyObject* o) {
  looked_at(o);
  PyObject* metadata = metadata_of(o);
  if (!PyDict_Check(metadata)) {
    PyErr_Format(PyExc_TypeError, "the acquisition's metadata is a %.100s, not a dict", Py_TYPE(metadata)->tp_name);
    return nullptr;
  }
  PyObject* key = PyUnicode_FromString("params");
  if (key == nullptr) return nullptr;
  // PyDict_GetItemWithError returns a borrowed reference, and null either for a missing key (no
  // error set) or for a failed lookup (error set). Only the first case is turned into a KeyError.
  PyObject* params = PyDict_GetItemWithError(metadata, key);
  if (params == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    Py_DECREF(key);
    return nullptr;
  }
  Py_DECREF(key);
  Py_INCREF(params);
  return params;
}

PyObject* get_params(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&] { return params_of(o); });
}

// One getter per misc data kind, instantiated in the getset table with the kind fixed at compile
// time.
template <MiscDataKind kind>
PyObject* get_misc_data(PyObject* o, void*) {
  return guarded<PyObject*>(nullptr, [&] { return load_misc_data(as_acquisition(o)->state->acquisition, kind); });
}

PyObject* raw_event(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* arg = single_argument("raw_event", "index", args, nargs, kwnames);
    std::uint64_t index = 0;
    if (arg == nullptr || !unsigned_index(arg, "raw_event", index)) return nullptr;
    auto raw = as_acquisition(o)->state->acquisition.get(index);
    if (!raw) return raise(exceptions::map_acq_error(std::move(raw).error()));
    // The raw bytes are wrapped as they are, and the index given is used for both numbers in the
    // dict.
    return raw_event_dict(std::move(raw).value(), index);
  });
}

PyObject* parsed_event(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* arg = single_argument("parsed_event", "index", args, nargs, kwnames);
    std::uint64_t index = 0;
    if (arg == nullptr || !unsigned_index(arg, "parsed_event", index)) return nullptr;
    return parsed_event_at(as_acquisition(o), index);
  });
}

// Returns -1 with an exception set on failure, as len() requires. Counts above PY_SSIZE_T_MAX
// raise OverflowError instead of wrapping to a negative length.
Py_ssize_t acquisition_length(PyObject* o) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    auto length = as_acquisition(o)->state->acquisition.len();
    if (!length) {
      raise(exceptions::map_acq_error(std::move(length).error()));
      return -1;
    }
    if (length.value() > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "the event count does not fit in a Python length");
      return -1;
    }
    return static_cast<Py_ssize_t>(length.value());
  });
}

PyObject* acquisition_subscript(PyObject* o, PyObject* key) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* self = as_acquisition(o);
    // The count is fetched before the key is looked at, because slice bounds are clamped to it.
    auto length = self->state->acquisition.len();
    if (!length) return raise(exceptions::map_acq_error(std::move(length).error()));
    return map_index_arg(key, length.value(), self);
  });
}

// Declared here because the iterator type is defined after the Acquisition type that uses it.
PyTypeObject* iter_events_type();

PyObject* new_iterator(PyTypeObject* type, PyObject* acquisition);

// iter(acq): an independent iterator over a copy of the object (same path, params and
// metadata object), from event 0.
PyObject* acquisition_iter(PyObject* o) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyTypeObject* type = iter_events_type();
    if (type == nullptr) return nullptr;
    looked_at(o);
    auto* self = as_acquisition(o);
    // *self->state copy-constructs a second State, so the iterator's object has its own handle
    // object. The metadata object is shared by reference.
    PyObject* copy = new_object(Py_TYPE(o), *self->state, self->metadata);
    if (copy == nullptr) return nullptr;
    PyObject* it = new_iterator(type, copy);
    // new_iterator holds its own reference to the copy, so the local one is dropped whether or not
    // the iterator was made.
    Py_DECREF(copy);
    return it;
  });
}

PyGetSetDef acquisition_getset[] = {
    {"is_valid", get_is_valid, nullptr, "Check if the folder is a valid acquisition.", nullptr},
    {"path", get_path, nullptr, "Get the path to the acquisition directory.", nullptr},
    {"name", get_name, nullptr, "Get the name of the acquisition.", nullptr},
    {"chunk_count", get_chunk_count, nullptr, "Get the number of chunks in the acquisition", nullptr},
    {"metadata", get_metadata, nullptr, "Read the metadata from the acquisition.", nullptr},
    {"params", get_params, nullptr, "Get acquisition params.", nullptr},
    {"readout_metadata", get_misc_data<MiscDataKind::ReadoutMetadata>, nullptr,
     "Read the readout metadata from the acquisition.", nullptr},
    {"pedestals_calibration", get_misc_data<MiscDataKind::PedestalsCalibration>, nullptr,
     "Read pedestals calibration from the acquisition.", nullptr},
    {"adc_to_mv_calibration", get_misc_data<MiscDataKind::Adc2mvCalibration>, nullptr,
     "Read ADC to mV calibration from the acquisition.", nullptr},
    {"timing_calibration", get_misc_data<MiscDataKind::TimingCalibration>, nullptr,
     "Read timing calibration from the acquisition.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The real signature is the vectorcall form named by METH_FASTCALL | METH_KEYWORDS. Casting
// through void (*)() only satisfies the PyCFunction slot type. The "name($self, index)\n--\n\n"
// prefix is the convention the interpreter reads as the text signature.
PyMethodDef acquisition_methods[] = {
    {"raw_event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw_event)), METH_FASTCALL | METH_KEYWORDS,
     "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`."},
    {"parsed_event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parsed_event)),
     METH_FASTCALL | METH_KEYWORDS,
     "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `quillon` to be installed."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot acquisition_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-side wrapper of the store's Acquisition type.")},
    {Py_tp_new, reinterpret_cast<void*>(acquisition_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(acquisition_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(acquisition_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(acquisition_clear)},
    {Py_tp_getset, acquisition_getset},
    {Py_tp_methods, acquisition_methods},
    {Py_tp_iter, reinterpret_cast<void*>(acquisition_iter)},
    {Py_mp_length, reinterpret_cast<void*>(acquisition_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(acquisition_subscript)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is needed because the type defines traverse and clear and holds a Python
// object. An item size of 0 means fixed-size instances.
PyType_Spec acquisition_spec = {
    "quillstore.Acquisition",
    sizeof(PyAcquisition),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    acquisition_slots,
};

// ---------------------------------------------------------------------------------------------
// The IterEvents type

struct PyIterEvents {
  PyObject_HEAD
  PyObject* acq;             // an Acquisition object
  std::uint64_t next_index;  // the event the next `next` tries
};

PyIterEvents* as_iterator(PyObject* o) { return reinterpret_cast<PyIterEvents*>(o); }

// The iterator takes a new reference to the acquisition and starts at event 0. Used both by
// iter(acq) and by the IterEvents constructor.
PyObject* new_iterator(PyTypeObject* type, PyObject* acquisition) {
  auto* it = as_iterator(type->tp_alloc(type, 0));
  if (it == nullptr) return nullptr;
  Py_INCREF(acquisition);
  it->acq = acquisition;
  it->next_index = 0;
  return reinterpret_cast<PyObject*>(it);
}

PyObject* iter_events_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* keywords[] = {"acq", nullptr};
    PyObject* acq = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:IterEvents", const_cast<char**>(keywords), &acq))
      return nullptr;
    // PyObject_TypeCheck inside is_acquisition_object also accepts subclasses of Acquisition.
    if (!is_acquisition_object(acq)) {
      PyErr_Format(PyExc_TypeError, "IterEvents() argument 'acq' must be Acquisition, not %.100s",
                   Py_TYPE(acq)->tp_name);
      return nullptr;
    }
    // Unlike iter(acq), the iterator shares the given object rather than a copy.
    return new_iterator(type, acq);
  });
}

// The next event, or the end (no exception) at the first event that cannot be read or parsed;
// the index stays, so a later call tries the same event again.
PyObject* iter_events_next(PyObject* o) {
  auto* it = as_iterator(o);
  // Every failure, including a read past the last event, is cleared below. A null return with no
  // exception set is what the interpreter treats as StopIteration.
  PyObject* event = guarded<PyObject*>(nullptr, [&] { return subscript_at(as_acquisition(it->acq), it->next_index); });
  if (event == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // Advanced only after a successful read, which is what lets a later call retry the same index
  // once more events exist.
  ++it->next_index;
  return event;
}

int iter_events_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_iterator(o)->acq);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

// After clearing, acq is null; iter_events_iternext_checked tests for this before any read.
int iter_events_clear(PyObject* o) {
  Py_CLEAR(as_iterator(o)->acq);
  return 0;
}

void iter_events_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  Py_CLEAR(as_iterator(o)->acq);
  PyTypeObject* type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

PyObject* iter_events_iternext_checked(PyObject* o) {
  // A cleared iterator (after a collected cycle) has nothing left to walk.
  if (as_iterator(o)->acq == nullptr) return nullptr;
  return iter_events_next(o);
}

PyType_Slot iter_events_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over the parsed events of an Acquisition.")},
    {Py_tp_new, reinterpret_cast<void*>(iter_events_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_events_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_events_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_events_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_events_iternext_checked)},
    {0, nullptr},
};

PyType_Spec iter_events_spec = {
    "quillstore.IterEvents",
    sizeof(PyIterEvents),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    iter_events_slots,
};

// Builds the type from its spec on first call and returns the cached pointer afterwards. A failed
// build leaves the cell null, so the next call tries again.
PyTypeObject* make_type(PyTypeObject*& cell, PyType_Spec& spec) {
  if (cell != nullptr) return cell;
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  cell = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  return cell;
}

PyTypeObject* acquisition_type_cell = nullptr;
PyTypeObject* iter_events_type_cell = nullptr;

PyTypeObject* iter_events_type() { return make_type(iter_events_type_cell, iter_events_spec); }

}  // namespace

PyTypeObject* acquisition_type() { return make_type(acquisition_type_cell, acquisition_spec); }

// A type that cannot be built makes this answer false with no error left pending, so callers can
// use it as a plain test.
bool is_acquisition_object(PyObject* object) {
  PyTypeObject* type = acquisition_type();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(object, type);
}

bool path_argument(PyObject* object, const char* function, const char* argument, fs::path& out) {
  // PyOS_FSPath accepts str, bytes and os.PathLike. Only its TypeError is replaced by one naming
  // the function and argument; any other exception from __fspath__ is passed on unchanged.
  PyObject* fspath = PyOS_FSPath(object);
  if (fspath == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or os.PathLike, not %.100s", function, argument,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  PyObject* bytes = fspath;
  if (PyUnicode_Check(fspath)) {
    // str is encoded with the filesystem encoding, so names that were decoded with surrogateescape
    // get their original bytes back. Bytes are taken as they are.
    bytes = PyUnicode_EncodeFSDefault(fspath);
    Py_DECREF(fspath);
    if (bytes == nullptr) return false;
  }
  const char* data = PyBytes_AS_STRING(bytes);
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
  // The operating system would cut the path at a NUL and act on another path.
  if (std::memchr(data, '\0', size) != nullptr) {
    Py_DECREF(bytes);
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' has an embedded null byte", function, argument);
    return false;
  }
  // The path is built from the raw bytes, matching what get_path decodes later.
  out = fs::path(std::string(data, size));
  Py_DECREF(bytes);
  return true;
}

PyObject* open_acquisition(PyTypeObject* type, fs::path path) {
  // The order matters: open the handle, read the text, bound its size, build the YAML object, then
  // parse the Params from that same text. Any failure stops before an object exists.
  auto opened = Acquisition::open(std::move(path));
  if (!opened) return raise(exceptions::map_acq_error(std::move(opened).error()));
  auto text = opened->metadata_str();
  if (!text) return raise(exceptions::map_acq_error(std::move(text).error()));

  // yaml.safe_load takes seconds per megabyte of small values: a document past the bounds is
  // refused before it is given the text.
  if (auto sized = Metadata::check_size(*text); !sized)
    return raise(exceptions::from_metadata_error(std::move(sized).error()));
  PyObject* safe_load = python_libs::yaml_safe_load();
  if (safe_load == nullptr) return nullptr;
  PyObject* document = PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), nullptr);
  if (document == nullptr) return nullptr;
  // Released on every way out, an exception (out of memory) included.
  const std::unique_ptr<PyObject, decltype(&Py_DecRef)> metadata(PyObject_CallOneArg(safe_load, document), &Py_DecRef);
  Py_DECREF(document);
  if (metadata == nullptr) return nullptr;  // the YAML reader's own exception

  // The params come from the same text the metadata object was made of.
  auto parsed = Metadata::try_from(std::move(text).value());
  if (!parsed) return raise(exceptions::from_metadata_error(std::move(parsed).error()));
  // new_object takes its own reference to the metadata object; the one held by the unique_ptr is
  // released when this function returns.
  return new_object(type, State{std::move(opened).value(), std::move(parsed.value().params)}, metadata.get());
}

PyObject* is_acquisition(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* keywords[] = {"path", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:is_acquisition", const_cast<char**>(keywords), &arg))
      return nullptr;
    fs::path path;
    if (!path_argument(arg, "is_acquisition", "path", path)) return nullptr;
    // Only tests the directory; nothing is opened and no Acquisition object is built.
    return PyBool_FromLong(quillstore::acquisition::util::is_acquisition(path));
  });
}

PyObject* list_acquisitions(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* keywords[] = {"root_dir", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:list_acquisitions", const_cast<char**>(keywords), &arg))
      return nullptr;
    fs::path root;
    if (!path_argument(arg, "list_acquisitions", "root_dir", root)) return nullptr;
    PyTypeObject* type = acquisition_type();
    if (type == nullptr) return nullptr;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    // An entry that does not build, or cannot be added, is left out whatever failed (memory
    // included): the others are listed.
    for (auto& found : quillstore::acquisition::util::list_acquisitions(root)) {
      // Each entry is opened with its own guarded call, so a C++ exception from one entry does not
      // end the listing.
      PyObject* object = guarded<PyObject*>(nullptr, [&] { return open_acquisition(type, std::move(found.path)); });
      if (object == nullptr || PyList_Append(list, object) != 0) PyErr_Clear();
      Py_XDECREF(object);
    }
    return list;
  });
}

}  // namespace quillstore::python_api::acquisition
