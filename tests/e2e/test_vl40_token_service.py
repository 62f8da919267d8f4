"""vl40-token next to a running vl40d: it refuses, says why, and --force overrides.

Looking for tokens hands each token a new session key, which breaks the open
session of the running service; the command must not do that by accident.
"""
import json
import os
import pathlib
import struct
import subprocess

import pytest

from conftest import BUILD, PRELOAD_FIRST, VL40D, VTOKEN_LIB

TOOL = BUILD / "vl40-token"


def run_tool(*args):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VL40") and k != "LD_PRELOAD"}
    env["LD_PRELOAD"] = " ".join(p for p in (PRELOAD_FIRST, str(VTOKEN_LIB)) if p)
    env["VL40_VTOKEN"] = ""
    return subprocess.run([str(TOOL), *args], env=env, capture_output=True, text=True,
                          timeout=60)


def elf_interpreter(path):
    """The program interpreter (PT_INTERP) that a 64-bit ELF executable names."""
    data = pathlib.Path(path).read_bytes()
    order = "<" if data[5] == 1 else ">"
    (phoff,) = struct.unpack_from(order + "Q", data, 0x20)
    phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from(order + "IIQQQQ", data,
                                                                 phoff + i * phentsize)
        if p_type == 3:  # PT_INTERP
            return data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
    raise AssertionError(f"{path} names no program interpreter")


@pytest.mark.parametrize("through_loader", [False, True], ids=["direct", "through the loader"])
def test_refuses_while_the_service_runs_and_says_why(vl40d, through_loader):
    if through_loader:
        # Its command line's first word is the loader's, not vl40d.
        loader = elf_interpreter(VL40D)
        svc = vl40d(vtoken="", argv=[loader, str(VL40D)], executable=loader)
    else:
        svc = vl40d(vtoken="")
    for args in (["list"], ["selftest", "0123ABCD"]):
        r = run_tool(*args)
        assert r.returncode == 1, r.stdout + r.stderr
        assert "vl40d is running" in r.stderr and str(svc.pid) in r.stderr
        assert "session key" in r.stderr and "--force" in r.stderr
        assert r.stdout == ""

    r = run_tool("--json", "list")
    out = json.loads(r.stdout)
    assert r.returncode == 1 and out["ok"] is False
    assert svc.pid in out["processes"] and "tokens" not in out
    assert svc.alive()


def test_force_runs_next_to_the_service(vl40d):
    svc = vl40d(vtoken="")
    r = run_tool("--force", "--json", "list")
    assert r.returncode == 0, r.stderr
    assert [t["pid"] for t in json.loads(r.stdout)["tokens"]] == ["0123ABCD"]
    assert svc.alive()
