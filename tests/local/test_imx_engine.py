"""The engine-id reader: manifests of unpacked avatars, and the id they name."""

import json

import pytest

from orvane import _imx_engine as imx


def test_directory_manifest_and_its_engine(tmp_path):
    (tmp_path / "manifest.json").write_text(json.dumps({"engine": "pellar2-golden", "x": 1}))
    assert imx.read_manifest(str(tmp_path)) == {"engine": "pellar2-golden", "x": 1}
    assert imx.engine_id_for_path(tmp_path) == "pellar2-golden"


def test_directory_without_manifest_is_first_generation(tmp_path):
    assert imx.read_manifest(str(tmp_path)) is None
    assert imx.engine_id_for_path(str(tmp_path)) == "pellar1"


@pytest.mark.parametrize("manifest", [[], {"engine": ""}, {"engine": 3}, {}])
def test_a_manifest_that_names_no_engine_is_refused(manifest):
    with pytest.raises(ValueError):
        imx.resolve_engine(manifest)


@pytest.mark.parametrize("text", ["{", "\xff"])
def test_an_unreadable_manifest_is_a_value_error(tmp_path, text):
    (tmp_path / "manifest.json").write_bytes(text.encode("latin-1"))
    with pytest.raises(ValueError):
        imx.read_manifest(str(tmp_path))


def test_a_missing_avatar_is_a_file_system_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        imx.read_manifest(str(tmp_path / "nothing.imx"))


@pytest.mark.parametrize("kind", ["imx", "zip"])
def test_container_manifest(tmp_path, kind):
    from fixtures.bundles import make_bundle

    manifest = json.dumps({"engine": "ondrel2"}).encode()
    with_manifest = make_bundle(kind, tmp_path, [("canon.bin", b"x"), ("manifest.json", manifest)], "a")
    without = make_bundle(kind, tmp_path, [("canon.bin", b"x")], "b")
    assert imx.engine_id_for_path(str(with_manifest)) == "ondrel2"
    assert imx.read_manifest(str(without)) is None
