#!/usr/bin/env python3
"""The viewer's page as a browser shows it once a condition holds.

    page_dump.py CHROMIUM WIDTH URL CONDITION TIMEOUT_S [CHROMIUM_ARG...]

Starts headless chromium with its DevTools protocol on a pipe (file descriptors 3 and
4, messages ended by a NUL byte), opens URL in a window WIDTH pixels wide and waits
until the JavaScript expression CONDITION is true in the page, then prints the page's
HTML. The page's event stream never ends, so waiting for the network to go idle would
wait for ever, and a dump taken at the load event races the first event: the page is
asked instead, as often as it changes, whether it shows what the caller waits for.
Exits 1 (and prints the page as it was) when TIMEOUT_S pass first, 2 when the browser
cannot be driven.
"""
import ctypes
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, argv):
        to_child_r, self.to_child_w = os.pipe()
        self.from_child_r, from_child_w = os.pipe()

        def map_fds():
            # Moved out of the way first: either end may already be 3 or 4.
            read_end = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
            write_end = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
            # The browser dies with this process, whatever ends it.
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

        # The browser's own temporary files go into a folder of this run, removed at the
        # end even when the browser could not remove them (killed).
        self.tmp = tempfile.mkdtemp(prefix="page-dump.")
        env = dict(os.environ, TMPDIR=self.tmp)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=map_fds,
                                     close_fds=False, env=env)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, deadline=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_child_w, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self.read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def read(self, deadline):
        while b"\0" not in self.buf:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise TimeoutError()
            ready, _, _ = select.select([self.from_child_r], [], [], left)
            if not ready:
                raise TimeoutError()
            chunk = os.read(self.from_child_r, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its protocol pipe")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\0", 1)
        return json.loads(line)

    def close(self):
        # Asked to close first, so that it removes what it made; killed if it does not.
        try:
            self.call("Browser.close", deadline=time.monotonic() + 5)
        except Exception:  # noqa: BLE001 - a browser that cannot answer is killed below
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    chromium, width, url, condition, timeout_s = sys.argv[1:6]
    extra = sys.argv[6:]
    deadline = time.monotonic() + float(timeout_s)
    session = None
    browser = Browser([chromium, "--headless", "--remote-debugging-pipe",
                       "--window-size=%s,900" % width] + extra + ["about:blank"])
    try:
        targets = browser.call("Target.getTargets", deadline=deadline)["targetInfos"]
        page = [t for t in targets if t["type"] == "page"][0]["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": page, "flatten": True},
                               deadline=deadline)["sessionId"]
        browser.call("Page.navigate", {"url": url}, session, deadline)
        # Checked in the page at each change of its DOM (and every 100 ms besides, for a
        # condition on time), so the answer comes as soon as the page shows it.
        wait = """new Promise(resolve => {
            const check = () => { try { return !!(%s); } catch (e) { return false; } };
            const done = () => resolve(document.documentElement.outerHTML);
            if (document.documentElement && check()) return done();
            const watch = new MutationObserver(() => { if (check()) { watch.disconnect(); done(); } });
            watch.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
            setInterval(() => { if (check()) { watch.disconnect(); done(); } }, 100);
        })""" % condition
        # The navigation may still be replacing the document: asked again until the page
        # that answers is the one at URL.
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            try:
                result = browser.call("Runtime.evaluate",
                                      {"expression": wait, "awaitPromise": True, "returnByValue": True,
                                       "timeout": int(left * 1000)}, session, deadline)
            except RuntimeError as error:  # the context went away with a navigation
                if "context" not in str(error).lower():
                    raise
                time.sleep(0.05)
                continue
            if result.get("exceptionDetails"):
                time.sleep(0.05)
                continue
            sys.stdout.write(result["result"]["value"])
            return 0
    except TimeoutError:
        try:
            now = browser.call("Runtime.evaluate",
                               {"expression": "document.documentElement.outerHTML", "returnByValue": True},
                               session, time.monotonic() + 5)
            sys.stdout.write(now["result"]["value"])
        except Exception:  # noqa: BLE001 - what the page was is only a help
            pass
        print("page_dump: %s was not true within %s s" % (condition, timeout_s), file=sys.stderr)
        return 1
    except (RuntimeError, IndexError, KeyError, OSError) as error:
        print("page_dump: %s" % error, file=sys.stderr)
        return 2
    finally:
        browser.close()


if __name__ == "__main__":
    sys.exit(main())
