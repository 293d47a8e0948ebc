"""python3 -m vexo.plot writes a PNG of a recording."""

import numpy as np

from vexo import plot, records
from test_records import header_bytes, end_frame


def day(tmp_path):
    n = 3000
    frames = np.zeros(n, dtype=records.FRAME_DTYPE)
    rng = np.random.default_rng(7)
    ids = np.array([b"cu2601", b"sc2602", b"au2606", b"rb2605"])
    frames["inst_id"] = ids[rng.choice(4, size=n, p=[0.4, 0.3, 0.2, 0.1])]
    frames["recv_wall_ns"] = 1_777_000_000_000_000_000 + np.sort(rng.integers(0, 30 * 10**9, size=n))
    walk = 7_818_000 + np.cumsum(rng.integers(-1, 2, size=n)) * 1000
    frames["last_px"] = walk
    frames["bid1_px"] = walk - 1000
    frames["ask1_px"] = walk + 1000
    path = tmp_path / "day.vxr"
    path.write_bytes(header_bytes() + frames.tobytes() + end_frame(n, 0))
    return path


def test_writes_a_png_of_the_busiest_or_one_instrument(tmp_path, capsys):
    path = day(tmp_path)
    assert plot.main([str(path), "-o", str(tmp_path / "day.png")]) == 0
    assert "cu2601, sc2602, au2606" in capsys.readouterr().out
    assert plot.main([str(path), "--inst", "rb2605", "-o", str(tmp_path / "rb.png")]) == 0
    for png in ("day.png", "rb.png"):
        data = (tmp_path / png).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 20000


def test_unknown_instrument_is_an_error(tmp_path, capsys):
    path = day(tmp_path)
    assert plot.main([str(path), "--inst", "zz9999", "-o", str(tmp_path / "x.png")]) == 1
    assert "holds no quote of zz9999" in capsys.readouterr().err
