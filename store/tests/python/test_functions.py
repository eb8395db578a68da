"""The module functions is_acquisition and list_acquisitions."""

import os
import pathlib

import pytest

import quillstore

from acq_writer import write_acquisition


def test_is_acquisition(tmp_path):
    write_acquisition(tmp_path / "good", [[b"x"]])
    write_acquisition(tmp_path / "not_yaml", metadata="params: [unclosed\n")
    os.mkdir(tmp_path / "no_metadata")
    (tmp_path / "file").write_text("x")
    os.makedirs(tmp_path / "dir_metadata" / "metadata.yml")
    os.symlink(tmp_path / "good", tmp_path / "link")
    cases = {
        "good": True,
        "not_yaml": True,  # the content is not looked at
        "dir_metadata": True,  # an entry of any kind
        "link": True,
        "no_metadata": False,
        "file": False,
        "missing": False,
        "good/metadata.yml": False,
    }
    for name, expected in cases.items():
        assert quillstore.is_acquisition(str(tmp_path / name)) is expected, name
        assert quillstore.is_acquisition(pathlib.Path(tmp_path / name)) is expected, name
    assert quillstore.is_acquisition(path=str(tmp_path / "good")) is True
    with pytest.raises(TypeError, match="path"):
        quillstore.is_acquisition(3)
    with pytest.raises(TypeError):
        quillstore.is_acquisition()


def test_list_acquisitions_skips_everything_that_does_not_open(tmp_path):
    write_acquisition(tmp_path / "one", [[b"1"]])
    write_acquisition(tmp_path / "two", [[b"2", b"3"]])
    write_acquisition(tmp_path / "broken_yaml", metadata="params: [unclosed\n")
    write_acquisition(tmp_path / "not_metadata", metadata="registers: {}\n")
    os.makedirs(tmp_path / "dir_metadata" / "metadata.yml")
    os.mkdir(tmp_path / "plain_dir")
    (tmp_path / "plain_file").write_text("x")
    found = quillstore.list_acquisitions(str(tmp_path))
    assert type(found) is list
    assert all(type(a) is quillstore.Acquisition for a in found)
    assert sorted(a.name for a in found) == ["one", "two"]
    assert sorted(a.path for a in found) == [str(tmp_path / "one"), str(tmp_path / "two")]
    assert sorted(len(a) for a in found) == [1, 2]
    assert sorted(a.name for a in quillstore.list_acquisitions(root_dir=tmp_path)) == ["one", "two"]


def test_list_acquisitions_in_the_listing_order(tmp_path):
    names = [f"run{i}" for i in range(12)]
    for name in names:
        write_acquisition(tmp_path / name)
    assert [a.name for a in quillstore.list_acquisitions(str(tmp_path))] == [
        n for n in os.listdir(tmp_path) if n in names]


def test_list_acquisitions_of_what_is_not_a_readable_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    assert quillstore.list_acquisitions(str(tmp_path / "missing")) == []
    assert quillstore.list_acquisitions(str(tmp_path / "file")) == []
    assert quillstore.list_acquisitions(str(tmp_path / "empty_name_dir_missing" / "x")) == []
    with pytest.raises(TypeError, match="root_dir"):
        quillstore.list_acquisitions(None)


def test_list_acquisitions_joins_a_relative_root(tmp_path, monkeypatch):
    write_acquisition(tmp_path / "root" / "a", [[b"x"]])
    monkeypatch.chdir(tmp_path)
    assert [a.path for a in quillstore.list_acquisitions("root")] == [os.path.join("root", "a")]
    assert [a.path for a in quillstore.list_acquisitions("root/")] == ["root/a"]
    monkeypatch.chdir(tmp_path / "root")
    assert [a.path for a in quillstore.list_acquisitions(".")] == ["./a"]
