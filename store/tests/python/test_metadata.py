"""quillstore.Acquisition reads a metadata.yml, whoever wrote it, as Python's yaml.safe_load does:
over the generated documents of every type and style (metadata_corpus.py), what yaml.safe_load
refuses raises its own exception, what the store's rules refuse raises MetadataError, and what
both read opens."""
import collections

import pytest
import yaml

import metadata_corpus
import quillstore
from acq_writer import write_acquisition
from metadata_meaning import Refused, expected, same


def test_acquisition_opens_what_yaml_safe_load_reads_over_generated_documents(tmp_path):
    counts = collections.Counter()
    for n, (name, style, text) in enumerate(metadata_corpus.corpus()):
        path = write_acquisition(tmp_path / f"a{n}", metadata=text)
        try:
            loaded = yaml.safe_load(text)
        except Exception as e:  # noqa: BLE001 (whatever yaml.safe_load raises)
            with pytest.raises(type(e)):
                quillstore.Acquisition(path)
            counts["yaml.safe_load raises"] += 1
            continue
        try:
            meaning = expected(text)
        except Refused:
            with pytest.raises(Exception) as info:
                quillstore.Acquisition(path)
            assert type(info.value).__name__ == "MetadataError", name
            counts["MetadataError"] += 1
            continue
        acq = quillstore.Acquisition(path)
        assert same(acq.metadata, loaded), name
        # "registers:" with no value is None to Python, no registers to the store.
        assert same(acq.metadata["registers"] if acq.metadata["registers"] is not None else {},
                    meaning["registers"]), name
        counts["opened"] += 1
    assert counts["opened"] > 800 and counts["MetadataError"] > 10, counts
