"""Unpacking IMX avatar files, refusing members that would land elsewhere."""

import json
import os
from pathlib import Path

import pytest

from fixtures.avatar_cache import avatar_members, write_imx
from orvane._offline import unfold_imx


def unpacked(d):
    return {str(p.relative_to(d)): p.read_bytes() for p in sorted(Path(d).rglob("*")) if p.is_file()}


def test_members_land_at_their_paths(tmp_path):
    members = avatar_members("a")
    write_imx(tmp_path / "a.imx", members)
    (tmp_path / "out").mkdir()
    unfold_imx(str(tmp_path / "a.imx"), str(tmp_path / "out"))
    assert unpacked(tmp_path / "out") == dict(members)


@pytest.mark.parametrize(
    "members, manifest",
    [
        ([("manifest.json", b"old"), ("x.bin", b"x"), ("manifest.json", b"new")], b"new"),
        ([("inner/manifest.json", b"deep"), ("x.bin", b"x")], b"deep"),
    ],
)
def test_manifest_ends_up_at_the_top(tmp_path, members, manifest):
    write_imx(tmp_path / "a.imx", members)
    (tmp_path / "out").mkdir()
    unfold_imx(str(tmp_path / "a.imx"), str(tmp_path / "out"))
    assert (tmp_path / "out" / "manifest.json").read_bytes() == manifest


@pytest.mark.parametrize(
    "bad_name",
    ["/etc/evil", "../evil", "a/../../evil", "a/./b", "a//b", "", "dir/", "a\x00b"],
)
def test_member_names_outside_the_directory_are_refused(tmp_path, bad_name):
    write_imx(tmp_path / "a.imx", [("manifest.json", b"{}"), (bad_name, b"evil")])
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError):
        unfold_imx(str(tmp_path / "a.imx"), str(tmp_path / "out"))
    assert not (tmp_path / "evil").exists() and os.listdir(tmp_path / "out") == []


def test_links_inside_the_directory_are_not_followed(tmp_path):
    write_imx(tmp_path / "a.imx", [("manifest.json", b"{}"), ("sub/x.bin", b"x")])
    (tmp_path / "elsewhere").mkdir()
    out = tmp_path / "out"
    out.mkdir()

    # Another party plants a link where a directory will be made.
    real_mkdir = os.mkdir

    def planting_mkdir(path, mode=0o777, *, dir_fd=None):
        if path == "sub":
            os.symlink(str(tmp_path / "elsewhere"), path, dir_fd=dir_fd)
            raise FileExistsError(17, "exists", path)
        return real_mkdir(path, mode, dir_fd=dir_fd)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(os, "mkdir", planting_mkdir)
        with pytest.raises(OSError):
            unfold_imx(str(tmp_path / "a.imx"), str(out))
    assert os.listdir(tmp_path / "elsewhere") == []


@pytest.mark.parametrize(
    "content",
    [b"", b"IMX", b"PK\x03\x04 not imx at all", json.dumps({"a": 1}).encode()],
)
def test_files_that_are_not_containers_raise_value_error(tmp_path, content):
    (tmp_path / "a.imx").write_bytes(content)
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError):
        unfold_imx(str(tmp_path / "a.imx"), str(tmp_path / "out"))


@pytest.mark.parametrize("problem", ["no-manifest", "short-data", "file-and-dir"])
def test_unusable_containers_raise_value_error(tmp_path, problem):
    members = {
        "no-manifest": [("x.bin", b"x")],
        "short-data": [("manifest.json", b"{}"), ("x.bin", b"x" * 10)],
        "file-and-dir": [("manifest.json", b"{}"), ("a", b"1"), ("a/b", b"2")],
    }[problem]
    path = tmp_path / "a.imx"
    write_imx(path, members)
    if problem == "short-data":
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) - 4)
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError):
        unfold_imx(str(path), str(tmp_path / "out"))


def test_missing_file_is_an_os_error(tmp_path):
    (tmp_path / "out").mkdir()
    with pytest.raises(FileNotFoundError):
        unfold_imx(str(tmp_path / "none.imx"), str(tmp_path / "out"))
