// The Python module quillstore.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(quillstore, m) {}
