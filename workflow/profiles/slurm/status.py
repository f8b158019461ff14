#!/usr/bin/python3
"""Snakemake's cluster-status command for SLURM: prints running, success or
failed for a job id. Asks the controller (scontrol), which needs no
accounting database; falls back to sacct for jobs the controller has already
forgotten."""
import subprocess
import sys
import time

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "REQUEUE_HOLD",
           "REQUEUE_FED", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD"}


def answer(state):
    if state == "COMPLETED":
        return "success"
    if state in RUNNING:
        return "running"
    return "failed"  # FAILED, CANCELLED, TIMEOUT, OUT_OF_MEMORY, NODE_FAIL, PREEMPTED, BOOT_FAIL, DEADLINE


def controller_state(job):
    """The job's state as the controller knows it; None when it does not know
    the job (any more); raises OSError when the controller does not answer."""
    done = subprocess.run(["scontrol", "-o", "show", "job", job], capture_output=True, text=True)
    if done.returncode != 0:
        if "Invalid job id" in done.stderr:
            return None
        raise OSError(done.stderr.strip())
    for field in done.stdout.split():
        if field.startswith("JobState="):
            return field.split("=", 1)[1]
    return None


def accounting_state(job):
    done = subprocess.run(["sacct", "-j", job, "-X", "-n", "-P", "-o", "State"], capture_output=True, text=True)
    words = done.stdout.split()
    return words[0] if done.returncode == 0 and words else None


def main(argv):
    if len(argv) != 2:
        print("usage: status.py JOBID", file=sys.stderr)
        return 1
    job = argv[1]
    for attempt in range(5):
        try:
            state = controller_state(job)
            break
        except OSError as e:
            reason = e
            time.sleep(2 * (attempt + 1))
    else:
        # A busy controller: ask again on Snakemake's next round.
        print(f"status.py: scontrol does not answer for job {job}: {reason}", file=sys.stderr)
        print("running")
        return 0
    if state is None:
        state = accounting_state(job)
    if state is None:
        print(f"status.py: SLURM knows no job {job}", file=sys.stderr)
        print("failed")
        return 0
    # "CANCELLED by 0" and the like: the first word is the state.
    print(answer(state.split()[0].rstrip("+")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
