#!/usr/bin/python3
"""The backend benchmark, side by side in one run: the same load (ingest_load, the
bridge's wire for many simulated devices) through one mosquitto into 1, 2 and 4
`coopkit ingest` processes and one PostgreSQL, beside a plain subscriber that inserts
each message (paho + psycopg2) and `mosquitto_sub | psql`. Then the two plain consumers
under a consumer kill and a database restart: rows lost and rows duplicated.

Run as root from the repository, after `cmake --build build/default`:
    bench/ingest/run_bench.py [BUILD_DIR]
Everything it starts (PostgreSQL in a temporary folder on a loopback port, mosquitto,
the consumers) is stopped and removed on exit, also on failure.
"""
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import psycopg2

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default")
TOOL = os.path.join(BUILD, "bin", "coopkit")
LOAD = os.path.join(BUILD, "ingest", "ingest_load")
PG_BIN = "/usr/lib/postgresql/15/bin"
HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES, FRAMES, SIZE = 200, 300, 100  # 60,000 rows of 100 bytes per run
TOTAL = DEVICES * FRAMES
TICK = os.sysconf("SC_CLK_TCK")

procs = []
top = tempfile.mkdtemp(prefix="coopkit-ingest-bench-")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    procs.append(p)
    return p


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait_until(fn, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if fn():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


class Postgres:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pg-", dir=top)
        shutil.chown(self.dir, "postgres", "postgres")
        os.chmod(top, 0o755)
        self.port = free_port()
        self.url = "postgresql://coopkit@127.0.0.1:%d/postgres" % self.port
        self.run("initdb", "-D", self.dir + "/data", "-A", "trust", "-U", "coopkit", "--no-sync")
        self.start()

    def run(self, *args):
        subprocess.run(["runuser", "-u", "postgres", "--", PG_BIN + "/" + args[0]] + list(args[1:]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.run("pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/log", "-w", "-o",
                 "-k %s -p %d -c listen_addresses=127.0.0.1" % (self.dir, self.port), "start")

    def stop(self, mode="fast"):
        self.run("pg_ctl", "-D", self.dir + "/data", "-m", mode, "-w", "stop")

    def cpu_ticks(self):
        with open(self.dir + "/data/postmaster.pid") as f:
            master = int(f.readline())
        total = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(pid) == master or int(fields[1]) == master:
                total += int(fields[11]) + int(fields[12])
        return total

    def sql(self, text, args=None):
        with psycopg2.connect(self.url) as db, db.cursor() as cur:
            cur.execute(text, args)
            return cur.fetchall() if cur.description else None


class Broker:
    def __init__(self):
        self.port = free_port()
        conf = os.path.join(top, "mosquitto-%d.conf" % self.port)
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
                    "max_inflight_messages 1000\nmax_queued_messages 200000\n" % self.port)
            if os.geteuid() == 0:
                f.write("user root\n")
        self.proc = start(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
        wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", self.port)) == 0, 10, "mosquitto")


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def load(broker, partitions, rate_devices=DEVICES, frames=FRAMES):
    out = subprocess.run([LOAD, str(broker.port), str(rate_devices), str(frames), str(partitions),
                          str(SIZE)], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def run_ingest(partitions):
    pg, broker = Postgres(), Broker()
    subprocess.run([TOOL, "ingest", "--check", "--db", pg.url], check=True, stdout=subprocess.DEVNULL)
    ingests = []
    for k in range(partitions):
        p = start([TOOL, "ingest", "--db", pg.url, "--partition", str(k), "--broker",
                   "127.0.0.1:%d" % broker.port, "--stats"], stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL, text=True)
        for line in p.stdout:
            if "broker connected" in line:
                break
        ingests.append(p)
    # A reader as an application would be: LISTEN, then the new rows of each partition.
    latencies, last, seen = [], {}, [0]
    db = psycopg2.connect(pg.url)
    db.autocommit = True
    cur = db.cursor()
    cur.execute("LISTEN coopkit_frames")
    done = threading.Event()

    def reader():
        while seen[0] < TOTAL and not done.is_set():
            if select.select([db], [], [], 1) == ([], [], []):
                continue
            db.poll()
            parts = {n.payload.split()[0] for n in db.notifies}
            db.notifies.clear()
            now = time.time() * 1e6
            for part in parts:
                cur.execute("SELECT id, substr(payload, 1, 16) FROM coopkit.frames"
                            " WHERE partition = %s AND id > %s ORDER BY id", (part, last.get(part, 0)))
                rows = cur.fetchall()
                for rid, stamp in rows:
                    latencies.append(now - int(bytes(stamp)))
                if rows:
                    last[part] = rows[-1][0]
                    seen[0] += len(rows)
    t = threading.Thread(target=reader)
    t.start()
    cpu0 = [cpu_of(p.pid) for p in ingests]
    pg0 = pg.cpu_ticks()
    t0 = time.time()
    published = load(broker, partitions)
    t.join(120)
    t1 = time.time()
    done.set()
    cpu1 = [cpu_of(p.pid) for p in ingests]
    pg1 = pg.cpu_ticks()
    mem = max(peak_kib(p.pid) for p in ingests)
    rows, receipts = 0, 0
    for p in ingests:
        stop(p)
        for line in p.stdout:
            if line.startswith("stats "):
                words = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
                rows += int(words["rows"])
                receipts += int(words["receipts"])
    count, distinct = pg.sql("SELECT count(*), count(DISTINCT (device, number)) FROM coopkit.frames")[0]
    db.close()
    stop(broker.proc)
    pg.stop()
    per10k = 10000.0 / TOTAL
    return {
        "name": "coopkit ingest x%d" % partitions, "rows_s": seen[0] / (t1 - t0),
        "p50": percentile(latencies, 0.5) / 1000, "p99": percentile(latencies, 0.99) / 1000,
        "cpu_ingest": (sum(cpu1) - sum(cpu0)) / TICK * per10k * 1000,
        "cpu_pg": (pg1 - pg0) / TICK * per10k * 1000, "receipts_row": receipts / max(rows, 1),
        "mem_mib": mem / 1024.0, "lost": TOTAL - distinct, "dup": count - distinct,
        "published": published,
    }


PLAIN_TABLE = ("CREATE TABLE plain(id bigserial PRIMARY KEY, payload bytea NOT NULL,"
               " committed timestamptz NOT NULL DEFAULT clock_timestamp())")


def start_python_subscriber(pg, broker):
    return start(["/usr/bin/python3", os.path.join(HERE, "plain_subscriber.py"), str(broker.port),
                  pg.url], stderr=subprocess.DEVNULL)


def start_mosquitto_sub(pg, broker):
    cmd = ("mosquitto_sub -h 127.0.0.1 -p %d -t 'coopkit/+/+/+' -q 1 -c -i plain-sub -F '%%p' |"
           " sed -u \"s/^\\(.*\\)$/INSERT INTO plain(payload) VALUES (convert_to('\\1', 'UTF8'));/\" |"
           " psql -X -q '%s' > /dev/null 2>&1" % (broker.port, pg.url))
    return start(["/bin/sh", "-c", cmd], start_new_session=True)


def kill_tree(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        p.kill()
    p.wait()


def subscribed(pg, broker):
    # A probe published until it shows as a row: the consumer is subscribed.
    def seen():
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                        "-t", "coopkit/probe/backend-0/7", "-m", "0000000000000000probe"],
                       check=True)
        time.sleep(0.2)
        return pg.sql("SELECT count(*) FROM plain")[0][0] > 0
    wait_until(seen, 30, "the consumer's subscription")
    pg.sql("DELETE FROM plain")


def run_plain(name, starter, fault=None):
    pg, broker = Postgres(), Broker()
    pg.sql(PLAIN_TABLE)
    consumer = starter(pg, broker)
    subscribed(pg, broker)
    cpu0 = pg.cpu_ticks()
    t0 = time.time()
    published = ""
    if fault is None:
        published = load(broker, 1)
    else:
        # Slower, so that the fault lands in the middle of the traffic.
        loader = threading.Thread(target=load, args=(broker, 1))
        loader.start()
        time.sleep(1.0)
        if fault == "kill":
            kill_tree(consumer) if name.startswith("mosquitto_sub") else consumer.kill()
            consumer.wait()
            consumer = starter(pg, broker)
        else:
            pg.stop("immediate")
            pg.start()
        loader.join()
    last = [-1, time.time()]

    def settled():
        n = pg.sql("SELECT count(*) FROM plain")[0][0]
        if n != last[0]:
            last[:] = [n, time.time()]
        return n >= TOTAL or time.time() - last[1] > 5
    wait_until(settled, 300, name + " to settle")
    t1 = last[1]
    pg1 = pg.cpu_ticks()
    count, distinct, p50, p99 = pg.sql(
        "SELECT count(*), count(DISTINCT payload),"
        " percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM committed) * 1e6"
        " - substr(convert_from(payload, 'UTF8'), 1, 16)::bigint),"
        " percentile_cont(0.99) WITHIN GROUP (ORDER BY extract(epoch FROM committed) * 1e6"
        " - substr(convert_from(payload, 'UTF8'), 1, 16)::bigint) FROM plain")[0]
    if name.startswith("mosquitto_sub"):
        kill_tree(consumer)
    else:
        stop(consumer)
    stop(broker.proc)
    pg.stop()
    # Payloads carry the publish time to the microsecond: equal payloads are one frame.
    return {"name": name + ("" if fault is None else " (" + fault + ")"),
            "rows_s": count / (t1 - t0) if fault is None else float("nan"),
            "p50": (p50 or 0) / 1000, "p99": (p99 or 0) / 1000,
            "cpu_ingest": float("nan"), "cpu_pg": (pg1 - cpu0) / TICK * 10000.0 / TOTAL * 1000,
            "receipts_row": float("nan"), "mem_mib": float("nan"),
            "lost": TOTAL - distinct, "dup": count - distinct, "published": published}


def main():
    results = []
    try:
        # The broker alone (nothing subscribed): what the load generator gets through.
        broker = Broker()
        print("load generator, nothing subscribed: " + load(broker, 1))
        stop(broker.proc)
        for k in (1, 2, 4):
            results.append(run_ingest(k))
        results.append(run_plain("paho + psycopg2", start_python_subscriber))
        results.append(run_plain("mosquitto_sub | psql", start_mosquitto_sub))
        for fault in ("kill", "db-restart"):
            results.append(run_plain("paho + psycopg2", start_python_subscriber, fault))
            results.append(run_plain("mosquitto_sub | psql", start_mosquitto_sub, fault))
    finally:
        for p in procs:
            if p.poll() is None:
                kill_tree(p) if p.args[0] == "/bin/sh" else p.kill()
        for d in os.listdir(top):
            if d.startswith("pg-") and os.path.exists(os.path.join(top, d, "data", "postmaster.pid")):
                subprocess.run(["runuser", "-u", "postgres", "--", PG_BIN + "/pg_ctl", "-D",
                                os.path.join(top, d, "data"), "-m", "immediate", "-w", "stop"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(top, ignore_errors=True)
    def num(value, form):
        return "-" if value != value else form % value
    print("| consumer | rows/s | p50 ms | p99 ms | CPU ms per 10k rows (consumer / PostgreSQL)"
          " | receipts per row | peak memory MiB | lost | duplicated |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        print("| %s | %s | %.1f | %.1f | %s / %s | %s | %s | %d | %d |" % (
            r["name"].replace("|", "\\|"), num(r["rows_s"], "%.0f"), r["p50"], r["p99"],
            num(r["cpu_ingest"], "%.0f"), num(r["cpu_pg"], "%.0f"), num(r["receipts_row"], "%.3f"),
            num(r["mem_mib"], "%.1f"), r["lost"], r["dup"]))
    print()
    for r in results:
        if r["published"]:
            print("load generator, %s: %s" % (r["name"], r["published"]))

if __name__ == "__main__":
    main()
