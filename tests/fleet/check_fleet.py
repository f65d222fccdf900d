#!/usr/bin/python3
"""A fleet of servers proven together: N nodes, each a machine of its own
with the same host name and the same device name, on one broker, then on
two brokers joined by a bridge. What a house or a school with a server in
every room meets: one id each, a press that reaches one room only, the
broker restarting under all of them, Home Assistant starting again, a node
killed, a node's network gone for a while.

Usage: check_fleet.py SERVE SEND [NODES]"""

import argparse
import collections
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet as F  # noqa: E402

# The longest pause between a node's tries (its manual page: up to 30 s,
# and up to a quarter more at random), and two seconds to connect and say so.
LONGEST_RETRY = 30 * 1.25 + 2
# A node's configs come a short random while (under 2 s) after it connects,
# which is at most 1.25 s after its broker is back: the bound allows for a
# loaded machine.
BACK_BOUND = 15


def say(text):
    print(f"fleet: {text}", flush=True)


# What a watcher is sent when it subscribes, the broker's retained
# messages, comes after the subscription: it is news only where the broker
# itself is new (after a restart, which keeps nothing). live leaves it out.

def statuses(messages, node, since=0.0, live=True):
    return [payload for at, topic, payload, kept in messages
            if topic == f"mibbet/{node.id}/status" and at >= since and payload and not (live and kept)]


def configs_seen(messages, fleet, nodes, since, live=True):
    """The nodes whose every config came since then."""
    seen = collections.defaultdict(set)
    for at, topic, payload, kept in messages:
        if at >= since and payload and topic.endswith("/config") and not (live and kept):
            seen[topic.split("/")[2]].add(topic)
    return [n for n in nodes if fleet.config_topics(n) <= seen[n.id]]


def lacking(fleet, nodes, since, live=True):
    """Says which nodes have not yet come online with every config."""
    def explain(messages):
        have = {n.index for n in configs_seen(messages, fleet, nodes, since, live)}
        without = [n.index for n in nodes if n.index not in have or "online" not in statuses(messages, n, since, live)]
        return f"not yet: nodes {without}"
    return explain


def busiest_100ms(messages, since, kind="/config"):
    """The most config messages that came in any 100 ms, and all of them."""
    times = sorted(at for at, topic, payload, kept in messages
                   if at >= since and payload and not kept and topic.endswith(kind))
    most, start = 0, 0
    for end, t in enumerate(times):
        while t - times[start] >= 0.1:
            start += 1
        most = max(most, end - start + 1)
    return most, len(times)


def check_spread(messages, since, nodes, what):
    most, total = busiest_100ms(messages, since)
    per_node = total / max(len(nodes), 1)
    say(f"{what}: {total} configs, at most {most} in any 100 ms "
        f"({most / per_node:.1f} nodes' worth of {len(nodes)})")
    if most > total / 2:
        raise F.Failed(f"{what}: {most} of {total} configs came within 100 ms: a burst, not spread")


def check_all_online_and_retained(fleet, broker, nodes, what):
    kept = F.retained(broker, ["mibbet/+/status", f"{F.PREFIX}/#"])
    for node in nodes:
        if kept.get(f"mibbet/{node.id}/status") != "online":
            raise F.Failed(f"{what}: node {node.index} ({node.id}) is not online at {broker.name}")
        missing = fleet.config_topics(node) - set(kept)
        if missing:
            raise F.Failed(f"{what}: node {node.index} lacks {len(missing)} retained configs, such as {min(missing)}")
    ids = {topic.split("/")[2] for topic in kept if topic.endswith("/config")}
    ghosts = ids - {n.id for n in fleet.nodes}
    if ghosts:
        raise F.Failed(f"{what}: configs of ids no node has: {sorted(ghosts)}")
    extra = {t for t in kept if t.endswith("/config")} - set().union(*(fleet.config_topics(n) for n in fleet.nodes))
    if extra:
        raise F.Failed(f"{what}: configs no node announces: {sorted(extra)[:3]}")
    return kept


def press_one(fleet, watch, node, others, command):
    """A press on one node's button: its line only, whole; its result on its
    topic only."""
    code = fleet.names[command]
    before = {n.index: len(fleet.lines.bytes_of(n.index)) for n in fleet.nodes}
    since = time.monotonic()
    watch.publish(f"mibbet/{node.id}/command", command)
    want = fleet.transmission(code)
    F.wait_until(f"{command} on node {node.index}'s line", 10,
                 lambda: len(fleet.lines.bytes_of(node.index)) - before[node.index] >= len(want), every=0.02)
    watch.wait(f"node {node.index}'s result", 10,
               lambda ms: any(at >= since and t.endswith("/result") for at, t, _, _ in ms))
    heard = fleet.lines.bytes_of(node.index)[before[node.index]:]
    if heard != want:
        raise F.Failed(f"node {node.index} heard {len(heard)} bytes, not {command} whole")
    # A moment for anything stray to show, on any line or topic.
    time.sleep(0.3)
    results = [(t, p) for at, t, p, _ in watch.snapshot() if at >= since and t.endswith("/result")]
    if [t for t, _ in results] != [f"mibbet/{node.id}/result"]:
        raise F.Failed(f"a press on node {node.index}: results on {[t for t, _ in results]}")
    answer = json.loads(results[0][1])
    if not answer.get("ok") or answer.get("command") != command:
        raise F.Failed(f"node {node.index}'s result: {results[0][1]}")
    for other in others:
        if len(fleet.lines.bytes_of(other.index)) != before[other.index]:
            raise F.Failed(f"a press on node {node.index} sent on node {other.index}'s line too")


def press_each(fleet, watch, nodes):
    """A press on every node at once, each its own command: each line
    hears its own only, whole, and each result is on its own topic."""
    commands = sorted(fleet.names)
    before = {n.index: len(fleet.lines.bytes_of(n.index)) for n in fleet.nodes}
    since = time.monotonic()
    for node in nodes:
        watch.publish(f"mibbet/{node.id}/command", commands[node.index % len(commands)])
    for node in nodes:
        want = fleet.transmission(fleet.names[commands[node.index % len(commands)]])
        F.wait_until(f"node {node.index}'s press", 20,
                     lambda n=node, w=want: len(fleet.lines.bytes_of(n.index)) - before[n.index] >= len(w),
                     every=0.02)
        heard = fleet.lines.bytes_of(node.index)[before[node.index]:]
        if heard != want:
            raise F.Failed(f"node {node.index} heard {len(heard)} bytes, not its own command whole")
    watch.wait("every node's result", 20, lambda ms: len(
        {t for at, t, _, _ in ms if at >= since and t.endswith("/result")}) >= len(nodes))
    results = watch.snapshot()
    for node in nodes:
        mine = [p for at, t, p, _ in results if at >= since and t == f"mibbet/{node.id}/result"]
        if len(mine) != 1 or json.loads(mine[0]).get("command") != commands[node.index % len(commands)]:
            raise F.Failed(f"node {node.index}'s results: {mine}")


def one_broker(fleet, count):
    a = fleet.broker("a", "10.77.0.1")
    a.start()
    watch = F.Watch(a, "home-assistant", ["mibbet/+/status", "mibbet/+/result", f"{F.PREFIX}/#"])
    started = time.monotonic()
    nodes = fleet.add_nodes(count, lambda _i: a)
    say(f"{count} nodes running {time.monotonic() - started:.1f} s after the first began")
    watch.wait("every node online with its configs", 30,
               lambda ms: len(configs_seen(ms, fleet, nodes, started)) == len(nodes)
               and all("online" in statuses(ms, n, started) for n in nodes), lacking(fleet, nodes, started))
    say(f"{count} nodes online with their configs {time.monotonic() - started:.1f} s after they started")

    # 1. One id each, though every node has the same host name and port name.
    ids = [n.id for n in nodes]
    if len(set(ids)) != len(ids):
        raise F.Failed(f"ids shared: {sorted(i for i in ids if ids.count(i) > 1)}")
    stem = f"mibbet_{F.HOST_NAME}_{F.DEVICE_NAME.lower()}_"
    if not all(i.startswith(stem) and len(i) == len(stem) + 8 for i in ids):
        raise F.Failed(f"ids not of host, device and machine tag: {ids[:3]}")
    kept = check_all_online_and_retained(fleet, a, nodes, "at the start")
    unique_ids = [json.loads(p)["unique_id"] for t, p in kept.items() if t.endswith("/config")]
    if len(set(unique_ids)) != len(unique_ids) or len(unique_ids) != sum(len(fleet.config_topics(n)) for n in nodes):
        raise F.Failed("entities' unique ids are shared")
    # Stable across a restart: the same machine, the same id.
    node = nodes[-1]
    node.stop()
    node.start()
    if node.started() != ids[-1]:
        raise F.Failed(f"node {node.index}'s id changed across a restart: {ids[-1]} then {node.id}")
    for machine_id in (n.machine_id for n in nodes):
        whole = open(machine_id, encoding="utf-8").read().strip()
        if any(whole[:8] in n.id for n in nodes) or any(whole in n.printed() for n in nodes):
            raise F.Failed("a machine id shows in an id or a log")
    say(f"ids: {len(set(ids))} unique, e.g. {ids[0]}; entities' unique ids: {len(set(unique_ids))} unique")
    watch.wait("the restarted node online", 10,
               lambda ms: statuses(ms, node)[-1:] == ["online"])

    # 2. A press reaches one room only.
    press_one(fleet, watch, nodes[0], nodes[1:], "dance")
    press_each(fleet, watch, nodes)
    say("a press on one node went out on its line only, whole, its result on its topic only; "
        f"{len(nodes)} presses at once, each on its own line")

    # 3. The broker stopped and started again under all of them.
    watch.close()
    a.stop()
    back = a.start()
    watch = F.Watch(a, "home-assistant", ["mibbet/+/status", "mibbet/+/result", f"{F.PREFIX}/#"])
    done = watch.wait("every node back with its configs", BACK_BOUND,
                      lambda ms: len(configs_seen(ms, fleet, nodes, back, live=False)) == len(nodes)
                      and all(statuses(ms, n, back, live=False) for n in nodes) and time.monotonic(),
                      lacking(fleet, nodes, back, live=False))
    say(f"broker restarted: every node online with every config {done - back:.1f} s after it was back "
        f"(bound {BACK_BOUND} s)")
    check_spread(watch.snapshot(), back, nodes, "re-announcements after the restart")
    time.sleep(2)  # a node that flaps shows within its first seconds
    for n in nodes:
        if statuses(watch.snapshot(), n, back, live=False) != ["online"]:
            raise F.Failed(f"node {n.index} flapped after the restart: {statuses(watch.snapshot(), n, back, False)}")
    check_all_online_and_retained(fleet, a, nodes, "after the broker's restart")
    press_each(fleet, watch, nodes)

    # 4. Home Assistant's birth: every config and every last result again.
    birth = time.monotonic()
    watch.publish(f"{F.PREFIX}/status", "online")
    done = watch.wait("configs and last results from every node", BACK_BOUND, lambda ms: (
        len(configs_seen(ms, fleet, nodes, birth)) == len(nodes)
        and len({t for at, t, _, _ in ms if at >= birth and t.endswith("/result")}) == len(nodes)
        and time.monotonic()))
    say(f"Home Assistant's birth: configs and last results from all {len(nodes)} in {done - birth:.1f} s")
    check_spread(watch.snapshot(), birth, nodes, "re-announcements after the birth")

    # 5. One node killed: its last will, nobody else's.
    victim, others = nodes[len(nodes) // 2], [n for n in nodes if n is not nodes[len(nodes) // 2]]
    since = time.monotonic()
    victim.stop(signal.SIGKILL)
    watch.wait(f"node {victim.index}'s last will", 10, lambda ms: statuses(ms, victim, since) == ["offline"])
    say(f"node {victim.index} killed: offline by its last will after {time.monotonic() - since:.2f} s")
    victim.start()
    victim.started()
    watch.wait(f"node {victim.index} back", 15, lambda ms: statuses(ms, victim, since)[-1:] == ["online"])
    time.sleep(2.5)  # its configs come within 2 s
    for n in others:
        if statuses(watch.snapshot(), n, since):
            raise F.Failed(f"node {victim.index}'s death moved node {n.index}: {statuses(watch.snapshot(), n, since)}")
    check_all_online_and_retained(fleet, a, nodes, f"after node {victim.index} came back")

    # 6. A node's link down for a while, and up again.
    lost = nodes[1]
    since = time.monotonic()
    lost.link(False)
    watch.wait(f"node {lost.index}'s last will once its link is down", 100,
               lambda ms: statuses(ms, lost, since) == ["offline"])
    down_for = time.monotonic() - since
    up = time.monotonic()
    lost.link(True)
    watch.wait(f"node {lost.index} back by itself after its link came up", LONGEST_RETRY,
               lambda ms: statuses(ms, lost, since)[-1:] == ["online"])
    say(f"node {lost.index}'s link down {down_for:.0f} s (until the broker gave it up): back "
        f"{time.monotonic() - up:.1f} s after the link came up (the longest retry pause allows {LONGEST_RETRY:.1f} s)")
    time.sleep(2)
    if statuses(watch.snapshot(), lost, since) != ["offline", "online"]:
        raise F.Failed(f"node {lost.index} flapped: {statuses(watch.snapshot(), lost, since)}")
    for n in nodes:
        if n is not lost and statuses(watch.snapshot(), n, since):
            raise F.Failed(f"node {lost.index}'s lost link moved node {n.index}")
    press_one(fleet, watch, lost, [n for n in nodes if n is not lost], "sneeze")
    watch.close()
    return a


def two_brokers(fleet, a):
    """Half the fleet moves to a second broker bridged to the first; Home
    Assistant, at the first, still sees and drives every node."""
    b = fleet.broker("b", "10.77.0.2", bridge_to=a)
    b.start()
    b.bridged()
    watch = F.Watch(a, "home-assistant-bridged", ["mibbet/+/status", "mibbet/+/result", f"{F.PREFIX}/#"])
    moved = fleet.nodes[1::2]
    since = time.monotonic()
    for node in moved:
        node.stop()
        node.broker = b
        node.start()
    for node in moved:
        node.started()
    watch.wait("the moved nodes back through the bridge", 30,
               lambda ms: all(statuses(ms, n, since)[-1:] == ["online"] for n in moved)
               and len(configs_seen(ms, fleet, moved, since)) == len(moved), lacking(fleet, moved, since))
    say(f"{len(moved)} nodes moved to broker b: seen at broker a through the bridge "
        f"{time.monotonic() - since:.1f} s after they began to move")
    check_all_online_and_retained(fleet, a, fleet.nodes, "at broker a, half the fleet at b")
    check_all_online_and_retained(fleet, b, fleet.nodes, "at broker b, half the fleet at a")
    press_one(fleet, watch, moved[0], [n for n in fleet.nodes if n is not moved[0]], "party")
    birth = time.monotonic()
    watch.publish(f"{F.PREFIX}/status", "online")
    watch.wait("every node's configs after a birth at broker a", BACK_BOUND,
               lambda ms: len(configs_seen(ms, fleet, fleet.nodes, birth)) == len(fleet.nodes))
    say("a press published at broker a went out on a node of broker b; a birth at a reached all")
    watch.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("serve")
    parser.add_argument("send")
    parser.add_argument("nodes", nargs="?", type=int, default=20)
    parser.add_argument("--keep", action="store_true", help="keep the nodes' folders and logs")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="mibbet-fleet-")
    fleet = None
    try:
        F.enter_hub()
        fleet = F.Fleet(folder, os.path.abspath(args.serve), os.path.abspath(args.send))
        a = one_broker(fleet, args.nodes)
        two_brokers(fleet, a)
    except F.Failed as failure:
        print(f"fleet: FAILED: {failure}", file=sys.stderr)
        if fleet is not None:
            for broker in fleet.brokers:
                print(f"--- broker {broker.name}'s log:\n{broker.log()}", file=sys.stderr)
            for node in fleet.nodes:
                print(f"--- node {node.index}'s log:\n{node.printed()[-1500:]}", file=sys.stderr)
        return 1
    finally:
        if fleet is not None:
            fleet.close()
        if args.keep:
            print(f"fleet: kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    say("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
