// Parsed events as Python dicts: {"data", "window_labels", "time", "timing"}, each a list with
// one entry per channel entry of the event record (empty lists for channels the event does not
// carry); "timing" is None except for sondrelv1 events. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/parsing/events.hpp"

namespace quillstore::python_api::parsing {

// Parses `raw` with the parser of `params.model` and returns a new dict, or null with
// acquisition.ParsingError "Failed to parse event: <kind text>" set.
PyObject* parse_to_dict(const quillstore::acquisition::Params& params, std::vector<std::uint8_t> raw);

// The dict of an event already parsed (new reference, or null with a Python error set);
// `timing` is the value under "timing", a new reference that the call consumes.
PyObject* event_to_dict(const quillstore::parsing::ChannelLists& event, PyObject* timing);
PyObject* to_dict(const quillstore::parsing::ChannelLists& event);
PyObject* to_dict(const quillstore::parsing::Sondrelv1Event& event);

}  // namespace quillstore::python_api::parsing
