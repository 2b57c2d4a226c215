"""Staged model files: private temporary copies of members that have no path."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from fixtures.bundles import write_dir, write_imx
from orvane._ondrel2 import _model_host as mh

MODEL = b"\x1c\x00\x00\x00TFL3" + bytes(range(256)) * 4


@pytest.fixture
def staged(monkeypatch, tmp_path):
    """A fresh `_STAGED`, staging into tmp_path/tmp unless a test says otherwise."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.delenv("ONDREL2_STAGE_DIR", raising=False)
    fresh = []
    monkeypatch.setattr(mh, "_STAGED", fresh)
    yield fresh
    mh._drop_staged()


def test_directory_member_is_used_in_place(tmp_path, staged):
    bundle = write_dir(tmp_path / "b", [("identity.tflite", MODEL)])
    path = mh._stage_tflite(str(bundle), "identity.tflite", b"ignored")
    assert path == os.path.join(str(bundle), "identity.tflite")
    assert staged == []
    mh._release_staged([path])
    assert Path(path).read_bytes() == MODEL


def test_container_member_is_staged_privately(tmp_path, staged):
    bundle = write_imx(tmp_path / "b.imx", [("models/identity.tflite", MODEL)])
    _, data = mh._member_bytes(str(bundle), ["identity.tflite"])
    path = mh._stage_tflite(str(bundle), "models/identity.tflite", data)
    assert Path(path).parent == tmp_path / "tmp"
    assert Path(path).name.endswith("_identity.tflite")
    assert Path(path).read_bytes() == MODEL
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert staged == [path]

    second = mh._stage_tflite(str(bundle), "identity.tflite", memoryview(data))
    assert second != path and staged == [path, second]

    mh._release_staged(iter([Path(path)]))  # any iterable, any object with a text form
    assert not os.path.exists(path) and staged == [second]
    mh._release_staged([path])  # already released: nothing happens
    assert staged == [second] and os.path.exists(second)


def test_directory_bundle_without_the_member_stages(tmp_path, staged):
    bundle = write_dir(tmp_path / "b", [("other.bin", b"x")])
    path = mh._stage_tflite(str(bundle), "identity.tflite", MODEL)
    assert staged == [path] and Path(path).read_bytes() == MODEL


def test_stage_dir_is_stripped_and_created(tmp_path, staged, monkeypatch, capsys):
    target = tmp_path / "deep" / "er" / "stage"
    monkeypatch.setenv("ONDREL2_STAGE_DIR", f"  {target}\t")
    assert mh._stage_dir() == str(target)
    path = mh._stage_tflite("/no/such/bundle", "identity.tflite", MODEL)
    assert Path(path).parent == target
    monkeypatch.setenv("ONDREL2_STAGE_DIR", "   ")
    assert mh._stage_dir() is None
    assert Path(mh._stage_tflite("/no/such/bundle", "x.tflite", b"")).parent == tmp_path / "tmp"
    assert capsys.readouterr().err == ""


def test_relative_stage_dir_stays_relative(tmp_path, staged, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ONDREL2_STAGE_DIR", "rel/stage")
    path = mh._stage_tflite("/no/such/bundle", "identity.tflite", MODEL)
    assert path.startswith("rel/stage/") and (tmp_path / path).read_bytes() == MODEL


@pytest.mark.parametrize("below", ["", "sub"])
def test_unusable_stage_dir_is_reported_per_member(tmp_path, staged, monkeypatch, capsys, below):
    blocker = tmp_path / "blocker"
    blocker.write_bytes(b"")
    value = str(blocker / below) if below else str(blocker)
    with pytest.raises(OSError) as reference:
        os.makedirs(value, exist_ok=True)
    monkeypatch.setenv("ONDREL2_STAGE_DIR", value)
    paths = [mh._stage_tflite("/no/such/bundle", n, MODEL) for n in ("a.tflite", "b.tflite")]
    line = (f"[render-stream-model-host] ONDREL2_STAGE_DIR={value!r} unusable ({reference.value})"
            " — staging in the default temp dir instead\n")
    assert capsys.readouterr().err == line * 2
    assert all(Path(p).parent == tmp_path / "tmp" for p in paths)


def test_stage_dir_with_quote_is_quoted_like_python(tmp_path, staged, monkeypatch, capsys):
    blocker = tmp_path / "it's"
    blocker.write_bytes(b"")
    monkeypatch.setenv("ONDREL2_STAGE_DIR", str(blocker))
    assert mh._stage_dir() is None
    assert f"ONDREL2_STAGE_DIR={str(blocker)!r} unusable" in capsys.readouterr().err


def test_failed_write_is_os_error_and_leaves_nothing(tmp_path):
    # A file-size limit makes the write fail even for a privileged user.
    script = textwrap.dedent(
        """
        import errno, os, resource, signal, sys
        from orvane._ondrel2 import _model_host as mh
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))
        try:
            mh._stage_tflite("/no/such/bundle", "identity.tflite", b"m" * 4096)
        except OSError as e:
            assert e.errno == errno.EFBIG, e
            assert mh._STAGED == [], mh._STAGED
            assert os.listdir(sys.argv[1]) == [], os.listdir(sys.argv[1])
            print("refused")
        """
    )
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("ONDREL2_STAGE_DIR", None)
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "refused\n"), proc.stderr


def test_data_must_be_bytes_like(staged):
    with pytest.raises(TypeError):
        mh._stage_tflite("/no/such/bundle", "x.tflite", "not bytes")
    assert staged == []


def test_release_keeps_paths_it_cannot_delete(tmp_path, staged):
    path = mh._stage_tflite("/no/such/bundle", "identity.tflite", MODEL)
    os.unlink(path)
    mh._release_staged([path])
    assert staged == [path]
    mh._drop_staged()
    assert staged == []


def test_drop_staged_goes_through_the_module_list_last_first(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.delenv("ONDREL2_STAGE_DIR", raising=False)
    popped = []

    class Recording(list):
        def pop(self, *a):
            item = super().pop(*a)
            popped.append(item)
            return item

    monkeypatch.setattr(mh, "_STAGED", Recording())
    first = mh._stage_tflite("/no/such/bundle", "a.tflite", b"a")
    second = mh._stage_tflite("/no/such/bundle", "b.tflite", b"b")
    extra = tmp_path / "added-by-python"
    extra.write_bytes(b"")
    mh._STAGED.append(str(extra))  # the Python list is the source of truth
    assert mh._drop_staged() is None
    assert popped == [str(extra), second, first]
    assert list(mh._STAGED) == []
    assert not any(os.path.exists(p) for p in popped)


EXIT_SCRIPT = textwrap.dedent(
    """
    import sys
    from orvane._ondrel2 import _model_host as mh
    path = mh._stage_tflite("/no/such/bundle", "identity.tflite", b"model")
    print(path, flush=True)
    {ending}
    """
)


@pytest.mark.parametrize(
    "ending, status",
    [("pass", 0), ("raise SystemExit(3)", 3), ("sys.exit(0)", 0), ("raise RuntimeError('boom')", 1)],
)
def test_staged_files_are_removed_at_exit(tmp_path, ending, status):
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("ONDREL2_STAGE_DIR", None)
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT.format(ending=ending)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == status, proc.stderr
    path = proc.stdout.strip()
    assert path.startswith(str(tmp_path)) and path.endswith("_identity.tflite")
    assert not os.path.exists(path)
    assert os.listdir(tmp_path) == []


# A policy module that pauses the host's start-up while it verifies a staged
# shared-encoder candidate: a slow start with a model file staged.
PAUSING_POLICY = textwrap.dedent(
    """
    import sys, time
    from orvane._ondrel2.shared_enc_dep import SHARED_ENC_ID, base_sha256_of, dependency_store_dirs, store_candidates
    from orvane._ondrel2.shared_enc_dep import verify_base as _verify_base

    def verify_base(path, want):
        sys.stderr.write("verifying " + path + "\\n")
        sys.stderr.flush()
        time.sleep(120)
        return _verify_base(path, want)
    """
)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
def test_staged_files_are_removed_when_a_signal_ends_the_start_up(tmp_path, sig):
    import hashlib
    import json
    import zipfile

    from fixtures.host_bundles import host_bundle
    from orvane._ondrel2.hostcmd import host_command

    # A zip bundle that names its own shared encoder by content: the copy is
    # staged, then verified.
    bundle = host_bundle(tmp_path, "split", kind="zip")
    with zipfile.ZipFile(bundle, "a") as z:
        sha = hashlib.sha256(z.read("shared-enc.tflite")).hexdigest()
        deps = [{"id": mh._SED.SHARED_ENC_ID, "sha256": sha}]
        z.writestr("manifest.json", json.dumps({"dependencies": deps}))
    policy = tmp_path / "policy"
    policy.mkdir()
    (policy / "shared_enc_dep.py").write_text(PAUSING_POLICY)
    stage = tmp_path / "stage"
    env = dict(os.environ, PYTHONPATH=str(policy), ONDREL2_STAGE_DIR=str(stage), HOME=str(tmp_path),
               ORVANE_DEPS_DIR=str(tmp_path / "deps"))
    # The host keeps a signal that its parent ignores (nohup ignores SIGHUP, a
    # shell's background job SIGINT): the child gets the default disposition,
    # whatever this run was started with.
    proc = subprocess.Popen(host_command(bundle, threads=1), env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    try:
        for line in proc.stderr:
            if line.startswith("verifying "):
                break
        else:
            pytest.fail(f"the host never reached the verification (status {proc.wait()})")
        staged_file = line[len("verifying "):].rstrip("\n")
        assert os.listdir(stage) == [os.path.basename(staged_file)]
        proc.send_signal(sig)
        assert proc.wait(timeout=60) == -sig  # ended by that signal, as without the clean-up
    finally:
        proc.kill()
        proc.wait()
    assert os.listdir(stage) == []
