#include "parsing.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "exceptions.hpp"
#include "quillstore/parsing/parse.hpp"

namespace quillstore::python_api::parsing {

namespace {

using quillstore::parsing::PerChannel;

// The dict keys, interned once.
struct Keys {
  PyObject* data;
  PyObject* window_labels;
  PyObject* time;
  PyObject* timing;
};

const Keys* keys() {
  static Keys k{};
  if (k.timing == nullptr) {
    k.data = PyUnicode_InternFromString("data");
    k.window_labels = PyUnicode_InternFromString("window_labels");
    k.time = PyUnicode_InternFromString("time");
    k.timing = PyUnicode_InternFromString("timing");
    if (k.data == nullptr || k.window_labels == nullptr || k.time == nullptr || k.timing == nullptr) {
      Py_CLEAR(k.data);
      Py_CLEAR(k.window_labels);
      Py_CLEAR(k.time);
      Py_CLEAR(k.timing);
      return nullptr;
    }
  }
  return &k;
}

// One object per value 0..65535 made by `make`; null, with the Python error set, when any fails.
PyObject** make_table(PyObject* (*make)(long)) {
  auto** made = static_cast<PyObject**>(PyMem_RawMalloc(sizeof(PyObject*) * 65536));
  if (made == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  for (long v = 0; v < 65536; ++v) {
    made[v] = make(v);
    if (made[v] == nullptr) {
      for (long u = 0; u < v; ++u) Py_DECREF(made[u]);
      PyMem_RawFree(made);
      return nullptr;
    }
  }
  return made;
}

// Every 16-bit value as a Python int, made once: labels and times then cost a reference
// count instead of an allocation each. Built on first use and kept for the process.
PyObject** word_ints() {
  static PyObject** table = nullptr;
  if (table == nullptr) table = make_table(PyLong_FromLong);
  return table;
}

// Samples are mostly whole numbers from ADC words: those below 65536 share one float object
// per value (floats are immutable, so sharing is invisible to Python code).
PyObject** whole_floats() {
  static PyObject** table = nullptr;
  if (table == nullptr) table = make_table([](long v) { return PyFloat_FromDouble(static_cast<double>(v)); });
  return table;
}

// One value as a Python object: the shared table's entry where it has one.
PyObject* item_of(float v, PyObject** floats) {
  // 0 <= v < 65536 and whole; +0.0 only (the bit test keeps -0.0 apart).
  if (v >= 0.0f && v < 65536.0f) {
    const auto whole = static_cast<std::uint32_t>(v);
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (static_cast<float>(whole) == v && bits != 0x80000000u) {
      PyObject* o = floats[whole];
      Py_INCREF(o);
      return o;
    }
  }
  return PyFloat_FromDouble(static_cast<double>(v));
}

PyObject* item_of(std::uint32_t v, PyObject** ints) {
  if (v < 65536) {
    PyObject* o = ints[v];
    Py_INCREF(o);
    return o;
  }
  return PyLong_FromUnsignedLong(v);
}

PyObject* item_of(std::uint16_t v, PyObject** ints) { return item_of(std::uint32_t{v}, ints); }

template <class T>
PyObject* list_of(const std::vector<T>& values, PyObject** table) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = item_of(values[i], table);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// One list per channel entry.
template <class T>
PyObject* per_channel(const PerChannel<T>& channels, PyObject** table) {
  PyObject* outer = PyList_New(static_cast<Py_ssize_t>(channels.size()));
  if (outer == nullptr) return nullptr;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    PyObject* inner = list_of(channels[c], table);
    if (inner == nullptr) {
      Py_DECREF(outer);
      return nullptr;
    }
    PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(c), inner);
  }
  return outer;
}

}  // namespace

PyObject* event_to_dict(const quillstore::parsing::ChannelLists& event, PyObject* timing) {
  const Keys* k = keys();
  PyObject** ints = k == nullptr ? nullptr : word_ints();
  PyObject** floats = ints == nullptr ? nullptr : whole_floats();
  if (floats == nullptr) {
    Py_XDECREF(timing);
    return nullptr;
  }
  PyObject* const names[4] = {k->data, k->window_labels, k->time, k->timing};
  PyObject* values[4] = {nullptr, nullptr, nullptr, timing};
  values[0] = per_channel(event.data, floats);
  values[1] = values[0] == nullptr ? nullptr : per_channel(event.window_labels, ints);
  values[2] = values[1] == nullptr ? nullptr : per_channel(event.time, ints);
  PyObject* dict = values[2] == nullptr ? nullptr : PyDict_New();
  // Keys go in this order: data, window_labels, time, timing.
  for (int i = 0; dict != nullptr && i < 4; ++i) {
    if (PyDict_SetItem(dict, names[i], values[i]) != 0) Py_CLEAR(dict);
  }
  for (PyObject* v : values) Py_XDECREF(v);
  return dict;
}

PyObject* to_dict(const quillstore::parsing::ChannelLists& event) {
  Py_INCREF(Py_None);
  return event_to_dict(event, Py_None);
}

PyObject* to_dict(const quillstore::parsing::Sondrelv1Event& event) {
  PyObject** ints = word_ints();
  if (ints == nullptr) return nullptr;
  PyObject* timing = per_channel(event.timing, ints);
  if (timing == nullptr) return nullptr;
  return event_to_dict(event, timing);
}

PyObject* parse_to_dict(const quillstore::acquisition::Params& params, std::vector<std::uint8_t> raw) {
  auto dict = quillstore::parsing::parse_model<PyObject*>(std::move(raw), params, [](const auto& event) {
    return to_dict(event);
  });
  if (!dict) {
    exceptions::from_parsing_error(dict.error()).raise();
    return nullptr;
  }
  return dict.value();  // null when building the dict failed; its error is set
}

}  // namespace quillstore::python_api::parsing
