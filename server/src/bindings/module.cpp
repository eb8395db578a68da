// The Python module quillon_backend: `__version__` and the class `Server`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>

#include "server_host.hpp"
#include "text/utf8.hpp"

namespace py = pybind11;
using quillon_backend::bindings::ServerHost;
using quillon_backend::bindings::StartError;

namespace {

std::atomic<bool> g_initialised{false};

// Each doc begins with the signature line Python reads as `__text_signature__`.
constexpr const char* kStartDoc =
    "start($self)\n--\n\n"
    "Start the server\n\n"
    "This function starts the server operations in the background.\n"
    "It by using the attributes passed to the constructor.\n\n"
    "Blocks until the server is found to be responsive, or until the timeout\n"
    "specified by [`SERVER_BRINGUP_TIMEOUT`] is reached. If the server is unresponsive,\n"
    "it is stopped and an error is returned.\n\n"
    "# Errors\n"
    "* [`OSError`] if the server fails to start\n"
    "* [`TimeoutError`] if the server is unresponsive";

constexpr const char* kStopDoc =
    "stop($self)\n--\n\n"
    "Stop the server\n\n"
    "This function stops the server operations.\n"
    "The server can be restarted by calling the `start` method again.";

constexpr const char* kIsRunningDoc =
    "is_running($self)\n--\n\n"
    "Check if the server is running.\n\n"
    "If the server has been previously started, this function will attempt to connect to the server\n"
    "in order to determine whether it is alive.\n\n"
    "This function is infalliable.";

constexpr const char* kAddressDoc =
    "Get the address of the server.\n\n"
    "This function is infalliable.";

constexpr const char* kOutputDoc =
    "Get the output directory of the server.\n\n"
    "Errors:\n"
    "* [`ValueError`] if the path is not valid utf-8";

void raise_start_error(const StartError& e) {
  if (e.kind() == StartError::Kind::Timeout) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } else if (e.error_number() != 0) {
    py::object error = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_OSError, "is", e.error_number(), e.what()));
    if (!error) throw py::error_already_set();
    PyErr_SetObject(PyExc_OSError, error.ptr());
  } else {
    PyErr_SetString(PyExc_OSError, e.what());
  }
  throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(quillon_backend, m) {
  // One initialisation per process.
  if (g_initialised.exchange(true)) {
    throw py::import_error("quillon_backend can be initialised only once per process");
  }
  py::options options;
  options.disable_function_signatures();

  m.doc() = "Add bindings for quillon_backend";
  m.attr("__version__") = "0.2.6";

  py::class_<ServerHost>(m, "Server")
      .def(py::init([](std::pair<std::string, std::uint16_t> addr, std::string output) {
             return std::make_unique<ServerHost>(addr.first, addr.second, std::filesystem::path(output));
           }),
           py::arg("addr"), py::arg("output"))
      .def(
          "start",
          [](ServerHost& self) {
            try {
              self.start();
            } catch (const StartError& e) {
              raise_start_error(e);
            }
          },
          kStartDoc)
      .def("stop", &ServerHost::stop, kStopDoc)
      .def("is_running", &ServerHost::is_running, kIsRunningDoc)
      .def_property_readonly(
          "address", [](const ServerHost& self) { return py::make_tuple(self.address().first, self.address().second); },
          kAddressDoc)
      .def_property_readonly(
          "output_directory",
          [](const ServerHost& self) {
            const std::string& text = self.output().native();
            if (!::text::is_valid_utf8(text)) throw py::value_error("path is not valid utf-8");
            return py::str(text);
          },
          kOutputDoc);

  py::list all;
  all.append("__version__");
  all.append("Server");
  m.attr("__all__") = all;
}
