#!/usr/bin/env python3
"""The bridge's failover pause into a replicated stream: starts a three-server
NATS cluster with JetStream on free loopback ports (stores in a temporary
folder), runs vexo-md-bridge on the simulated card into a stream with three
replicas, kills the stream's leader mid-stream and reads the bridge's line
"acknowledgements resumed after N ms without one". Repeated; prints one line
per run and `nats failover pause_ms=<median>`. Everything it starts is
stopped before it ends.

With --core, the bridge publishes to core NATS and the server it is
connected to is killed instead; the pause is from the kill to the bridge's
"reconnected to" line (after which it publishes again), polled every 10 ms.

usage: bench/nats_failover.py BUILD_DIR [--repetitions N] [--core]
"""
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def jsz_leader(monitor_ports, stream):
    for port in monitor_ports:
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{port}/jsz?accounts=true&streams=true", timeout=2) as r:
                data = json.load(r)
        except OSError:
            continue
        for account in data.get("account_details", []):
            for s in account.get("stream_detail", []):
                if s.get("name") == stream and s.get("cluster", {}).get("leader"):
                    return s["cluster"]["leader"]
    return None


def one_run(build, work, core):
    ports = set()
    while len(ports) < 9:
        ports.add(free_port())
    ports = sorted(ports)
    client, cluster, monitor = ports[0:3], ports[3:6], ports[6:9]
    servers = []
    try:
        for i in range(3):
            routes = ",".join(f"nats://127.0.0.1:{cluster[j]}" for j in range(3) if j != i)
            store = os.path.join(work, f"js{i}")
            os.makedirs(store, exist_ok=True)
            servers.append(subprocess.Popen(
                ["nats-server", "-a", "127.0.0.1", "-p", str(client[i]), "-m", str(monitor[i]),
                 "-n", f"n{i}", "--cluster_name", "bench", "--cluster", f"nats://127.0.0.1:{cluster[i]}",
                 "--routes", routes, "-js", "-sd", store],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(3)  # the cluster's JetStream elects its meta leader
        config = os.path.join(work, "manager.ini")
        with open(os.path.join(os.path.dirname(__file__), "..", "examples", "manager.ini")) as f:
            text = f.read()
        text = re.sub(r"(?m)^log_path\s*=.*$", f"log_path = {work}", text)
        text = re.sub(r"(?m)^contract_index_path\s*=.*$", f"contract_index_path = {work}", text)
        with open(config, "w") as f:
            f.write(text)
        urls = ",".join(f"nats://127.0.0.1:{p}" for p in client)
        err_path = os.path.join(work, "bridge.err")
        with open(err_path, "w") as err:
            bridge = subprocess.Popen(
                [os.path.join(build, "tools/nats/vexo-md-bridge"), config, "--nats", urls, "--sim-rate", "2000",
                 "--stats", "--quiet", "--seconds", "25"] + ([] if core else ["--stream", "MD", "--replicas", "3"]),
                stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 90
        killed = None
        killed_at = None
        moved = []
        while time.time() < deadline and bridge.poll() is None:
            with open(err_path) as f:
                text = f.read()
            if core:
                sent = [int(m) for m in re.findall(r"sent (\d+)", text)]
                if killed is None and sent and sent[-1] > 4000:
                    killed = 0  # the first of the list, where the bridge connects
                    servers[0].kill()
                    killed_at = time.time()
                if killed_at is not None and not moved and "reconnected to" in text:
                    moved.append((time.time() - killed_at) * 1000)
                time.sleep(0.01)
                continue
            acks = [int(m) for m in re.findall(r"acknowledged (\d+)", text)]
            if killed is None and acks and acks[-1] > 4000:
                leader = jsz_leader(monitor, "MD")
                if leader:
                    killed = int(leader[1:])
                    servers[killed].kill()
            time.sleep(0.1)
        if bridge.poll() is None:
            bridge.kill()
        bridge.wait()
        with open(err_path) as f:
            text = f.read()
        pauses = moved if core else [float(m) for m in re.findall(r"acknowledgements resumed after (\d+) ms", text)]
        summary = [l for l in text.splitlines() if l.startswith("vexo-md-bridge: received")][-1:]
        return killed, pauses, summary
    finally:
        for s in servers:
            if s.poll() is None:
                s.kill()
            s.wait()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    args = sys.argv[2:]
    core = "--core" in args
    reps = int(args[args.index("--repetitions") + 1]) if "--repetitions" in args else 5
    results = []
    for r in range(reps):
        with tempfile.TemporaryDirectory() as work:
            killed, pauses, summary = one_run(build, work, core)
        pause = max(pauses) if pauses else float("nan")
        print(f"# run {r + 1}: killed n{killed}, pause {pause:.0f} ms; {summary[0] if summary else ''}")
        if pauses:
            results.append(pause)
    if results:
        print(f"nats failover{' core' if core else ''} pause_ms={statistics.median(results):.0f} min={min(results):.0f} "
              f"max={max(results):.0f} runs={len(results)}")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
