import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import acq_writer  # noqa: E402


@pytest.fixture
def halvern_parses(tmp_path):
    """Skips a test that needs parsed events while the build's halvern parser is the
    placeholder that refuses every event."""
    import quillstore

    path = acq_writer.write_acquisition(tmp_path / "probe", [[acq_writer.halvern_event(0)]],
                                        **acq_writer.HALVERN_PARAMS)
    try:
        quillstore.Acquisition(path).parsed_event(0)
    except Exception as e:  # noqa: BLE001
        if str(e).endswith("data is from an unsupported board model"):
            pytest.skip("this build has no halvern parser")
