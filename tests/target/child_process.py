"""Child processes bound to the process that starts them: Popen(...,
preexec_fn=die_with_parent) makes the kernel kill the child when its parent
dies, however it dies, so that no emulator or software TPM outlives a test
that was killed."""
import ctypes
import signal

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Run in the child before it executes its program."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
