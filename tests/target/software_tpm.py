"""A software TPM (swtpm) for a QEMU run, and the PCRs it holds afterwards.

QEMU's emulator backend takes the TPM's data channel over the control
socket, so no host tool can reach the instance while the guest has it. Once
QEMU has ended by semihosting (a QEMU that shuts down cleanly stops swtpm
too), the instance stores its volatile state, PCRs included, and stops; a
second instance on that state serves the data channel over TCP, where
tpm2_pcrread reads the banks.

  with SoftwareTpm(directory) as tpm:
      run QEMU with tpm.qemu_args()
      pcrs = tpm.read_pcrs("sha256", [9])   # {9: bytes}

Every swtpm process ends with the block, and with the process that started
it should that be killed: none outlives a failed or timed-out case.
"""
import os
import re
import socket
import subprocess
import time

from child_process import die_with_parent

START_SECONDS = 5


def free_port_pair():
    """A free TCP port whose successor is free too: the swtpm TCTI of
    tpm2-tools reaches the control channel at the data port + 1."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port + 1))
                return port
            except OSError:
                continue


def wait_for(ready, what):
    deadline = time.monotonic() + START_SECONDS
    while not ready():
        if time.monotonic() > deadline:
            raise RuntimeError("swtpm: no " + what)
        time.sleep(0.02)


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Instance:
    """One swtpm process on the state directory. control is the
    swtpm_ioctl address of its control channel: ["--unix", path] or
    ["--tcp", "127.0.0.1:port"]."""

    def __init__(self, directory, channels, control, log):
        self.control = control
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + directory, "--log", "file=" + log] + channels,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)

    def store_and_stop(self):
        """Stores the volatile state in the state directory and ends the process."""
        for request in ("-v", "-s"):
            subprocess.run(["swtpm_ioctl"] + self.control + [request], check=True, capture_output=True,
                           timeout=START_SECONDS)
        self.process.wait(timeout=START_SECONDS)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def wait_until(self, ready, what):
        """Waits until ready(); the process ends when it never is."""
        try:
            wait_for(ready, what)
        except RuntimeError:
            self.end()
            raise


def tcp_instance(directory, log):
    """An instance whose data and control channels are TCP ports, on the
    stored state (no TPM2_Startup needed), and its data port."""
    data = free_port_pair()
    control = data + 1
    instance = Instance(directory, ["--server", f"type=tcp,port={data},bindaddr=127.0.0.1",
                                    "--ctrl", f"type=tcp,port={control},bindaddr=127.0.0.1",
                                    "--flags", "not-need-init"],
                        ["--tcp", f"127.0.0.1:{control}"], log)
    instance.wait_until(lambda: port_open(data), "data port")
    return instance, data


def pcr_read(port, bank, indices):
    """tpm2_pcrread over the swtpm TCTI: {index: bytes}."""
    out = subprocess.run(["tpm2_pcrread", "-T", f"swtpm:host=127.0.0.1,port={port}",
                          bank + ":" + ",".join(str(i) for i in indices)],
                         check=True, capture_output=True, text=True, timeout=START_SECONDS).stdout
    return {int(i): bytes.fromhex(v) for i, v in re.findall(r"^\s*(\d+)\s*:\s*0x([0-9A-Fa-f]+)", out, re.M)}


def read_stored_pcrs(directory, bank, indices):
    """The PCRs of the state last stored in the directory."""
    instance, port = tcp_instance(directory, os.path.join(directory, "swtpm-read.log"))
    try:
        return pcr_read(port, bank, indices)
    finally:
        try:
            instance.store_and_stop()
        finally:
            instance.end()


class SoftwareTpm:
    def __init__(self, directory):
        self.directory = directory
        self.socket = os.path.join(directory, "swtpm.sock")
        self.instance = None

    def __enter__(self):
        os.makedirs(self.directory, exist_ok=True)
        self.instance = Instance(self.directory, ["--ctrl", "type=unixio,path=" + self.socket],
                                 ["--unix", self.socket], os.path.join(self.directory, "swtpm.log"))
        self.instance.wait_until(lambda: os.path.exists(self.socket), "control socket")
        return self

    def qemu_args(self):
        return ["-chardev", "socket,id=chrtpm,path=" + self.socket,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]

    def read_pcrs(self, bank, indices):
        """After the run: the guest's instance stops, storing its state, and
        the PCRs are read from that state."""
        self.instance.store_and_stop()
        return read_stored_pcrs(self.directory, bank, indices)

    def __exit__(self, *exc):
        self.instance.end()
