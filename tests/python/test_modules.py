"""The built modules import into Debian's interpreter."""

def test_quillon_backend_module_attributes():
    import quillon_backend as q
    assert q.__doc__ == "Add bindings for quillon_backend"
    assert q.__version__ == "0.2.6"
    assert q.__all__[0] == "__version__"


def test_quillstore_imports():
    import quillstore  # noqa: F401

