"""Draws a recording: ``python3 -m vexo.plot FILE [--inst ID] [--top N] -o day.png``.

One panel per instrument (the one named with ``--inst``, or the ``--top``
busiest, 3 by default) with its last price and best bid and ask over the
receive time, and a last panel with the quotes received per second, for each
of those instruments and for the whole channel.
"""

import argparse
import sys
import warnings

from vexo import records


def _busiest(frame, top):
    return list(frame["inst_id"].value_counts().index[:top])


def draw(path, output, inst=None, top=3, dpi=110):
    """Writes the picture of the recording at ``path`` to ``output`` (PNG by
    its name). Returns the instruments drawn. Raises ValueError when ``inst``
    is not in the recording or the recording holds no quote."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    import numpy as np
    import pandas as pd

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", records.CutRecordingWarning)
        rec = records.load(path)
    frame = records.to_frame(rec.frames)
    if frame.empty:
        raise ValueError("%s holds no quote" % path)
    if inst is not None:
        if not (frame["inst_id"] == inst).any():
            raise ValueError("%s holds no quote of %s" % (path, inst))
        chosen = [inst]
    else:
        chosen = _busiest(frame, top)

    fig, axes = plt.subplots(len(chosen) + 1, 1, figsize=(11, 2.6 * len(chosen) + 2.6), sharex=True,
                             squeeze=False)
    axes = axes[:, 0]
    for ax, inst_id in zip(axes, chosen):
        q = frame[frame["inst_id"] == inst_id]
        t = q["recv_time"]
        for column, label, style in (("ask1_px", "best ask", dict(color="tab:red", lw=0.8)),
                                     ("bid1_px", "best bid", dict(color="tab:green", lw=0.8)),
                                     ("last_px", "last", dict(color="black", lw=1.2))):
            values = q[column].where(q[column] != 0, np.nan)
            ax.step(t, values, where="post", label=label, **style)
        ax.set_ylabel("%s\nyuan" % inst_id)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", fontsize=8, ncol=3)
    # Quotes per second in one-second bins from the first quote on.
    rate_ax = axes[-1]
    t0 = frame["recv_time"].iloc[0]
    seconds = ((frame["recv_time"] - t0).dt.total_seconds()).to_numpy()
    edges_s = np.arange(0.0, max(1.0, np.ceil(seconds.max())) + 1.0)
    edges = mdates.date2num((t0 + pd.to_timedelta(edges_s, unit="s")).to_pydatetime())
    total, _ = np.histogram(seconds, bins=edges_s)
    rate_ax.stairs(total, edges, color="gray", lw=1.4, label="all instruments")
    rate_ax.set_ylabel("quotes / s, all")
    rate_ax.set_ylim(0, max(1, total.max()) * 1.3)
    inst_ax = rate_ax.twinx()
    most = 1
    for inst_id in chosen:
        counts, _ = np.histogram(seconds[(frame["inst_id"] == inst_id).to_numpy()], bins=edges_s)
        inst_ax.stairs(counts, edges, lw=0.9, label=inst_id)
        most = max(most, counts.max())
    inst_ax.set_ylabel("quotes / s, each")
    inst_ax.set_ylim(0, most * 1.3)
    rate_ax.set_xlabel("receive time (UTC)")
    rate_ax.grid(True, alpha=0.3)
    lines = rate_ax.get_legend_handles_labels()
    more = inst_ax.get_legend_handles_labels()
    rate_ax.legend(lines[0] + more[0], lines[1] + more[1], loc="upper left", fontsize=8, ncol=4)
    locator = mdates.AutoDateLocator()
    rate_ax.xaxis.set_major_locator(locator)
    rate_ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))

    h = rec.header
    start = pd.to_datetime(h["start_wall_ns"], unit="ns", utc=True)
    notes = []
    if rec.cut:
        notes.append("cut: no end frame")
    if rec.dropped:
        notes.append("%d lost while recording" % rec.dropped)
    fig.suptitle("card %d channel %d on %s, from %s: %d quotes, %d instruments%s" % (
        h["card"], h["channel"], h["host"] or "?", start.strftime("%Y-%m-%d %H:%M:%S UTC"), len(frame),
        frame["inst_id"].nunique(), "; " + ", ".join(notes) if notes else ""), fontsize=10)
    fig.tight_layout()
    fig.savefig(output, dpi=dpi)
    plt.close(fig)
    del caught
    return chosen


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vexo.plot", description=__doc__.split("\n\n")[0])
    parser.add_argument("file", help="a recording (vexo-md-dump --record), compressed or not")
    parser.add_argument("--inst", help="draw this instrument only (its id, e.g. cu2601)")
    parser.add_argument("--top", type=int, default=3, help="without --inst: the N busiest instruments (3)")
    parser.add_argument("-o", "--output", required=True, help="the picture to write (PNG)")
    args = parser.parse_args(argv)
    if args.top < 1:
        parser.error("--top needs 1 or more")
    try:
        chosen = draw(args.file, args.output, inst=args.inst, top=args.top)
    except (OSError, ValueError) as e:
        print("vexo.plot: %s" % e, file=sys.stderr)
        return 1
    print("vexo.plot: %s: %s" % (args.output, ", ".join(chosen)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
