#!/usr/bin/python3
"""A one-node SLURM cluster on this machine, to try the SLURM profile without
a real cluster: its own munge daemon, controller and compute node, configured
from slurm.conf.in beside this file, with every file in one folder.

  cluster.py start DIR   start the daemons (needs root), print the line to
                         source so that sbatch, squeue, ... use this cluster
  cluster.py stop DIR    cancel its jobs and stop its daemons

The tests use LocalCluster directly.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scontrol", "scancel", "sinfo")


class ClusterError(Exception):
    pass


def _which(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def missing_requirements():
    """Why this machine cannot run the cluster, or None."""
    if os.geteuid() != 0:
        return "the SLURM daemons need root rights"
    missing = [p for p in DAEMONS + CLIENTS if _which(p) is None]
    if missing:
        return "not installed: " + ", ".join(missing) + " (Debian packages slurm-wlm and munge)"
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _memory_mb():
    with open("/proc/meminfo") as f:
        total_kb = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
    # Leave room for the system; slurmd drains a node that has less than configured.
    return max(1000, total_kb // 1024 * 3 // 4)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class LocalCluster:
    def __init__(self, folder):
        self.dir = os.path.abspath(folder)
        self.conf = os.path.join(self.dir, "slurm.conf")
        self.munge_dir = os.path.join(self.dir, "munge")
        self.socket = os.path.join(self.munge_dir, "munge.socket")

    @property
    def env(self):
        """The environment in which sbatch and friends talk to this cluster."""
        return dict(os.environ, SLURM_CONF=self.conf)

    def _pid_files(self):
        return {
            "slurmd": os.path.join(self.dir, "slurmd.pid"),
            "slurmctld": os.path.join(self.dir, "slurmctld.pid"),
            "munged": os.path.join(self.munge_dir, "munged.pid"),
        }

    def _write_config(self):
        for sub in ("state", "spool", "munge"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        # munged wants its socket folder reachable by everyone and its key private.
        os.chmod(self.dir, 0o755)
        os.chmod(self.munge_dir, 0o755)
        key = os.path.join(self.munge_dir, "munge.key")
        if not os.path.exists(key):
            with open(key, "wb") as f:
                f.write(os.urandom(1024))
            os.chmod(key, 0o400)
        fields = {
            "DIR": self.dir,
            "HOST": socket.gethostname().split(".")[0],
            "CTLD_PORT": str(_free_port()),
            "SLURMD_PORT": str(_free_port()),
            "MUNGE_SOCKET": self.socket,
            "CPUS": str(os.cpu_count() or 1),
            "MEMORY_MB": str(_memory_mb()),
        }
        with open(os.path.join(HERE, "slurm.conf.in")) as f:
            text = f.read()
        for name, value in fields.items():
            text = text.replace(f"@{name}@", value)
        with open(self.conf, "w") as f:
            f.write(text)

    def _run(self, cmd):
        done = subprocess.run(cmd, env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            raise ClusterError(f"{' '.join(cmd)} failed: {(done.stderr or done.stdout).strip()}")
        return done.stdout

    def _wait(self, what, check, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.5)
        raise ClusterError(f"{what} within {seconds} s; see the logs in {self.dir}")

    def _node_state(self):
        done = subprocess.run([_which("sinfo"), "-h", "-N", "-o", "%T"], env=self.env, capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""

    def start(self):
        why = missing_requirements()
        if why:
            raise ClusterError(why)
        self._write_config()
        m = self.munge_dir
        self._run([_which("munged"), f"--socket={self.socket}", f"--key-file={m}/munge.key",
                   f"--pid-file={m}/munged.pid", f"--log-file={m}/munged.log", f"--seed-file={m}/munged.seed"])
        self._run([_which("slurmctld"), "-i", "-f", self.conf])
        self._wait("the controller did not answer", lambda: self._node_state() != "")
        self._run([_which("slurmd"), "-N", "localhost", "-f", self.conf])
        self._wait("the node did not become idle", lambda: self._node_state() == "idle")

    def stop(self):
        """Cancels the cluster's jobs, then ends its daemons by their recorded ids."""
        if os.path.exists(self.conf) and _which("scancel"):
            subprocess.run([_which("scancel"), "--full", "--partition=study"], env=self.env, capture_output=True)
        for name in DAEMONS[::-1]:
            pid_file = self._pid_files()[name]
            try:
                with open(pid_file) as f:
                    pid = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            if _alive(pid):
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 15
                while _alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.2)
                if _alive(pid):
                    os.kill(pid, signal.SIGKILL)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "stop"):
        print("usage: cluster.py start|stop DIR", file=sys.stderr)
        return 1
    cluster = LocalCluster(argv[2])
    try:
        if argv[1] == "start":
            os.makedirs(cluster.dir, exist_ok=True)
            cluster.start()
            print(f"export SLURM_CONF={cluster.conf}")
        else:
            cluster.stop()
    except (ClusterError, OSError) as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
