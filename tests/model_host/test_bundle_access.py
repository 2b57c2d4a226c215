"""Reading avatar bundle members by base name, in all three bundle kinds."""

import os
import struct
import zipfile

import pytest

from fixtures.bundles import (
    BUNDLE_KINDS,
    imx_data_offset,
    make_bundle,
    write_dir,
    write_imx,
    write_zip,
)
from orvane._ondrel2 import _model_host as mh

CANON_BIN = b"B" * 12
CANON_F32 = b"F" * 20


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
@pytest.mark.parametrize("order", [("canon.bin", "canon.f32"), ("canon.f32", "canon.bin")])
def test_caller_preference_wins_over_member_order(tmp_path, kind, order):
    payload = {"canon.bin": CANON_BIN, "canon.f32": CANON_F32}
    bundle = make_bundle(kind, tmp_path, [(n, payload[n]) for n in order])
    assert mh._member_bytes(str(bundle), ["canon.bin", "canon.f32"]) == ("canon.bin", CANON_BIN)
    assert mh._member_bytes(bundle, ["canon.f32", "canon.bin"]) == ("canon.f32", CANON_F32)
    assert sorted(mh._listing(str(bundle))) == ["canon.bin", "canon.f32"]


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_absent_names_case_and_empty_members(tmp_path, kind):
    bundle = make_bundle(kind, tmp_path, [("Canon.bin", b"x"), ("empty.json", b"")])
    assert mh._member_bytes(str(bundle), ["canon.bin"]) == (None, None)
    assert mh._member_bytes(str(bundle), []) == (None, None)
    assert mh._member_bytes(str(bundle), ["empty.json"]) == ("empty.json", b"")


@pytest.mark.parametrize("kind", ["imx", "zip"])
def test_container_last_entry_with_base_name_wins(tmp_path, kind):
    members = [("a/identity.tflite", b"first"), ("b/identity.tflite", b"second"), ("x.bin", b"x")]
    bundle = make_bundle(kind, tmp_path, members)
    name, data = mh._member_bytes(str(bundle), ["identity.tflite"])
    assert (name, data) == ("identity.tflite", b"second")
    assert mh._listing(str(bundle)) == ["identity.tflite", "identity.tflite", "x.bin"]


def test_returned_name_is_the_callers_object(tmp_path):
    bundle = make_bundle("imx", tmp_path, [("models/canon.bin", b"c")])
    wanted = "".join(["canon", ".bin"])
    name, _ = mh._member_bytes(str(bundle), (n for n in ["nope", wanted]))
    assert name is wanted


def test_directory_counts_only_top_level_regular_files(tmp_path):
    bundle = write_dir(tmp_path / "b", [("canon.f32", CANON_F32), ("canon.bin/inner", b"i"),
                                         ("sub/identity.tflite", b"deep"), (".hidden", b"h")])
    assert mh._member_bytes(str(bundle), ["canon.bin", "canon.f32"]) == ("canon.f32", CANON_F32)
    assert mh._member_bytes(str(bundle), ["identity.tflite"]) == (None, None)
    assert mh._member_bytes(str(bundle), ["inner"]) == (None, None)
    assert sorted(mh._listing(str(bundle))) == [".hidden", "canon.bin", "canon.f32", "sub"]


def test_directory_follows_symlinks(tmp_path):
    real = write_dir(tmp_path / "real", [("canon.bin", CANON_BIN)])
    (tmp_path / "link").symlink_to(real)
    (real / "alias.bin").symlink_to(real / "canon.bin")
    assert mh._member_bytes(str(tmp_path / "link"), ["alias.bin"]) == ("alias.bin", CANON_BIN)


def test_directory_names_that_are_not_utf8_round_trip(tmp_path):
    bundle = tmp_path / "b"
    bundle.mkdir()
    with open(os.path.join(os.fsencode(bundle), b"caf\xff.bin"), "wb") as f:
        f.write(b"raw")
    assert mh._listing(str(bundle)) == ["caf\udcff.bin"]
    assert mh._member_bytes(str(bundle), ["caf\udcff.bin"]) == ("caf\udcff.bin", b"raw")


def test_zip_directory_entry_lists_as_empty_name(tmp_path):
    path = tmp_path / "b.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("models/", b"")
        zf.writestr("models/canon.bin", CANON_BIN)
    assert mh._listing(str(path)) == ["", "canon.bin"]
    assert mh._member_bytes(str(path), ["canon.bin"]) == ("canon.bin", CANON_BIN)


@pytest.mark.parametrize("content", [None, b"", b"IMX\x00\x00\x00\x00", b"not a bundle at all"])
def test_missing_or_unknown_files_are_empty_bundles(tmp_path, content):
    path = tmp_path / "thing"
    if content is not None:
        path.write_bytes(content)
    assert mh._member_bytes(str(path), ["canon.bin"]) == (None, None)
    assert mh._listing(str(path)) == []


# --- IMX table of contents -------------------------------------------------

def test_imx_toc_keeps_table_order_and_duplicates(tmp_path):
    members = [("z/canon.bin", b"12345"), ("canon.bin", b""), ("ünï.json", b"{}")]
    path = write_imx(tmp_path / "b.imx", members)
    assert mh._imx_toc(str(path)) == [
        ("z/canon.bin", imx_data_offset(members, 0), 5),
        ("canon.bin", imx_data_offset(members, 1), 0),
        ("ünï.json", imx_data_offset(members, 2), 2),
    ]
    assert mh._listing(str(path)) == ["canon.bin", "canon.bin", "ünï.json"]


@pytest.mark.parametrize("reserved", [b"\x00\x00", b"\xff\xff", b"\x12\x34"])
def test_imx_reserved_header_bytes_have_no_effect(tmp_path, reserved):
    path = write_imx(tmp_path / "b.imx", [("canon.bin", CANON_BIN)], reserved=reserved)
    assert mh._member_bytes(str(path), ["canon.bin"]) == ("canon.bin", CANON_BIN)


def test_imx_with_no_entries_is_never_tried_as_zip(tmp_path):
    inner = write_zip(tmp_path / "inner.zip", [("canon.bin", CANON_BIN)]).read_bytes()
    path = write_imx(tmp_path / "b.imx", [], tail=inner)
    assert zipfile.is_zipfile(path)  # the tail really is a readable archive
    assert mh._imx_toc(str(path)) == []
    assert mh._member_bytes(str(path), ["canon.bin"]) == (None, None)
    assert mh._listing(str(path)) == []


@pytest.mark.parametrize("content", [b"IMX\x00\x01\x00\x00", b"PK\x03\x04\x00\x00\x00\x00"])
def test_short_or_foreign_files_have_no_imx_table(tmp_path, content):
    path = tmp_path / "f"
    path.write_bytes(content)
    assert mh._imx_toc(str(path)) is None


def test_zip_beside_imx_checks(tmp_path):
    path = write_zip(tmp_path / "b.zip", [("canon.bin", CANON_BIN)])
    assert mh._imx_toc(str(path)) is None
    assert mh._member_bytes(str(path), ["canon.bin"]) == ("canon.bin", CANON_BIN)


def test_imx_ranges_are_cut_at_end_of_file(tmp_path):
    members = [("real.bin", b"0123456789")]
    names = ["past_end", "overlong", "huge", "last_byte"]
    start = imx_data_offset([(n, 0, 0) for n in names] + members, len(names))
    entries = [
        ("past_end", 10**9, 5),
        ("overlong", start + 4, 10**6),
        ("huge", start, 2**62),  # must not reserve the declared size
        ("last_byte", 2**63 - 1, 2**64 - 1),
    ]
    path = write_imx(tmp_path / "b.imx", entries + members)
    assert mh._member_bytes(str(path), ["past_end"]) == ("past_end", b"")
    assert mh._member_bytes(str(path), ["overlong"]) == ("overlong", b"456789")
    assert mh._member_bytes(str(path), ["huge"]) == ("huge", b"0123456789")
    assert mh._member_bytes(str(path), ["last_byte"]) == ("last_byte", b"")


def test_imx_offset_beyond_file_positions_is_value_error(tmp_path):
    path = write_imx(tmp_path / "b.imx", [("canon.bin", 2**63, 4), ("ok.bin", b"ok")])
    assert mh._imx_toc(str(path))[0] == ("canon.bin", 2**63, 4)
    assert mh._member_bytes(str(path), ["ok.bin"]) == ("ok.bin", b"ok")
    with pytest.raises(ValueError):
        mh._member_bytes(str(path), ["canon.bin"])


def _cut(raw: bytes, keep: int) -> bytes:
    return raw[:keep]


@pytest.mark.parametrize(
    "mutate",
    [
        pytest.param(lambda p: write_imx(p, [("a.bin", b"a")], count=2), id="count-exceeds-table"),
        pytest.param(lambda p: p.write_bytes(b"IMX\x00\x00\x00\x01\x00\x05"), id="name-length-cut"),
        pytest.param(lambda p: p.write_bytes(b"IMX\x00\x00\x00\x01\x00\x09\x00abc"), id="name-cut"),
        pytest.param(lambda p: p.write_bytes(_cut(write_imx(p, [("a.bin", 0, 0)]).read_bytes(), 22)),
                     id="offset-size-cut"),
        pytest.param(lambda p: p.write_bytes(b"IMX\x00\x00\x00\xff\xff"), id="max-count-no-table"),
    ],
)
def test_truncated_imx_table_is_struct_error(tmp_path, mutate):
    path = tmp_path / "b.imx"
    mutate(path)
    with pytest.raises(struct.error):
        mh._imx_toc(str(path))
    # Still an IMX container for the readers: the error, not a zip attempt.
    with pytest.raises(struct.error):
        mh._member_bytes(str(path), ["a.bin"])
    with pytest.raises(struct.error):
        mh._listing(str(path))


@pytest.mark.parametrize(
    "name, start, end, reason",
    [
        (b"ok\xffname", 2, 3, "invalid start byte"),
        (b"\xc3(", 0, 1, "invalid continuation byte"),
        (b"\xed\xa0\x80", 0, 1, "invalid continuation byte"),  # surrogate
        (b"ab\xe2\x82", 2, 4, "unexpected end of data"),
    ],
)
def test_imx_name_not_utf8_is_unicode_decode_error(tmp_path, name, start, end, reason):
    path = write_imx(tmp_path / "b.imx", [(name, 8, 0)])
    with pytest.raises(UnicodeDecodeError) as info:
        mh._imx_toc(str(path))
    with pytest.raises(UnicodeDecodeError) as expected:
        name.decode("utf-8")
    err = info.value
    assert (err.encoding, err.object, err.start, err.end, err.reason) == ("utf-8", name, start, end, reason)
    assert str(err) == str(expected.value)


def test_unreadable_paths_raise_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        mh._imx_toc(str(tmp_path / "missing"))
    assert info.value.filename == str(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        mh._imx_toc(str(tmp_path))


def test_zip_with_bad_crc_is_bad_zip_file(tmp_path):
    path = write_zip(tmp_path / "b.zip", [("canon.bin", b"A" * 64)], compression=zipfile.ZIP_STORED)
    raw = bytearray(path.read_bytes())
    raw[raw.index(b"A" * 64) + 10] ^= 0xFF
    path.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile, match="CRC"):
        mh._member_bytes(str(path), ["canon.bin"])
    assert mh._listing(str(path)) == ["canon.bin"]


def test_zip_with_broken_central_directory_is_bad_zip_file(tmp_path):
    path = write_zip(tmp_path / "b.zip", [("canon.bin", CANON_BIN)])
    raw = bytearray(path.read_bytes())
    cd = raw.index(b"PK\x01\x02")
    raw[cd:cd + 4] = b"XXXX"
    path.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile):
        mh._listing(str(path))
