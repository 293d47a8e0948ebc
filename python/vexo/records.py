"""Recordings of a channel's quotes, as written by ``vexo-md-dump --record``.

A recording is a header and fixed-size frames (see the README, "Recording and
replaying a day"): each frame is the host's receive time in nanoseconds since
the epoch and the card's 176-byte quote record, little-endian and packed. The
whole byte stream may be one zstd stream.

``read(path)`` gives the frames as a NumPy structured array of :data:`FRAME_DTYPE`,
``read_frame(path)`` as a pandas DataFrame with prices in yuan and times as
datetimes, and ``load(path)`` a :class:`Recording` with the header and whether
the file was cut.
"""

import os
import shutil
import struct
import subprocess
import warnings

import numpy as np

FORMAT_VERSION = 1
MAGIC = b"VEXOREC\0"
END_MAGIC = b"VEXOEND\0"
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
FIXED_HEADER_BYTES = 128
END_TIME = -1

# The card's quote record, field for field (offsets in the comments).
RECORD_FIELDS = [
    ("inst_no", "<u4"),  # 0
    ("inst_id", "S16"),  # 4, NUL-padded
    ("update_time", "<u4"),  # 20
    ("update_milli_sec", "<u2"),  # 24
    ("type", "<u2"),  # 26
    ("change_no", "<u4"),  # 28
    ("last_px", "<i4"),  # 32
    ("volume", "<u4"),  # 36
    ("turnover", "<i8"),  # 40
    ("open_interest", "<i8"),  # 48
]
for _side, _start in (("bid", 56), ("ask", 96)):
    for _level in range(1, 6):
        RECORD_FIELDS += [("%s%d_px" % (_side, _level), "<i4"), ("%s%d_vol" % (_side, _level), "<u4")]
RECORD_FIELDS += [
    ("bid_volume", "<u4"),  # 136
    ("bid_amount", "<i8"),  # 140
    ("ask_volume", "<u4"),  # 148
    ("ask_amount", "<i8"),  # 152
    ("high_price", "<i4"),  # 160
    ("low_price", "<i4"),  # 164
    ("max_inst_no", "<u4"),  # 168
    ("last_tick_flag", "u1"),  # 172
    ("reverse", "V3"),  # 173
]
RECORD_DTYPE = np.dtype(RECORD_FIELDS)
FRAME_DTYPE = np.dtype([("recv_wall_ns", "<i8")] + RECORD_FIELDS)
assert RECORD_DTYPE.itemsize == 176 and FRAME_DTYPE.itemsize == 184
assert RECORD_DTYPE.fields["bid_amount"][1] == 140 and RECORD_DTYPE.fields["max_inst_no"][1] == 168

# Fields in hundredths of a yuan.
PRICE_FIELDS = ["last_px", "high_price", "low_price"] + [
    "%s%d_px" % (side, level) for side in ("bid", "ask") for level in range(1, 6)
]
AMOUNT_FIELDS = ["turnover", "bid_amount", "ask_amount"]

_FIXED = struct.Struct("<8sIIIIiiIIq64sI12s")
assert _FIXED.size == FIXED_HEADER_BYTES
_END = struct.Struct("<8sQQq")


class RecordingError(ValueError):
    """The file is not a recording this package can read."""


class UnsupportedFormatError(RecordingError):
    """The recording has a format version this package does not know."""


class CutRecordingWarning(UserWarning):
    """The recording has no end frame: it was cut (crash, SIGKILL, full disk)."""


class Recording:
    """One recording: ``header`` (a dict), ``frames`` (array of FRAME_DTYPE),
    ``cut`` (no end frame: the writer did not close it), ``cut_bytes`` (a
    partial frame after the last whole one), ``dropped`` (records the writer
    lost to a full ring, from the end frame), ``compressed``."""

    def __init__(self, header, frames, cut, cut_bytes, dropped, end_wall_ns, compressed):
        self.header = header
        self.frames = frames
        self.cut = cut
        self.cut_bytes = cut_bytes
        self.dropped = dropped
        self.end_wall_ns = end_wall_ns
        self.compressed = compressed

    def __repr__(self):
        return "Recording(card %d channel %d, %d frames%s%s)" % (
            self.header["card"],
            self.header["channel"],
            len(self.frames),
            ", cut" if self.cut else "",
            ", %d dropped" % self.dropped if self.dropped else "",
        )


def _decompress(raw, path):
    """The bytes of a zstd stream; a stream cut short gives what it decodes to up to the cut."""
    try:
        import zstandard
    except ImportError:
        zstandard = None
    if zstandard is not None:
        out = []
        data = raw
        while data:
            d = zstandard.ZstdDecompressor().decompressobj()
            try:
                out.append(d.decompress(data))
            except zstandard.ZstdError:
                break
            data = d.unused_data
        return b"".join(out)
    tool = shutil.which("zstd")
    if tool is None:
        raise RecordingError(
            "%s: compressed with zstd; install python3-zstandard (or the zstd command) to read it" % path
        )
    # A cut stream makes the command fail after writing what it decoded.
    done = subprocess.run([tool, "-dc", "--no-progress"], input=raw, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    return done.stdout


def load(path):
    """Reads a recording, compressed or not, into a :class:`Recording`.

    Raises :class:`UnsupportedFormatError` for another format version and
    :class:`RecordingError` for a file that is not a recording or is cut
    inside its header. A file cut after the header is read up to its last
    whole frame, with ``cut`` set."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        raw = f.read()
    compressed = raw[:4] == ZSTD_MAGIC
    data = _decompress(raw, path) if compressed else raw
    if len(data) < FIXED_HEADER_BYTES or data[:8] != MAGIC:
        raise RecordingError("%s: not a recording (no VEXOREC header)" % path)
    (_, version, header_bytes, frame_bytes, record_bytes, card, channel, fingerprint, flags, start_ns, host,
     text_bytes, _) = _FIXED.unpack_from(data, 0)
    if version != FORMAT_VERSION:
        raise UnsupportedFormatError(
            "%s: format version %d, this reader knows %d only" % (path, version, FORMAT_VERSION)
        )
    if (frame_bytes != FRAME_DTYPE.itemsize or record_bytes != RECORD_DTYPE.itemsize
            or header_bytes < FIXED_HEADER_BYTES + text_bytes or header_bytes % 8):
        raise RecordingError("%s: header sizes do not match format version 1" % path)
    if len(data) < header_bytes:
        raise RecordingError("%s: cut inside its header" % path)
    text = data[FIXED_HEADER_BYTES:FIXED_HEADER_BYTES + text_bytes].decode("utf-8", "replace")
    lines = [line for line in text.split("\n") if line]
    header = {
        "format_version": version,
        "card": card,
        "channel": channel,
        "config_fingerprint": fingerprint,
        "flags": flags,
        "start_wall_ns": start_ns,
        "host": host.split(b"\0", 1)[0].decode("utf-8", "replace"),
        "text": dict(line.split("=", 1) for line in lines if "=" in line),
    }
    body = len(data) - header_bytes
    whole = body // FRAME_DTYPE.itemsize
    cut_bytes = body % FRAME_DTYPE.itemsize
    frames = np.frombuffer(data, dtype=FRAME_DTYPE, count=whole, offset=header_bytes)
    cut, dropped, end_ns = True, 0, 0
    if whole and frames["recv_wall_ns"][-1] == END_TIME:
        end = frames[-1:].tobytes()[8:8 + _END.size]
        magic, _count, dropped_, end_ns_ = _END.unpack(end)
        if magic == END_MAGIC:
            frames = frames[:-1]
            cut, dropped, end_ns = cut_bytes != 0, dropped_, end_ns_
    return Recording(header, frames.copy(), cut, cut_bytes, dropped, end_ns, compressed)


def read(path):
    """The frames of a recording as a NumPy structured array (:data:`FRAME_DTYPE`:
    ``recv_wall_ns`` and the record's fields, in the record's units). A cut
    file gives its whole frames, with a :class:`CutRecordingWarning`."""
    rec = load(path)
    if rec.cut:
        warnings.warn(
            "%s was cut: %d whole frames read%s" % (
                os.fspath(path), len(rec.frames),
                ", %d bytes of a partial frame left" % rec.cut_bytes if rec.cut_bytes else ""),
            CutRecordingWarning, stacklevel=2)
    return rec.frames


def to_frame(frames):
    """A pandas DataFrame of a frames array: ``recv_time`` and ``update_dt`` as
    UTC datetimes (``update_time`` taken as seconds since the epoch, as the
    simulated card sets it, plus ``update_milli_sec``), ``inst_id`` as text,
    prices and amounts in yuan (hundredths divided by 100), the other fields
    as recorded."""
    import pandas as pd

    columns = {}
    columns["recv_time"] = pd.to_datetime(frames["recv_wall_ns"], unit="ns", utc=True)
    columns["update_dt"] = pd.to_datetime(
        frames["update_time"].astype("i8") * 1000 + frames["update_milli_sec"].astype("i8"), unit="ms", utc=True
    )
    for name in RECORD_DTYPE.names:
        if name == "reverse":
            continue
        values = frames[name]
        if name == "inst_id":
            values = np.char.decode(values, "ascii", "replace")
        elif name in PRICE_FIELDS or name in AMOUNT_FIELDS:
            values = values.astype("f8") / 100.0
        elif name == "last_tick_flag":
            values = values != 0
        columns[name] = values
    return pd.DataFrame(columns)


def read_frame(path):
    """A recording as a pandas DataFrame (see :func:`to_frame`)."""
    rec = load(path)
    if rec.cut:
        warnings.warn("%s was cut: %d whole frames read" % (os.fspath(path), len(rec.frames)),
                      CutRecordingWarning, stacklevel=2)
    return to_frame(rec.frames)
