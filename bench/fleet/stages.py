#!/usr/bin/env python3
"""Per-stage latency of the fleet scale run, from the bridges' stage traces.

    bench/fleet/stages.py TRACE_DIR

TRACE_DIR holds one "<device>.trace" per bridge (COOPKIT_BRIDGE_TRACE) and
"client.trace" (fleet_traffic scale --trace). Every message that arrived in the
measured window is followed from its sender's stamp to the receiving client's
callback; the table gives, per stage, the median, the 90th and 99th percentile and
the mean in milliseconds, and what share of the end-to-end mean the stage holds.
The stages side by side add up to the end-to-end figure (the per-stage percentiles
need not).
"""
import collections
import glob
import os
import sys


def percentile(values, share):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[int(share * (len(ordered) - 1))]


def read_bridge(path, out, inbound, receipts):
    device = os.path.basename(path)[: -len(".trace")]
    first_publish = {}
    ack = {}
    receipted = {}
    commits = {}
    in_rows = {}
    posted = {}
    written = {}
    with open(path) as lines:
        for line in lines:
            words = line.split()
            if len(words) < 3:
                continue  # a line cut by a process killed mid-write
            stage, now = words[0], int(words[1])
            try:
                if stage == "out.commit":
                    dst, inc, seq, row, taken, picked = words[2], words[3], int(words[4]), \
                        int(words[5]), int(words[6]), int(words[7])
                    commits[row] = (dst, inc, seq, taken, picked, now)
                elif stage == "out.publish":
                    row = int(words[5])
                    first_publish.setdefault(row, now)
                elif stage == "out.ack":
                    ack.setdefault(int(words[2]), now)
                elif stage == "out.receipted":
                    receipted.setdefault(int(words[2]), now)
                elif stage == "in.commit":
                    src, inc, seq, row, result, arrived = words[2], words[3], int(words[4]), \
                        int(words[5]), int(words[6]), int(words[7])
                    if result == 0:
                        inbound[(src, seq)] = {"arrived": arrived, "committed": now,
                                               "receiver": device, "row": row}
                        in_rows[row] = (src, seq)
                elif stage == "in.post":
                    posted.setdefault(int(words[2]), now)
                elif stage == "in.sent":
                    written.setdefault(int(words[2]), (int(words[3]), now))
                elif stage == "in.receipt":
                    receipts[(words[2], words[3])].append((now, int(words[4])))
            except (IndexError, ValueError):
                continue
    for row, (dst, inc, seq, taken, picked, committed) in commits.items():
        out[(device, seq)] = {"taken": taken, "picked": picked, "committed": committed,
                              "published": first_publish.get(row), "acked": ack.get(row),
                              "receipted": receipted.get(row), "inc": inc}
    for row, key in in_rows.items():
        entry = inbound[key]
        entry["posted"] = posted.get(row)
        if row in written:
            entry["written"], entry["removed"] = written[row]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = sys.argv[1]
    out, inbound = {}, {}
    receipts = collections.defaultdict(list)
    for path in sorted(glob.glob(os.path.join(folder, "*.trace"))):
        if os.path.basename(path) != "client.trace":
            read_bridge(path, out, inbound, receipts)
    for marks in receipts.values():
        marks.sort()

    def receipt_time(src, inc, seq):
        # The first receipt whose mark covers the number (marks only grow in a run).
        marks = receipts.get((src, inc), [])
        lo, hi = 0, len(marks)
        while lo < hi:
            mid = (lo + hi) // 2
            if marks[mid][1] >= seq:
                hi = mid
            else:
                lo = mid + 1
        return marks[lo][0] if lo < len(marks) else None

    stages = [
        ("client send -> bridge hook", "stamp", "taken"),
        ("hook -> committer picks batch", "taken", "picked"),
        ("sender commit (SQLite)", "picked", "committed"),
        ("commit -> publish", "committed", "published"),
        ("publish -> receiver arrival", "published", "arrived"),
        ("receiver commit (SQLite)", "arrived", "in_committed"),
        ("inbox -> posted to hub", "in_committed", "posted"),
        ("posted -> written by hub", "posted", "written"),
        ("written -> client callback", "written", "recv"),
    ]
    aside = [
        ("publish -> PUBACK", "published", "acked"),
        ("receiver commit -> receipt sent", "in_committed", "receipt_sent"),
        ("receipt sent -> sender removes", "receipt_sent", "receipted"),
        ("hub written -> inbox row removed", "written", "removed"),
    ]
    values = collections.defaultdict(list)
    joined = missing = 0
    with open(os.path.join(folder, "client.trace")) as lines:
        for line in lines:
            words = line.split()
            if len(words) != 5 or words[0] != "client.recv":
                continue
            recv, src, seq, stamp = int(words[1]), words[2], int(words[3]), int(words[4])
            sent, got = out.get((src, seq)), inbound.get((src, seq))
            if sent is None or got is None or got.get("written") is None or \
                    sent.get("published") is None:
                missing += 1
                continue
            joined += 1
            times = dict(sent)
            times.update({"stamp": stamp, "recv": recv, "arrived": got["arrived"],
                          "in_committed": got["committed"], "posted": got["posted"],
                          "written": got["written"], "removed": got["removed"],
                          "receipt_sent": receipt_time(src, sent["inc"], seq)})
            for name, start, end in stages + aside:
                if times.get(start) is not None and times.get(end) is not None:
                    values[name].append((times[end] - times[start]) / 1000.0)
            values["end to end"].append((recv - stamp) / 1000.0)
    total = sum(values["end to end"]) / max(1, len(values["end to end"]))
    print(f"messages followed: {joined} (not found in every trace: {missing})")
    print("| stage | p50 ms | p90 ms | p99 ms | mean ms | share of mean |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, _, _ in stages + [("end to end", None, None)] + aside:
        data = values.get(name, [])
        mean = sum(data) / max(1, len(data))
        share = f"{100 * mean / total:.0f} %" if total > 0 and (name, None, None) != \
            ("end to end", None, None) and name not in [a[0] for a in aside] else ""
        label = name if name not in [a[0] for a in aside] else f"({name})"
        print(f"| {label} | {percentile(data, 0.5):.1f} | {percentile(data, 0.9):.1f} | "
              f"{percentile(data, 0.99):.1f} | {mean:.1f} | {share} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
