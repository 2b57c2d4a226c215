"""open(): path checks, engine choice by engine id, and how each failure of
building the engine reaches the caller."""

import json
import os
import pathlib
import sys
import types

import pytest

import orvane._errors as errors
from fixtures.open_doubles import (
    AvatarOutdated,
    EngineFailed,
    EngineUnavailable,
    RecordingEngine,
    assert_unchained,
    op,
    session_mod,
)
from orvane._errors import Failed, InvalidAvatar, NotSupported

CANNOT_RUN_HERE = (
    "that avatar cannot run on this machine. Render it in the cloud with the Flumen API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux."
)


def avatar_dir(root, engine=None):
    """An unpacked avatar whose manifest names ``engine`` (no manifest: None)."""
    root.mkdir(parents=True, exist_ok=True)
    if engine is not None:
        (root / "manifest.json").write_text(json.dumps({"engine": engine}))
    return root


class Built:
    """Constructors of the module's engines, replaced by recording doubles."""

    def __init__(self):
        self.calls = []

    def maker(self, name, error=None):
        def make(source):
            self.calls.append((name, source))
            if error is not None:
                raise error
            return RecordingEngine()

        return make


@pytest.fixture
def built(op, session_mod, monkeypatch):
    b = Built()
    for name in ("_SessionEngine", "_FixtureEngine"):
        monkeypatch.setattr(op, name, b.maker(name), raising=False)
    import orvane._ondrel2

    monkeypatch.setattr(orvane._ondrel2, "Ondrel2Engine", b.maker("Ondrel2Engine"), raising=False)
    core = types.ModuleType("orvane._core")
    monkeypatch.setitem(sys.modules, "orvane._core", core)
    b.core = core
    return b


# --- path checks ----------------------------------------------------------


class BytesPath:
    def __fspath__(self):
        return b"/tmp"


@pytest.mark.parametrize(
    "source, type_name",
    [(b"/tmp", "bytes"), (BytesPath(), "bytes"), (42, "int"), (None, "NoneType"), ([], "list")],
)
def test_only_text_paths_are_taken(op, source, type_name):
    with pytest.raises(TypeError) as err:
        op.open(source)
    assert str(err.value) == "open() takes the path of an avatar; got " + type_name


def test_open_takes_exactly_one_argument(op):
    with pytest.raises(TypeError):
        op.open()
    with pytest.raises(TypeError):
        op.open("a", "b")


def test_empty_path(op):
    with pytest.raises(InvalidAvatar) as err:
        op.open("")
    assert str(err.value) == "open() needs an avatar to open"


@pytest.mark.parametrize("code", ["ABCDE12345", "ZZ00000000", "ABCDE12345\n"])
def test_a_missing_service_code_is_not_supported(op, tmp_path, monkeypatch, code):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(NotSupported) as err:
        op.open(code)
    assert str(err.value) == (
        code + " names an avatar held by the service, and this package renders an avatar that is "
        "on this machine. Run `python -m orvane render " + code + " <audio>` to fetch it and "
        "render it here, or render it in the cloud with the Flumen API (POST /v1/video/generate)."
    )


@pytest.mark.parametrize(
    "name",
    ["abcde12345", "1BCDE12345", "ABCDE1234", "ABCDE123456", "~/my-avatar", "dangling", "a\0b"],
)
def test_missing_paths(op, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    with pytest.raises(InvalidAvatar) as err:
        op.open(name)
    assert str(err.value) == "no avatar at " + name


def test_an_existing_avatar_named_like_a_code_is_opened(op, built, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    avatar_dir(tmp_path / "ABCDE12345", "pellar2-light")
    av = op.open("ABCDE12345")
    assert built.calls == [("_SessionEngine", "ABCDE12345")]
    assert av._engine_id == "pellar2-light"


def test_a_path_object_opens_as_its_text(op, built, tmp_path):
    d = avatar_dir(tmp_path / "av", "pellar2-golden")
    a = op.open(pathlib.Path(d))
    b = op.open(str(d))
    assert built.calls == [("_SessionEngine", str(d))] * 2
    assert type(a) is type(b) is op.Avatar
    assert a._closed is False and a._render_stats is None


def test_the_package_offers_open(op):
    import orvane

    assert orvane.open is op.open


# --- engine choice --------------------------------------------------------


@pytest.mark.parametrize(
    "engine_id, built_by",
    [
        ("pellar2-light", "_SessionEngine"),
        ("pellar2-golden", "_SessionEngine"),
        ("pellar1", "_FixtureEngine"),
        (None, "_FixtureEngine"),  # no manifest: a first-generation avatar
        ("ondrel2", "Ondrel2Engine"),
    ],
)
def test_engine_built_for_each_id(op, built, tmp_path, engine_id, built_by):
    d = str(avatar_dir(tmp_path / "av", engine_id))
    av = op.open(d)
    assert built.calls == [(built_by, d)]
    assert av._engine_id == (engine_id or "pellar1")
    assert isinstance(av._engine, RecordingEngine)


@pytest.mark.parametrize("engine_only, opened", [(True, False), (False, True), (None, True)])
def test_first_generation_avatar_and_an_engine_only_runtime(op, built, tmp_path, engine_only, opened):
    if engine_only is not None:
        built.core.ENGINE_ONLY = engine_only
    d = str(avatar_dir(tmp_path / "av"))
    if opened:
        assert op.open(d)._engine_id == "pellar1"
    else:
        with pytest.raises(NotSupported) as err:
            op.open(d)
        assert str(err.value) == CANNOT_RUN_HERE
        assert built.calls == []


def test_runtime_presence_when_it_cannot_be_imported(op, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvane._core", None)
    assert op._pellar1_runtime_present() is True


def test_an_unknown_engine_id_after_the_session_module(op, built, tmp_path, monkeypatch):
    d = str(avatar_dir(tmp_path / "av", "future-engine"))
    with pytest.raises(NotSupported) as err:
        op.open(d)
    assert str(err.value) == CANNOT_RUN_HERE
    monkeypatch.setitem(sys.modules, "orvane._session", None)
    with pytest.raises(ImportError):
        op.open(d)


@pytest.mark.parametrize("error, mapped", [(PermissionError("denied"), True), (ValueError("bad"), False)])
def test_errors_reading_the_engine_id(op, built, tmp_path, monkeypatch, error, mapped):
    import orvane._imx_engine as imx

    def read_manifest(path):
        raise error

    monkeypatch.setattr(imx, "read_manifest", read_manifest)
    d = str(avatar_dir(tmp_path / "av", "pellar1"))
    with pytest.raises(Exception) as err:
        op.open(d)
    if mapped:
        assert type(err.value) is InvalidAvatar
        assert str(err.value) == "that is not a usable avatar"
        assert err.value.detail is error
        assert_unchained(err.value)
    else:
        assert err.value is error


# --- errors while building the engine ----------------------------------------


@pytest.fixture
def refused(monkeypatch, op):
    """Every refuse() call the module makes, in order."""
    calls = []

    def spy(cls, message, detail):
        calls.append((cls, message, detail))
        return errors.refuse(cls, message, detail)

    monkeypatch.setattr(op, "refuse", spy)
    return calls


@pytest.mark.parametrize(
    "error, expected_class, message, detail",
    [
        (EngineUnavailable("no accelerator", detail="probe"), NotSupported, "no accelerator", "probe"),
        (EngineFailed("session broke", detail="rc"), Failed, "session broke", "rc"),
        (FileNotFoundError("vanished"), Failed, "could not prepare that avatar", "self"),
    ],
)
def test_construction_errors_become_public_errors(
    op, built, tmp_path, monkeypatch, refused, error, expected_class, message, detail
):
    monkeypatch.setattr(op, "_SessionEngine", built.maker("_SessionEngine", error))
    with pytest.raises(errors.AvatarError) as err:
        op.open(str(avatar_dir(tmp_path / "av", "pellar2-light")))
    assert type(err.value) is expected_class
    assert str(err.value) == message
    assert err.value.detail == (error if detail == "self" else detail)
    assert_unchained(err.value)
    assert refused == [(expected_class, message, err.value.detail)]


def test_an_outdated_avatar(op, built, tmp_path, monkeypatch, refused):
    error = AvatarOutdated("rebuild this avatar", detail="v1", code="E_OLD")
    monkeypatch.setattr(op, "_SessionEngine", built.maker("_SessionEngine", error))
    with pytest.raises(errors._Outdated) as err:
        op.open(str(avatar_dir(tmp_path / "av", "pellar2-light")))
    assert err.value.args[0] == "rebuild this avatar"
    assert err.value.code == "E_OLD"
    assert_unchained(err.value)
    assert refused == [(InvalidAvatar, "rebuild this avatar", "v1")]  # called, not raised


@pytest.mark.parametrize("error", [InvalidAvatar("already mapped"), ValueError("odd"), ImportError("x")])
def test_other_construction_errors_pass_unchanged(op, built, tmp_path, monkeypatch, error):
    monkeypatch.setattr(op, "_FixtureEngine", built.maker("_FixtureEngine", error))
    with pytest.raises(Exception) as err:
        op.open(str(avatar_dir(tmp_path / "av", "pellar1")))
    assert err.value is error


def test_ondrel2_engine_missing_is_an_import_error(op, built, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvane._ondrel2", types.ModuleType("orvane._ondrel2"))
    with pytest.raises(ImportError, match="Ondrel2Engine"):
        op.open(str(avatar_dir(tmp_path / "av", "ondrel2")))


# --- the unified engine -----------------------------------------------------


class P2UInvalid(Exception):
    pass


class P2UUnavailable(Exception):
    pass


@pytest.fixture
def unified(op, built, monkeypatch, tmp_path):
    mod = types.ModuleType("orvane._p2u.engine")
    mod.P2UInvalid = P2UInvalid
    mod.P2UUnavailable = P2UUnavailable
    mod.made = []
    mod.error = None

    def P2UEngine(bundle):
        mod.made.append(bundle)
        if mod.error is not None:
            raise mod.error
        return RecordingEngine()

    mod.P2UEngine = P2UEngine
    monkeypatch.setitem(sys.modules, "orvane._p2u.engine", mod)
    mod.materialised = []
    unpacked = str(tmp_path / "unpacked")

    def materialise(source):
        mod.materialised.append(source)
        return unpacked

    monkeypatch.setattr(op, "_materialise", materialise, raising=False)
    mod.unpacked = unpacked
    return mod


def test_unified_engine_is_built_on_the_unpacked_avatar(op, unified, tmp_path):
    d = str(avatar_dir(tmp_path / "av", "pellar2-unified"))
    av = op.open(d)
    assert unified.materialised == [d]
    assert unified.made == [unified.unpacked]
    assert av._engine_id == "pellar2-unified"


def _raised_from(error, cause):
    try:
        try:
            raise cause
        except Exception as c:
            raise error from c
    except Exception as e:
        return e


@pytest.mark.parametrize(
    "error, expected_class, detail",
    [
        (P2UUnavailable("no avx2"), NotSupported, "P2UUnavailable('no avx2')"),
        (P2UInvalid(7), InvalidAvatar, "P2UInvalid(7)"),
        (_raised_from(P2UInvalid("unreadable"), OSError(5, "io")), InvalidAvatar, "OSError(5, 'io')"),
    ],
)
def test_unified_engine_errors(op, unified, tmp_path, error, expected_class, detail):
    unified.error = error
    with pytest.raises(errors.AvatarError) as err:
        op.open(str(avatar_dir(tmp_path / "av", "pellar2-unified")))
    assert type(err.value) is expected_class
    assert str(err.value) == str(error.args[0])
    assert err.value.detail == detail
    assert_unchained(err.value)


def test_an_avatar_that_vanishes_before_it_is_unpacked(op, unified, tmp_path, monkeypatch):
    def materialise(source):
        os.stat(source + ".gone")

    monkeypatch.setattr(op, "_materialise", materialise, raising=False)
    with pytest.raises(Failed) as err:
        op.open(str(avatar_dir(tmp_path / "av", "pellar2-unified")))
    assert str(err.value) == "could not prepare that avatar"
    assert isinstance(err.value.detail, FileNotFoundError)
