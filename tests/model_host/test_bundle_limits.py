"""No bundle member is read past what its role can need.

A zip member can inflate a thousand times its stored size, and IMX and
directory members can be sparse files: sizes the host never takes into memory.
The peak memory of a real host process is measured on members far larger than
any role allows.
"""

from __future__ import annotations

import io
import sys
import json
import struct
import subprocess
import zipfile

import pytest

from fixtures.bundles import BUNDLE_KINDS, make_bundle, with_large_member
from fixtures.host_bundles import PREFIX
from orvane._ondrel2 import _model_host as mh
from orvane._ondrel2.hostcmd import host_command

HUGE = 256 << 20  # far past any member's limit, cheap to build as sparse file or bomb
PEAK_MIB = 100  # a host that read such a member would hold all of it


# Measured from a small parent of its own: a child started straight from this
# process would count this process's own peak as its own until its exec.
_MEASURE = (
    "import os, subprocess, sys\n"
    "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)\n"
    "_, status, usage = os.wait4(p.pid, 0)\n"
    "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)\n"
)


def peak_run(args):
    """(exit status, peak resident MiB, stderr) of a command run to its end."""
    p = subprocess.run([sys.executable, "-c", _MEASURE, *map(str, args)], capture_output=True, timeout=300)
    status, kib = map(int, p.stdout.split())
    return status, kib / 1024, p.stderr.decode("utf-8", "replace")


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_a_member_is_read_only_up_to_its_limit(tmp_path, kind):
    bundle = make_bundle(kind, tmp_path, [("at.json", b"a" * 1000), ("past.json", b"p" * 1001)])
    assert mh._member_bytes(str(bundle), ["at.json"], limit=1000) == ("at.json", b"a" * 1000)
    with pytest.raises(ValueError, match=f"^past.json in {bundle} holds more than 1000 bytes"):
        mh._member_bytes(str(bundle), ["past.json"], limit=1000)
    assert mh._member_bytes(str(bundle), ["past.json"]) == ("past.json", b"p" * 1001)
    assert (mh.JSON_MEMBER_LIMIT, mh.MODEL_MEMBER_LIMIT) == (16 << 20, 4 << 30)


def test_a_zip_entry_that_inflates_past_its_declared_size_is_damaged(tmp_path):
    # The CRC matches the real data; only the sizes lie.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("canon.bin", bytes(range(256)) * 400)
    raw = bytearray(buf.getvalue())
    struct.pack_into("<I", raw, 22, 1000)  # local header
    struct.pack_into("<I", raw, raw.index(b"PK\x01\x02") + 24, 1000)  # central directory
    bundle = tmp_path / "lying.zip"
    bundle.write_bytes(raw)
    with pytest.raises(zipfile.BadZipFile, match="'canon.bin' in zip archive .* inflates past the 1000 bytes it declares"):
        mh._member_bytes(str(bundle), ["canon.bin"])


@pytest.mark.parametrize(
    "kind, count",
    [
        ("dir", "67108864"),
        ("imx", "67108864"),
        # A zip tells no true size without inflating all of it.
        ("zip", "more than 149760"),
    ],
)
def test_a_huge_latent_is_refused_without_being_read(tmp_path, kind, count):
    bundle = with_large_member(kind, tmp_path, [("combined_litert.tflite", b"m")], "canon.bin", HUGE)
    status, peak, err = peak_run(host_command(bundle))
    assert status == 3, err
    assert err.splitlines()[-1] == f"{PREFIX}FATAL: canon.bin has {count} floats, expected 74880"
    assert peak < PEAK_MIB, f"peak {peak:.0f} MiB"


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_huge_json_members_count_as_absent_features(tmp_path, kind):
    # A colour table or a manifest past its limit changes the report, never
    # the host's memory.
    color = with_large_member(kind, tmp_path, [], "color.json", (16 << 20) + 1, bundle="color")
    cc, report = mh.load_color_correct(str(color))
    assert cc is None
    assert report.startswith(f"colour-correct: NOT APPLIED — color.json in {color} holds more than 16777216 bytes")

    manifest = with_large_member(kind, tmp_path, [], "manifest.json", (16 << 20) + 1, bundle="manifest")
    assert mh._declared_base_sha(str(manifest)) is None


def test_open_refuses_a_manifest_bomb(tmp_path):
    bomb = with_large_member("zip", tmp_path, [("canon.bin", b"c")], "manifest.json", HUGE)
    code = "import sys, orvane; orvane.open(sys.argv[1])"
    status, peak, err = peak_run([sys.executable, "-c", code, bomb])
    assert status == 1
    assert err.splitlines()[-1] == (
        f"ValueError: manifest.json in {bomb} holds more than 16777216 bytes, more than a bundle member of its "
        "kind can need"
    )
    assert peak < PEAK_MIB, f"peak {peak:.0f} MiB"


@pytest.mark.parametrize("kind", ["dir", "zip"])
def test_read_manifest_takes_a_manifest_at_the_limit(tmp_path, kind):
    from orvane import _imx_engine as imx

    doc = json.dumps({"engine": "ondrel2"}).encode()
    fits = make_bundle(kind, tmp_path, [("manifest.json", doc.ljust(16 << 20))], name="fits")
    assert imx.read_manifest(fits) == {"engine": "ondrel2"}
    past = make_bundle(kind, tmp_path, [("manifest.json", doc.ljust((16 << 20) + 1))], name="past")
    with pytest.raises(ValueError, match="holds more than 16777216 bytes"):
        imx.read_manifest(past)
