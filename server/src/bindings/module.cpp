// The Python module quillon_backend: `__version__` and the class `Server`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <string>
#include <utility>

#include "server_host.hpp"
#include "text/utf8.hpp"

namespace py = pybind11;
using quillon_backend::bindings::ServerHost;
using quillon_backend::bindings::StartError;

namespace {

// The exchange below turns a second initialisation in the same process into ImportError.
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

// These two property docs have no signature line, unlike the method docs above.
constexpr const char* kAddressDoc =
    "Get the address of the server.\n\n"
    "This function is infalliable.";

constexpr const char* kOutputDoc =
    "Get the output directory of the server.\n\n"
    "Errors:\n"
    "* [`ValueError`] if the path is not valid utf-8";

// The constructor's arguments, checked here so that a wrong one is named in the error.
[[noreturn]] void raise_argument_error(PyObject* type, const char* argument, const std::string& what) {
  // Gives messages such as "argument 'addr': the port must be an int, got 'str'"; the Python error
  // is set first and error_already_set carries it out through pybind11.
  PyErr_SetString(type, ("argument '" + std::string(argument) + "': " + what).c_str());
  throw py::error_already_set();
}

// tp_name is the Python type's name, such as 'list', used in the messages.
std::string type_name(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

std::pair<std::string, std::uint16_t> address_argument(const py::object& addr) {
  // Only a real tuple passes; a list such as ['localhost', 80] fails with TypeError.
  if (!PyTuple_Check(addr.ptr()))
    raise_argument_error(PyExc_TypeError, "addr",
                         "expected a tuple (host: str, port: int), got '" + type_name(addr) + "'");
  const auto tuple = py::reinterpret_borrow<py::tuple>(addr);
  if (tuple.size() != 2)
    raise_argument_error(PyExc_TypeError, "addr",
                         "expected a tuple of 2 elements (host, port), got " + std::to_string(tuple.size()));
  if (!PyUnicode_Check(tuple[0].ptr()))
    raise_argument_error(PyExc_TypeError, "addr", "the host must be a str, got '" + type_name(tuple[0]) + "'");
  if (!PyLong_Check(tuple[1].ptr()))
    raise_argument_error(PyExc_TypeError, "addr", "the port must be an int, got '" + type_name(tuple[1]) + "'");
  int overflow = 0;
  // The overflow flag is set instead of raising for huge ints, so 2**70, -1 and 70000 all reach
  // the same OverflowError.
  const long long port = PyLong_AsLongLongAndOverflow(tuple[1].ptr(), &overflow);
  if (overflow != 0 || port < 0 || port > 65535)
    raise_argument_error(PyExc_OverflowError, "addr",
                         "the port must be from 0 to 65535, got " + py::str(tuple[1]).cast<std::string>());
  // The range check above makes this narrowing cast exact.
  return {tuple[0].cast<std::string>(), static_cast<std::uint16_t>(port)};
}

std::string output_argument(const py::object& output) {
  if (!PyUnicode_Check(output.ptr()))
    raise_argument_error(PyExc_TypeError, "output", "expected a str, got '" + type_name(output) + "'");
  return output.cast<std::string>();
}

void raise_start_error(const StartError& e) {
  // Timeouts become TimeoutError; other failures become OSError, with an errno only when a
  // non-zero one was recorded.
  if (e.kind() == StartError::Kind::Timeout) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } else if (e.error_number() != 0) {
    py::object error = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_OSError, "is", e.error_number(), e.what()));
    // A null result means building the exception failed and a Python error is already set.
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
  // Turns off pybind11's generated signatures so the signature lines at the start of each doc
  // string are used instead.
  options.disable_function_signatures();

  m.doc() = "Add bindings for quillon_backend";
  m.attr("__version__") = "0.2.6";

  py::class_<ServerHost>(m, "Server")
      .def(py::init([](const py::object& addr_object, const py::object& output_object) {
             const auto addr = address_argument(addr_object);
             const std::string output = output_argument(output_object);
             // ServerHost throws std::invalid_argument when host and port don't parse as a socket
             // address, and pybind11 raises that as ValueError.
             return std::make_unique<ServerHost>(addr.first, addr.second, std::filesystem::path(output));
           }),
           py::arg("addr"), py::arg("output"))
      .def(
          "start",
          [](ServerHost& self) {
            // Only StartError is mapped by hand; other exceptions take pybind11's default
            // translation.
            try {
              self.start();
            } catch (const StartError& e) {
              raise_start_error(e);
            }
          },
          kStartDoc)
      // The shutdown request may wait up to 10 s: other Python threads run meanwhile.
      .def("stop", &ServerHost::stop, kStopDoc, py::call_guard<py::gil_scoped_release>())
      .def("is_running", &ServerHost::is_running, kIsRunningDoc)
      .def_property_readonly(
          "address", [](const ServerHost& self) { return py::make_tuple(self.address().first, self.address().second); },
          kAddressDoc)
      .def_property_readonly(
          "output_directory",
          [](const ServerHost& self) {
            // native() is the path's stored bytes, so a name that is not UTF-8 is caught here with
            // a clear ValueError instead of failing inside the str conversion.
            const std::string& text = self.output().native();
            if (!::text::is_valid_utf8(text)) throw py::value_error("path is not valid utf-8");
            return py::str(text);
          },
          kOutputDoc);

  // __all__ limits a star import to the version and Server.
  py::list all;
  all.append("__version__");
  all.append("Server");
  m.attr("__all__") = all;
}
