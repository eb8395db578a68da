// The Python module quillon_backend.
#include <pybind11/pybind11.h>

#include <atomic>

namespace py = pybind11;

namespace {
std::atomic<bool> g_initialised{false};
}

PYBIND11_MODULE(quillon_backend, m) {
  // One initialisation per process.
  if (g_initialised.exchange(true)) {
    throw py::import_error("quillon_backend can be initialised only once per process");
  }
  m.doc() = "Add bindings for quillon_backend";
  m.attr("__version__") = "0.2.6";
  py::list all;
  all.append("__version__");
  m.attr("__all__") = all;
}
