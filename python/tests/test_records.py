"""vexo.records against files written here from the documented layout, and
against a recording made by vexo-md-dump (when the build directory is given
in VEXO_BINARY_DIR)."""

import csv
import datetime
import io
import os
import struct
import subprocess
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from vexo import records


def make_frames(n, ids=("cu2601", "sc2602", "au2606")):
    """Frames whose every field differs from frame to frame."""
    frames = np.zeros(n, dtype=records.FRAME_DTYPE)
    for k, name in enumerate(records.FRAME_DTYPE.names):
        kind = records.FRAME_DTYPE[name]
        if name == "inst_id":
            frames[name] = [ids[i % len(ids)].encode() for i in range(n)]
        elif name == "reverse":
            continue
        elif name == "last_tick_flag":
            frames[name] = np.arange(n) % 2
        elif name == "recv_wall_ns":
            frames[name] = 1_777_000_000_000_000_000 + np.arange(n) * 250_000_000
        else:
            base = -5_000 if kind.kind == "i" else 7
            frames[name] = base + np.arange(n) * (k + 3) + k * 1000
    return frames


def header_bytes(version=1, text=b"config=day.ini\ninsts=all\noptions=norecv\ntool=test\n"):
    size = (records.FIXED_HEADER_BYTES + len(text) + 7) // 8 * 8
    fixed = struct.pack("<8sIIIIiiIIq64sI12s", records.MAGIC, version, size, 184, 176, 2, 5, 0xABCD1234, 1,
                        1_777_000_000_000_000_000, b"research-host", len(text), b"")
    return (fixed + text).ljust(size, b"\0")


def end_frame(count, dropped):
    rec = struct.pack("<8sQQq", records.END_MAGIC, count, dropped, 1_777_000_099_000_000_000)
    return struct.pack("<q", records.END_TIME) + rec.ljust(176, b"\0")


def write(path, frames, version=1, end=True, dropped=0):
    data = header_bytes(version) + frames.tobytes() + (end_frame(len(frames), dropped) if end else b"")
    path.write_bytes(data)
    return data


def test_layout_is_the_documented_one():
    offsets = {name: records.FRAME_DTYPE.fields[name][1] - 8 for name in records.RECORD_DTYPE.names}
    assert offsets["inst_id"] == 4 and offsets["turnover"] == 40 and offsets["bid1_px"] == 56
    assert offsets["ask1_px"] == 96 and offsets["bid_amount"] == 140 and offsets["ask_amount"] == 152
    assert offsets["max_inst_no"] == 168 and offsets["last_tick_flag"] == 172 and offsets["reverse"] == 173
    assert records.FRAME_DTYPE.itemsize == 184


def test_reads_header_and_every_field(tmp_path):
    frames = make_frames(50)
    write(tmp_path / "day.vxr", frames, dropped=3)
    rec = records.load(tmp_path / "day.vxr")
    assert not rec.cut and rec.dropped == 3 and not rec.compressed
    assert rec.header["card"] == 2 and rec.header["channel"] == 5
    assert rec.header["config_fingerprint"] == 0xABCD1234 and rec.header["host"] == "research-host"
    assert rec.header["text"] == {"config": "day.ini", "insts": "all", "options": "norecv", "tool": "test"}
    assert rec.frames.tobytes() == frames.tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert records.read(tmp_path / "day.vxr").tobytes() == frames.tobytes()


def test_frame_has_yuan_and_datetimes(tmp_path):
    frames = make_frames(4)
    write(tmp_path / "day.vxr", frames)
    df = records.read_frame(tmp_path / "day.vxr")
    assert list(df["inst_id"]) == ["cu2601", "sc2602", "au2606", "cu2601"]
    for name in records.PRICE_FIELDS + records.AMOUNT_FIELDS:
        np.testing.assert_allclose(df[name].to_numpy(), frames[name] / 100.0)
    for name in ("volume", "bid1_vol", "change_no", "open_interest", "max_inst_no"):
        assert (df[name].to_numpy() == frames[name]).all()
    assert df["recv_time"].iloc[1] == pd.Timestamp(1_777_000_000_250_000_000, unit="ns", tz="UTC")
    second = int(frames["update_time"][0])
    milli = int(frames["update_milli_sec"][0])
    assert df["update_dt"].iloc[0] == pd.Timestamp(second * 1000 + milli, unit="ms", tz="UTC")
    assert list(df["last_tick_flag"]) == [False, True, False, True]


@pytest.mark.parametrize("cut,whole,partial", [
    ("no end frame", 10, 0),
    ("inside the end frame", 10, 100),
    ("inside frame 7", 7, 20),
    ("right after the header", 0, 0),
])
def test_cut_file_reads_to_its_last_whole_frame(tmp_path, cut, whole, partial):
    frames = make_frames(10)
    data = write(tmp_path / "day.vxr", frames)
    header = len(header_bytes())
    keep = header + whole * 184 + partial
    (tmp_path / "cut.vxr").write_bytes(data[:keep])
    with pytest.warns(records.CutRecordingWarning, match="was cut"):
        got = records.read(tmp_path / "cut.vxr")
    assert got.tobytes() == frames[:whole].tobytes()
    rec = records.load(tmp_path / "cut.vxr")
    assert rec.cut and rec.cut_bytes == partial


def test_refuses_another_format_version(tmp_path):
    write(tmp_path / "v2.vxr", make_frames(3), version=2)
    with pytest.raises(records.UnsupportedFormatError, match="format version 2, this reader knows 1 only"):
        records.read(tmp_path / "v2.vxr")


def test_refuses_a_file_that_is_no_recording(tmp_path):
    (tmp_path / "x.csv").write_text("inst_no,inst_id\n1,cu2601\n")
    with pytest.raises(records.RecordingError, match="not a recording"):
        records.read(tmp_path / "x.csv")


def test_compressed_file_reads_whole_and_cut(tmp_path):
    zstandard = pytest.importorskip("zstandard")
    frames = make_frames(400)
    data = header_bytes() + frames.tobytes() + end_frame(400, 0)
    # As the recorder writes it: flushed blocks, then the frame's end.
    c = zstandard.ZstdCompressor(level=3).compressobj()
    first = c.compress(data[: len(header_bytes()) + 300 * 184]) + c.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
    whole = first + c.compress(data[len(header_bytes()) + 300 * 184:]) + c.flush()
    (tmp_path / "day.vxr.zst").write_bytes(whole)
    rec = records.load(tmp_path / "day.vxr.zst")
    assert rec.compressed and not rec.cut and rec.frames.tobytes() == frames.tobytes()
    (tmp_path / "cut.vxr.zst").write_bytes(whole[: len(first) + 5])
    with pytest.warns(records.CutRecordingWarning):
        got = records.read(tmp_path / "cut.vxr.zst")
    assert len(got) >= 300 and got[:300].tobytes() == frames[:300].tobytes()


MANAGER_INI = """[config]
device = xilinx0:0
log_level = 3
log_path = {dir}
contract_index_path = {dir}
cpucore = -1
shfe2ps = enabled
ine2ps = enabled
shfe2ps_ip_a = 239.3.42.71:21000
shfe2ps_ip_b = 239.4.42.72:21000
ine2ps_ip_a = 239.3.52.71:25000
ine2ps_ip_b = 239.4.52.72:25000
DSTMAC = 00:1b:21:aa:bb:01
DSTIP = 10.0.0.1
DSTPORT = 33022
SRCMAC = 02:00:00:00:00:10
SRCIP = 10.0.0.100
SRCPORT = 50000
TARGETROUTE = 1
wait_snap_timeout = 30
init_tcpcnt = 1
[channel0]
insts = all
options = recv
"""


def test_recording_made_by_the_tool_reads_back_field_for_field(tmp_path):
    binary_dir = os.environ.get("VEXO_BINARY_DIR")
    dump = os.path.join(binary_dir or "", "vexo-md-dump")
    if not binary_dir or not os.access(dump, os.X_OK):
        pytest.skip("set VEXO_BINARY_DIR to a build directory with vexo-md-dump")
    (tmp_path / "day.ini").write_text(MANAGER_INI.format(dir=tmp_path))
    env = dict(os.environ)
    # A card of this test's own: the tool brings up an in-process card.
    env["VEXO_SIM_NAMESPACE"] = "%s_pytest_%d" % (env.get("VEXO_SIM_NAMESPACE", "vexo"), os.getpid())
    done = subprocess.run(
        [dump, "--csv", "--count", "200", "--record", str(tmp_path / "day.vxr.zst"), str(tmp_path / "day.ini")],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, check=False)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    rec = records.load(tmp_path / "day.vxr.zst")
    assert rec.compressed and not rec.cut and rec.dropped == 0
    assert rec.header["channel"] == 0 and rec.header["text"]["insts"] == "all"
    rows = list(csv.DictReader(io.StringIO(done.stdout.decode())))
    assert len(rows) == 200 == len(rec.frames)
    scaled = set(records.PRICE_FIELDS + records.AMOUNT_FIELDS)
    compared = 0
    for row, frame in zip(rows, rec.frames):
        for name, text in row.items():
            if name == "inst_id":
                assert text == frame["inst_id"].decode()
            elif name == "update_time":
                # The tool prints the record's seconds and milliseconds as a local date-time.
                when = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f")
                assert int(time.mktime(when.timetuple())) == int(frame["update_time"]), text
                assert when.microsecond // 1000 == int(frame["update_milli_sec"]), text
                compared += 1
            elif name in records.RECORD_DTYPE.names:
                value = int(frame[name])
                # Hundredths as recorded, or yuan where the tool prints them so.
                assert float(text) == value or (name in scaled and abs(float(text) - value / 100.0) < 1e-6), name
                compared += 1
    assert compared >= 200 * 10
    t = rec.frames["recv_wall_ns"]
    assert (np.diff(t) >= 0).all() and abs(t[0] - rec.header["start_wall_ns"]) < 600 * 10**9


def test_compressed_file_reads_with_the_zstd_command_too(tmp_path, monkeypatch):
    zstandard = pytest.importorskip("zstandard")
    import builtins
    import shutil

    if shutil.which("zstd") is None:
        pytest.skip("no zstd command")
    frames = make_frames(50)
    data = header_bytes() + frames.tobytes() + end_frame(50, 0)
    (tmp_path / "day.vxr.zst").write_bytes(zstandard.ZstdCompressor(level=3).compress(data))
    real_import = builtins.__import__

    def without_zstandard(name, *args, **kwargs):
        if name == "zstandard":
            raise ImportError("hidden by the test")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", without_zstandard)
    rec = records.load(tmp_path / "day.vxr.zst")
    assert rec.compressed and not rec.cut and rec.frames.tobytes() == frames.tobytes()
