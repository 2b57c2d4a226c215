"""Log lines of the model host go to the current standard error only."""

import io
import sys

import pytest

from orvane._ondrel2 import _model_host as mh


@pytest.mark.parametrize(
    "values, line",
    [
        ((), "[render-stream-model-host]\n"),
        (("loaded", 3), "[render-stream-model-host] loaded 3\n"),
        (("FATAL: no canon — bundle refused",), "[render-stream-model-host] FATAL: no canon — bundle refused\n"),
        ((None, 1.5, ["x"]), "[render-stream-model-host] None 1.5 ['x']\n"),
        (("",), "[render-stream-model-host] \n"),
    ],
)
def test_elog_line_format(capsys, values, line):
    assert mh._elog(*values) is None
    out, err = capsys.readouterr()
    assert (out, err) == ("", line)


def test_elog_writes_to_stream_current_at_call_and_flushes(monkeypatch):
    class Recorder(io.StringIO):
        flushes = 0

        def flush(self):
            Recorder.flushes += 1
            super().flush()

    first, second = Recorder(), Recorder()
    monkeypatch.setattr(sys, "stderr", first)
    mh._elog("one")
    monkeypatch.setattr(sys, "stderr", second)
    mh._elog("two")
    assert first.getvalue() == "[render-stream-model-host] one\n"
    assert second.getvalue() == "[render-stream-model-host] two\n"
    assert Recorder.flushes == 2


def test_elog_refuses_keywords_and_reports_write_failures(monkeypatch):
    with pytest.raises(TypeError):
        mh._elog("x", sep="-")

    class Broken:
        def write(self, text):
            raise OSError(5, "stream gone")

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stderr", Broken())
    with pytest.raises(OSError, match="stream gone"):
        mh._elog("lost")


def test_elog_passes_surrogates_through(monkeypatch):
    # An undecodable file name (surrogate-escaped) reaches the stream as it is;
    # the stream's own error handler decides how it shows.
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    mh._elog("bad\udcff")
    assert stream.getvalue() == "[render-stream-model-host] bad\udcff\n"
