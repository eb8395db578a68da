"""The quillstore module: its names, its exception types and how store errors become Python
exceptions."""

import os
import subprocess
import sys
import textwrap

import pytest

import quillstore
import quillstore_test_errors as raise_error

from acq_writer import write_acquisition


def test_all_lists_the_public_names_in_order():
    assert quillstore.__all__ == ["Acquisition", "list_acquisitions", "is_acquisition", "export_csv"]
    for name in quillstore.__all__:
        assert getattr(quillstore, name).__name__ == name
    assert quillstore.__doc__ and "\n" not in quillstore.__doc__.strip()


@pytest.mark.parametrize("hidden", ["ParsingError", "MetadataError", "ExportError", "FullChunkError", "IterEvents"])
def test_types_that_are_not_module_attributes(hidden):
    with pytest.raises(AttributeError):
        getattr(quillstore, hidden)


def test_docstrings_and_signatures():
    A = quillstore.Acquisition
    assert A.raw_event.__text_signature__ == "($self, index)"
    assert A.raw_event.__doc__ == "Fetch a raw event as `bytes`."
    assert A.parsed_event.__text_signature__ == "($self, index)"
    assert A.parsed_event.__doc__ == "Fetch a parsed event. Requires `quillon` to be installed."
    properties = {
        "is_valid": "Check if the folder is a valid acquisition.",
        "path": "Get the path to the acquisition directory.",
        "name": "Get the name of the acquisition.",
        "chunk_count": "Get the number of chunks in the acquisition",
        "metadata": "Read the metadata from the acquisition.",
        "params": "Get acquisition params.",
        "readout_metadata": "Read the readout metadata from the acquisition.",
        "pedestals_calibration": "Read pedestals calibration from the acquisition.",
        "adc_to_mv_calibration": "Read ADC to mV calibration from the acquisition.",
        "timing_calibration": "Read timing calibration from the acquisition.",
    }
    for name, doc in properties.items():
        assert getattr(A, name).__doc__ == doc, name
    assert A.__doc__ and "\n" not in A.__doc__
    functions = {
        quillstore.is_acquisition: ("(path)", "Check if a folder is a valid acquisition."),
        quillstore.list_acquisitions: ("(root_dir)", "List all acquisitions in a directory."),
        quillstore.export_csv: ("(acq, indices, out_dir, pedestals_correction)", None),
    }
    for function, (signature, doc) in functions.items():
        assert function.__text_signature__ == signature
        assert function.__doc__ == doc


# (AcquisitionError kind number, carried text, Python type, message)
ACQUISITION_ERRORS = [
    (0, "", FileNotFoundError, "Invalid path"),
    (1, "", FileExistsError, "Acquisition already exists"),
    (2, "", OSError, "Could not create acquisition"),
    (3, "failed to read metadata", OSError, "Could not read acquisition: failed to read metadata"),
    (3, "", OSError, "Could not read acquisition: "),
    (4, "", IndexError, "Index out of bounds"),
    (5, "", "FullChunkError", "Chunk capacity exceeded"),
    (6, "", OSError, "Failed to write data"),
    (7, "", "MetadataError", "Acquisition is missing metadata"),
    (8, "", "MetadataError", "Cannot write metadata twice"),
    (9, "", ValueError, "Invalid metadata"),
    (10, "", ValueError, "No such misc data"),
    (11, "", OSError, "Unknown error"),
]


def check_raised(info, expected_type, message):
    e = info.value
    if isinstance(expected_type, str):
        assert type(e).__name__ == expected_type
        assert type(e).__module__ == "acquisition"
        assert type(e).__bases__ == (Exception,)
        assert type(e).__doc__ is None
    else:
        assert type(e) is expected_type
    assert e.args == (message,)
    assert str(e) == message


@pytest.mark.parametrize("kind,text,expected_type,message", ACQUISITION_ERRORS)
def test_acquisition_error_mapping(kind, text, expected_type, message):
    with pytest.raises(Exception) as info:
        raise_error.acquisition_error(kind, text)
    check_raised(info, expected_type, message)
    if issubclass(type(info.value), OSError):
        assert info.value.errno is None and info.value.strerror is None


CONVERSIONS = [
    (raise_error.parsing_error, 0, "ParsingError", "Failed to parse event: provided parameters are invalid"),
    (raise_error.parsing_error, 1, "ParsingError", "Failed to parse event: unexpected length of data"),
    (raise_error.parsing_error, 2, "ParsingError", "Failed to parse event: invalid channel number"),
    (raise_error.parsing_error, 3, "ParsingError", "Failed to parse event: invalid window label"),
    (raise_error.parsing_error, 4, "ParsingError", "Failed to parse event: required data missing when parsing"),
    (raise_error.parsing_error, 5, "ParsingError", "Failed to parse event: data is from an unsupported board model"),
    (raise_error.parsing_error, 6, "ParsingError", "Failed to parse event: unknown"),
    (raise_error.metadata_error, 0, "MetadataError", "Could not process metadata: invalid metadata format"),
    (raise_error.metadata_error, 1, "MetadataError", "Could not process metadata: invalid metadata format"),
    (raise_error.metadata_error, 2, "MetadataError", "Could not process metadata: failed to serialized"),
    (raise_error.export_error, 0, "ExportError", "Could not export: invalid path"),
    (raise_error.export_error, 1, "ExportError", "Could not export: invalid format"),
    (raise_error.export_error, 2, "ExportError",
     "Could not export: specified options are invalid for the data being exported"),
    (raise_error.export_error, 3, "ExportError", "Could not export: error occurred while exporting as csv"),
    (raise_error.export_error, 4, "ExportError", "Could not export: error occurred while parsing"),
    (raise_error.export_error, 5, "ExportError", "Could not export: error occurred while accessing acquisition"),
    (raise_error.export_error, 6, "ExportError", "Could not export: unknown"),
]


@pytest.mark.parametrize("convert,kind,expected_type,message", CONVERSIONS)
def test_library_error_conversions(convert, kind, expected_type, message):
    with pytest.raises(Exception) as info:
        convert(kind)
    check_raised(info, expected_type, message)


def test_library_exceptions_are_plain_exceptions_of_one_type_per_kind(tmp_path):
    path = write_acquisition(tmp_path / "a", [[b"\x00\x01", b"\x00"]], model="no such board")
    acq = quillstore.Acquisition(path)
    caught = []
    for i in (0, 1):
        try:
            acq.parsed_event(i)
        except (OSError, ValueError, TypeError, IndexError):
            pytest.fail("a ParsingError is none of the built-in error types")
        except Exception as e:  # noqa: BLE001
            caught.append(e)
    assert type(caught[0]) is type(caught[1])
    assert type(caught[0]).__name__ == "ParsingError"
    assert type(caught[0]).__module__ == "acquisition"
    assert str(caught[0]) == "Failed to parse event: data is from an unsupported board model"


def run_python(code):
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_missing_yaml_raises_its_import_error_and_a_later_call_retries(tmp_path):
    path = write_acquisition(tmp_path / "a", [[b"x"]])
    out = run_python(f"""
        import sys
        sys.modules["yaml"] = None  # makes "import yaml" fail
        import quillstore
        try:
            quillstore.Acquisition({str(tmp_path / "missing")!r})
        except FileNotFoundError as e:
            print("first:", type(e).__name__, e)
        try:
            quillstore.Acquisition({path!r})
        except ImportError as e:
            print("no yaml:", type(e).__name__)
        print("listed:", quillstore.list_acquisitions({str(tmp_path)!r}))
        del sys.modules["yaml"]
        acq = quillstore.Acquisition({path!r})
        print("retry:", acq.metadata["params"]["model"], len(quillstore.list_acquisitions({str(tmp_path)!r})))
    """)
    assert out.splitlines() == [
        "first: FileNotFoundError Invalid path",
        "no yaml: ModuleNotFoundError",
        "listed: []",
        "retry: lumetv3 1",
    ]


def test_missing_gzip_or_pickle_fails_only_the_misc_data_getters(tmp_path):
    path = write_acquisition(tmp_path / "a", [[b"x"]])
    with open(os.path.join(path, "readout_metadata"), "wb") as out:
        import gzip
        import pickle
        out.write(gzip.compress(pickle.dumps({"run": 7})))
    out = run_python(f"""
        import sys
        import quillstore
        acq = quillstore.Acquisition({path!r})
        saved = sys.modules.pop("gzip", None)
        sys.modules["gzip"] = None
        try:
            acq.readout_metadata
        except ImportError as e:
            print("no gzip:", type(e).__name__)
        print("raw:", acq.raw_event(0)["rawdata"])
        if saved is None:
            del sys.modules["gzip"]
        else:
            sys.modules["gzip"] = saved
        print("retry:", acq.readout_metadata)
    """)
    assert out.splitlines() == ["no gzip: ModuleNotFoundError", "raw: b'x'", "retry: {'run': 7}"]
