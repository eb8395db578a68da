"""Every test of this folder, and every process it starts, keeps its logs in a temporary
local data directory instead of the user's."""
import os

import pytest


@pytest.fixture(scope="session", autouse=True)
def temporary_data_home(tmp_path_factory):
    path = tmp_path_factory.mktemp("data-home")
    before = os.environ.get("XDG_DATA_HOME")
    os.environ["XDG_DATA_HOME"] = str(path)
    yield path
    if before is None:
        del os.environ["XDG_DATA_HOME"]
    else:
        os.environ["XDG_DATA_HOME"] = before
