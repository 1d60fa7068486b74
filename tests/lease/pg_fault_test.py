#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Fault test of the PostgreSQL lease store: several gateway nodes (gwpool
# shell) share one pool while clients allocate and release through them, and
# the test kills nodes (SIGKILL), pauses them beyond the ownership limit
# (SIGSTOP, then SIGCONT), restarts the database server and breaks the
# nodes' connections. An independent checker then reads every answer the
# clients got and the database, and fails the test when
#   - two owners held one address at the same time (by the answers: from an
#     "ok ADDRESS" to an alloc until the owner's release was sent);
#   - a lease reported durable ("ok" to an alloc) is missing from the
#     database at the end, or a released one is still there;
#   - an owner whose node died does not get its address back from another
#     node once that node's blocks are taken over;
#   - the fenced node did not say so (log line and stats);
#   - the database holds an address twice, or a lease outside its block.
# The nodes' leases have a lifetime (--lifetime, 4 s by default; 0 none):
# clients renew most of what they hold and leave some owners' leases to
# expire. A lease counts as held until its earliest possible end (the sending
# of its last renewal or allocation answered "ok", plus the lifetime), so the
# checker also fails the test when
#   - another owner got an address before its holder's lease could end;
#   - a lease ended (a renewal, release or find found nothing) or went from
#     the database before it could end;
#   - expired leases are still in the database a bounded time after the run,
#     killed nodes' blocks included (whoever took them over reclaims them).
#
# usage: pg_fault_test.py GWPOOL PG_SERVER_SH [--seconds S] [--nodes N] [--seed N]
import argparse
import os
import queue
import random
import signal
import subprocess
import sys
import threading
import time

TTL = 1.5  # ownership limit of the nodes, seconds
# A client waits this long for an answer. It never sends a request for an
# owner to another node while an earlier one may still be carried out (a
# paused node carries out what it read once it runs again): only a node's
# death, or a definite answer, ends a request.
ANSWER_WAIT = 30.0
LIFETIME = 4  # the leases' lifetime in seconds (--lifetime)


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


class Server:
    """The test's own PostgreSQL server, through pg-server.sh."""

    def __init__(self, script):
        self.script = script
        r = subprocess.run(["sh", script, "start", str(os.getpid())],
                           capture_output=True, text=True, timeout=90)
        if r.returncode != 0:
            fail("the PostgreSQL server could not be started:\n" + r.stderr)
        self.dir = r.stdout.strip()
        self.uri = subprocess.run(["sh", script, "uri", self.dir], capture_output=True,
                                  text=True, check=True).stdout.strip()
        self.sock = self.dir + "/sock"

    def sql(self, query):
        r = subprocess.run(["psql", "-X", "-At", "-F", "\t", "-h", self.sock, "-U", "gw", "-d", "gw",
                            "-c", query], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return [l.split("\t") for l in r.stdout.splitlines() if l]

    def restart(self):
        r = subprocess.run(["sh", self.script, "restart", self.dir], capture_output=True,
                           text=True, timeout=90)
        if r.returncode != 0:
            fail("the server did not come back:\n" + r.stderr)

    def stop(self):
        subprocess.run(["sh", self.script, "stop", self.dir], timeout=60)


class Node:
    """One gwpool shell on the PostgreSQL store: requests go in as lines, answers come back in order."""

    def __init__(self, prog, uri, name, logdir, prefix, block):
        self.name = name
        self.err = open(os.path.join(logdir, name + ".log"), "w")
        self.proc = subprocess.Popen(
            [prog, "shell", "--store", uri, "--node", name, "--pool", "fault", "--block",
             str(block), "--ttl", str(TTL), "--low-water", "8"] +
            (["--lifetime", str(LIFETIME)] if LIFETIME else []) + [prefix],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.pending = []  # queues waiting for the answers, in order
        self.alive = True
        self.stopped = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                q = self.pending.pop(0) if self.pending else None
            if q is not None:
                q.put((time.monotonic(), line.rstrip("\n")))
        with self.lock:
            self.alive = False
            for q in self.pending:
                q.put((time.monotonic(), None))
            self.pending.clear()

    def ask(self, line):
        """Send one request; returns a queue that gets (time, answer or None)."""
        q = queue.Queue()
        with self.lock:
            if not self.alive:
                q.put((time.monotonic(), None))
                return q
            try:
                self.proc.stdin.write(line + "\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                q.put((time.monotonic(), None))
                return q
            self.pending.append(q)
        return q

    def request(self, line, wait=ANSWER_WAIT):
        q = self.ask(line)
        try:
            return q.get(timeout=wait)
        except queue.Empty:
            return (time.monotonic(), None)

    def kill(self, sig):
        self.proc.send_signal(sig)


class Cluster:
    def __init__(self, args, server, logdir):
        self.args = args
        self.server = server
        self.logdir = logdir
        self.nodes = {}
        self.lock = threading.Lock()
        self.runs = 0

    def start(self, name):
        n = Node(self.args.prog, self.server.uri, name, self.logdir, self.args.prefix,
                 self.args.block)
        with self.lock:
            self.nodes[name] = n
        return n

    def random_address(self, rng):
        net, length = self.args.prefix.split("/")
        base = int.from_bytes(bytes(int(x) for x in net.split(".")), "big")
        a = base + rng.randrange(1 << (32 - int(length)))
        return ".".join(str((a >> s) & 255) for s in (24, 16, 8, 0))

    def live(self):
        with self.lock:
            return [n for n in self.nodes.values() if n.alive and not n.stopped]


class Client(threading.Thread):
    """Owns a set of owners; one request per owner at a time, to any node."""

    def __init__(self, cid, cluster, owners, events, stop, rng):
        super().__init__(daemon=True)
        self.cid = cid
        self.cluster = cluster
        self.owners = owners
        self.events = events
        self.stop = stop
        self.rng = rng
        self.held = {}  # owner -> address, as the last definite answer says
        # owner -> the earliest moment its lease can end: the sending of its
        # last request answered "ok" (alloc, renew) plus the lifetime
        self.ends = {}
        # Owners whose leases are left to expire: never renewed nor released.
        self.abandoned = set(owners[:len(owners) // 6]) if LIFETIME else set()
        self.unknown = set()  # owners whose last request got no definite answer
        self.errors = []

    def send(self, owner, line):
        """Until a definite answer: a node that died is left for another.
        The event keeps the sending of the first try too: a node that died
        or lost its connection may have carried that one out already."""
        first = None
        while not self.stop.is_set() or owner in self.unknown:
            nodes = self.cluster.live()
            if not nodes:
                time.sleep(0.05)
                continue
            node = self.rng.choice(nodes)
            sent = time.monotonic()
            if first is None:
                first = sent
            got, ans = node.request(line)
            if ans is None or ans.startswith("refused -1 store unavailable"):
                self.unknown.add(owner)
                if self.stop.is_set() and time.monotonic() > self.stop.deadline:
                    return None
                continue
            self.events.append((sent, got, node.name, line, ans, first))
            self.last_sent = sent
            self.last_got = got
            return ans
        return None

    def may_have_ended(self, owner, at):
        return LIFETIME and owner in self.ends and at >= self.ends[owner]

    def ended(self, owner, what, ans):
        """A lease found gone: right only once it could have ended."""
        if not self.may_have_ended(owner, self.last_got):
            self.errors.append("%s %s: answer %r %.3f s before its lease could end" %
                               (what, owner, ans,
                                self.ends.get(owner, float("inf")) - self.last_got))
        self.held.pop(owner, None)
        self.ends.pop(owner, None)

    def renew(self, owner):
        addr = self.held[owner]
        ans = self.send(owner, "renew " + owner)
        if ans is None:
            return
        self.unknown.discard(owner)
        if ans == "ok " + addr:
            self.ends[owner] = self.last_sent + LIFETIME
        elif ans.startswith("refused -1 Owner holds no address"):
            self.ended(owner, "renew", ans)
        else:
            self.errors.append("renew %s: held %s, answer %r" % (owner, addr, ans))

    def run(self):
        while not self.stop.is_set():
            owner = self.rng.choice(self.owners)
            if owner in self.abandoned and owner in self.held:
                # Left to expire; asked again only well after its end.
                if time.monotonic() < self.ends[owner] + 2 * LIFETIME:
                    time.sleep(0.002)
                    continue
            elif owner in self.held and LIFETIME and self.rng.random() < 0.5:
                self.renew(owner)
                continue
            if owner in self.held and owner not in self.abandoned and self.rng.random() < 0.6:
                addr = self.held[owner]
                ans = self.send(owner, "release " + owner)
                if ans is None:
                    continue
                retried = owner in self.unknown
                self.unknown.discard(owner)
                if ans.startswith("refused -1 Owner") and not retried:
                    self.ended(owner, "release", ans)
                    continue
                if ans != "ok " + addr and not (retried and ans.startswith("refused -1 Owner")):
                    self.errors.append("release %s: held %s, answer %r" % (owner, addr, ans))
                del self.held[owner]
                self.ends.pop(owner, None)
            else:
                line = "alloc " + owner
                if owner not in self.held and self.rng.random() < 0.15:
                    # A named request, most often in another node's block:
                    # a single lease that the block's owner learns of only
                    # through the database.
                    line += " " + self.cluster.random_address(self.rng)
                ans = self.send(owner, line)
                if ans is None:
                    continue
                self.unknown.discard(owner)
                if ans.startswith("ok "):
                    addr = ans[3:]
                    if (owner in self.held and self.held[owner] != addr and
                            not self.may_have_ended(owner, self.last_got)):
                        self.errors.append("alloc %s again: held %s, answer %r" %
                                           (owner, self.held[owner], ans))
                    self.held[owner] = addr
                    self.ends[owner] = self.last_sent + LIFETIME
                elif not ans.startswith("refused -211") and not (
                        ans.startswith("refused -204") and len(line.split()) == 3):
                    self.errors.append("alloc %s: answer %r" % (owner, ans))
            time.sleep(self.rng.random() * 0.004)


def check_no_double_holding(events):
    """An address is held from the ok to an alloc until the release is sent
    (its first try: a node that died may have carried that one out), or,
    with a lifetime, until its lease can end at the earliest (the sending of
    the last alloc or renew answered ok, plus the lifetime).

    An alloc answered ok after that earliest end may have been carried out
    once the lease had ended and its address had been reclaimed, handed to
    another owner and given back: the pool may then hand the same address
    to the same owner again, as a new lease. So the old span ends at its
    earliest end and a new one starts with the answer. Only the time in
    between, when the store may already have ended the lease, is left
    unchecked; a renewal answered ok keeps the span going (a lease that
    ended is never renewed, so its owner held it throughout)."""
    spans = {}  # addr -> list of (start, end, owner)
    open_ = {}  # owner -> [addr, start, earliest end]
    life = LIFETIME if LIFETIME else float("inf")

    def close(owner, at):
        addr, start, end = open_.pop(owner)
        spans.setdefault(addr, []).append((start, min(at, end), owner))

    for sent, got, node, line, ans, first in sorted(events, key=lambda e: e[1]):
        cmd, owner = line.split()[:2]
        if cmd == "alloc" and ans.startswith("ok "):
            if owner in open_ and (open_[owner][0] != ans[3:] or got > open_[owner][2]):
                close(owner, float("inf"))
            if owner not in open_:
                open_[owner] = [ans[3:], got, sent + life]
            else:
                open_[owner][2] = max(open_[owner][2], sent + life)
        elif cmd == "renew" and owner in open_:
            if ans.startswith("ok "):
                open_[owner][2] = max(open_[owner][2], sent + life)
            else:
                close(owner, float("inf"))
        elif cmd == "release":
            if owner in open_:
                close(owner, first)
    for owner in list(open_):
        close(owner, float("inf"))
    bad = []
    for addr, s in spans.items():
        s.sort()
        for (a0, a1, o1), (b0, b1, o2) in zip(s, s[1:]):
            if b0 < a1 and o1 != o2:
                bad.append("%s held by %s and %s at once (%.3f..%.3f, %.3f..)" %
                           (addr, o1, o2, a0, a1, b0))
    return bad


def print_history(what, events, pick):
    """Every answer pick chooses, in the order of the answers."""
    print("  history of %s:" % what, flush=True)
    for sent, got, node, line, ans, first in sorted(list(events), key=lambda e: e[1]):
        if pick(line, ans):
            print("    first %.3f sent %.3f got %.3f %-6s %-28s %s" %
                  (first, sent, got, node, line, ans), flush=True)


def explain_doubles(doubles, events, server):
    """What a double holding needs to be told apart: every answered request
    of both owners and every answer naming the address, in the order of the
    answers, and what the database holds for them now."""
    for d in doubles[:3]:
        words = d.split()
        addr, o1, o2 = words[0], words[3], words[5]
        print_history("%s (%s, %s)" % (addr, o1, o2), events,
                      lambda line, ans: line.split()[1] in (o1, o2) or ans == "ok " + addr)
        try:
            for r in server.sql("SELECT owner, addr, ends, clock_timestamp() FROM gwlease_leases "
                                "WHERE pool = 'fault' AND (addr::text LIKE '%s%%' OR owner IN "
                                "('%s', '%s'))" % (addr, o1, o2)):
                print("    database: %s" % "  ".join(r))
        except RuntimeError as e:
            print("    database: %s" % e)


def stats_of(node):
    _, ans = node.request("stats")
    if not ans or not ans.startswith("stats "):
        return None
    return dict(kv.split("=", 1) for kv in ans.split()[1:])


def main():
    global LIFETIME
    ap = argparse.ArgumentParser()
    ap.add_argument("prog")
    ap.add_argument("pgserver")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--nodes", type=int, default=4)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--owners", type=int, default=60)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--prefix", default="10.20.0.0/22")
    ap.add_argument("--block", type=int, default=27)
    ap.add_argument("--lifetime", type=int, default=LIFETIME)
    args = ap.parse_args()
    LIFETIME = args.lifetime
    rng = random.Random(args.seed)
    print("seed %d, %d nodes, %.0f s" % (args.seed, args.nodes, args.seconds), flush=True)

    server = Server(args.pgserver)
    logdir = server.dir + "-logs"
    os.makedirs(logdir, exist_ok=True)
    cluster = Cluster(args, server, logdir)
    try:
        run(args, rng, server, cluster, logdir)
    finally:
        for n in list(cluster.nodes.values()):
            if n.proc.poll() is None:
                n.kill(signal.SIGCONT)
                n.kill(signal.SIGKILL)
                n.proc.wait()
        server.stop()
        subprocess.run(["rm", "-rf", logdir])


def run(args, rng, server, cluster, logdir):
    names = ["n%d" % i for i in range(args.nodes)]
    for name in names:
        cluster.start(name)
    time.sleep(0.5)
    dead = [n.name for n in cluster.nodes.values() if not n.alive]
    if dead:
        fail("nodes did not start: %s (%s)" % (dead, open(os.path.join(logdir, dead[0] + ".log")).read()))

    events = []
    stop = threading.Event()
    stop.deadline = float("inf")
    clients = []
    for c in range(args.clients):
        owners = ["c%d-o%d" % (c, i) for i in range(args.owners)]
        clients.append(Client(c, cluster, owners, events, stop, random.Random(rng.random())))
    for c in clients:
        c.start()

    problems = []
    takeover_times = []
    end = time.monotonic() + args.seconds
    step = 0
    faults = ["kill", "pause", "db-restart", "break", "kill", "pause"]
    generation = 0
    while time.monotonic() < end:
        time.sleep(min(2.0, max(0, end - time.monotonic())))
        if time.monotonic() >= end:
            break
        fault = faults[step % len(faults)]
        step += 1
        live = cluster.live()
        if len(live) < 2:
            continue
        victim = rng.choice(live)
        print("%6.2f %s %s" % (args.seconds - (end - time.monotonic()), fault,
                               victim.name if fault in ("kill", "pause") else ""), flush=True)
        if fault == "kill":
            before = {r[0] for r in server.sql(
                "SELECT idx FROM gwlease_blocks WHERE pool = 'fault' AND owner = '%s'" % victim.name)}
            held = {}
            for c in clients:
                held.update(c.held)
            victim.kill(signal.SIGKILL)
            victim.proc.wait()
            t0 = time.monotonic()
            # Every block of the dead node gets a live owner again.
            while before and time.monotonic() - t0 < 4 * TTL + 5:
                rows = server.sql("SELECT count(*) FROM gwlease_blocks b JOIN gwlease_nodes n ON "
                                  "n.pool = b.pool AND n.node = b.owner WHERE b.pool = 'fault' AND "
                                  "b.idx IN (%s) AND b.owner <> '%s' AND n.generation = b.generation "
                                  "AND n.expires > clock_timestamp()" %
                                  (",".join(before), victim.name))
                if int(rows[0][0]) == len(before):
                    takeover_times.append(time.monotonic() - t0)
                    break
                time.sleep(0.02)
            else:
                if before:
                    problems.append("blocks %s of killed %s not taken over" %
                                    (sorted(before), victim.name))
            # The owners that held addresses keep them, asked on any node.
            probe = cluster.live()[0]
            ends = {}
            for c in clients:
                ends.update(c.ends)
            for owner, addr in list(held.items())[:40]:
                asked = time.monotonic()
                got, ans = probe.request("find " + addr)
                # The node looks at some moment between the asking and the
                # answer: once the answer comes at or after the lease's
                # earliest end, the lease may have ended before it looked.
                if LIFETIME and got >= ends.get(owner, 0):
                    if asked < ends.get(owner, 0) and ans is not None and ans.startswith("none"):
                        print("  find %s of %s: none, asked %.3f s before its lease could end, "
                              "answered %.3f s after" % (addr, owner, ends[owner] - asked,
                                                         got - ends[owner]), flush=True)
                    continue
                if ans is not None and ans.startswith("none"):
                    # released meanwhile by its client? only then is it gone
                    if any(c.held.get(owner) == addr for c in clients):
                        problems.append("%s of %s lost after %s died (asked %.3f, answered "
                                        "%.3f, its lease could end at %.3f)" %
                                        (addr, owner, victim.name, asked, got,
                                         ends.get(owner, float("inf"))))
                        print_history("%s, lost after %s died" % (owner, victim.name), events,
                                      lambda line, ans, o=owner: line.split()[1] == o)
            generation += 1
            # The node comes back under a new name at once, and the old
            # name becomes usable once its limit has run out.
            cluster.start("%s-r%d" % (victim.name, generation))
        elif fault == "pause":
            victim.kill(signal.SIGSTOP)
            victim.stopped = True
            time.sleep(TTL * 2)
            victim.kill(signal.SIGCONT)
            victim.stopped = False
            st = stats_of(victim)
            if st is None or int(st.get("fenced", "0")) < 1:
                problems.append("%s paused beyond its limit: stats %r show no fencing" %
                                (victim.name, st))
        elif fault == "db-restart":
            server.restart()
        elif fault == "break":
            server.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'gw' "
                       "AND pid <> pg_backend_pid()")

    stop.deadline = time.monotonic() + 20
    stop.set()
    for c in clients:
        c.join(30)
    for n in cluster.live():
        n.request("stats", wait=10)

    # The independent check.
    for c in clients:
        problems.extend(c.errors)
    doubles = check_no_double_holding(events)
    problems.extend(doubles)
    if doubles:
        explain_doubles(doubles, events, server)
    leases = {r[0]: r[1] for r in server.sql("SELECT owner, addr FROM gwlease_leases WHERE pool = 'fault'")}
    addrs = server.sql("SELECT addr, count(*) FROM gwlease_leases WHERE pool = 'fault' GROUP BY addr "
                       "HAVING count(*) > 1")
    if addrs:
        problems.append("addresses held twice in the database: %r" % addrs)
    checked = time.monotonic()
    for c in clients:
        for owner in c.owners:
            if owner in c.unknown:
                continue
            want = c.held.get(owner)
            have = leases.get(owner)
            if want != have and not (have is None and c.may_have_ended(owner, checked)):
                problems.append("owner %s: answers say %r, database says %r" % (owner, want, have))
    if LIFETIME:
        # What ended goes: every node's tick reclaims its blocks' expired
        # leases, those of killed nodes once their blocks were taken over.
        bound = LIFETIME + 4 * TTL + 10
        t0 = time.monotonic()
        while True:
            left = server.sql("SELECT count(*) FROM gwlease_leases WHERE pool = 'fault' AND "
                              "ends <= now() - interval '2 seconds'")[0][0]
            if left == "0":
                break
            if time.monotonic() - t0 > bound:
                problems.append("%s expired leases not reclaimed %.0f s after the run" %
                                (left, bound))
                break
            time.sleep(0.2)
        reclaimed = server.sql("SELECT count(*) FROM gwlease_leases WHERE pool = 'fault'")[0][0]
        print("leases left after the reclaim %s" % reclaimed, flush=True)
    for name, n in cluster.nodes.items():
        log = open(os.path.join(logdir, name + ".log")).read()
        if "fenced" in log and "ownership of" not in log:
            problems.append("%s: fencing without its log line" % name)
    fenced_logs = [name for name in cluster.nodes
                   if "fenced" in open(os.path.join(logdir, name + ".log")).read()]
    if "pause" in faults[:step] and not fenced_logs:
        problems.append("no node logged its fencing after a pause")

    allocs = sum(1 for e in events if e[3].startswith("alloc") and e[4].startswith("ok"))
    print("answers %d (ok allocs %d), leases at the end %d, takeover times %s" %
          (len(events), allocs, len(leases), ["%.2f s" % t for t in takeover_times]), flush=True)
    if allocs < 100:
        problems.append("only %d allocations succeeded: the run tested little" % allocs)
    if problems:
        for p in problems[:30]:
            print("  " + p)
        for name in cluster.nodes:
            print("--- log of %s" % name)
            print(open(os.path.join(logdir, name + ".log")).read()[-2000:])
        fail("%d problems" % len(problems))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
