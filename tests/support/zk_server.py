# SPDX-License-Identifier: Apache-2.0
"""Debian's ZooKeeper server for whole-process runs (the integration tests, the network-fault
suite, the fleet benchmark): its configuration, written from zoo.cfg.in beside this file as the
C++ fixture and scripts/zk.sh write it, and the command that runs it."""
import os

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zoo.cfg.in")
CLASS_PATH = "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar"
MAIN_CLASS = "org.apache.zookeeper.server.quorum.QuorumPeerMain"
# What the members of an ensemble add: no fsync (a killed JVM still leaves its writes in the page
# cache), small log files, and no cap on the connections of one address (every client connects
# from 127.0.0.1).
ENSEMBLE_SETTINGS = "forceSync=no\npreAllocSize=1024\nmaxClientCnxns=0\n"


def write_config(path, data_dir, client_port, tick_ms=500, address="127.0.0.1", extra=""):
    """Writes a server's zoo.cfg at `path`: the shared settings with these values, then `extra`
    (whole lines, each ending in a newline)."""
    with open(TEMPLATE) as f:
        text = "".join(line for line in f if not line.startswith("#"))
    for name, value in (("@TICK_MS@", tick_ms), ("@DATA_DIR@", data_dir),
                        ("@CLIENT_PORT@", client_port), ("@CLIENT_ADDRESS@", address)):
        text = text.replace(name, str(value))
    with open(path, "w") as f:
        f.write(text + extra)


def servers(peer_ports):
    """The "server.N=" lines of an ensemble on 127.0.0.1, from each member's (quorum, election)
    ports in member order."""
    return "".join("server.%d=127.0.0.1:%d:%d\n" % (i + 1, quorum, election)
                   for i, (quorum, election) in enumerate(peer_ports))


def write_member(member_dir, number, client_port, servers_text):
    """Makes the directory of ensemble member `number` (1, 2, ...): data/myid and zoo.cfg."""
    data = os.path.join(member_dir, "data")
    os.makedirs(data)
    with open(os.path.join(data, "myid"), "w") as f:
        f.write("%d\n" % number)
    write_config(os.path.join(member_dir, "zoo.cfg"), data, client_port,
                 extra=ENSEMBLE_SETTINGS + servers_text)


def command(config_path):
    """The command line that runs a server with the configuration at `config_path`."""
    return ["java", "-Xmx256m", "-Djava.net.preferIPv4Stack=true", "-cp", CLASS_PATH, MAIN_CLASS,
            config_path]
