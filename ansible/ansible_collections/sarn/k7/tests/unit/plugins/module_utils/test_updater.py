"""The updater's runner with real processes: the password on standard input, and the bound of a
run (SIGTERM, which makes the updater write its report, then SIGKILL)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 7)))

from ansible_collections.sarn.k7.plugins.module_utils import updater  # noqa: E402

# A stand-in updater: echoes its standard input's line in a report; with "stall" it waits, and
# on SIGTERM writes its report and ends with 143, unless it also got "deaf".
FAKE = r"""
import json, signal, sys, time
line = sys.stdin.readline()
def stop(*_args):
    print(json.dumps({"error": {"kind": "interrupted"}, "line": line}))
    sys.exit(143)
signal.signal(signal.SIGTERM, signal.SIG_IGN if "deaf" in sys.argv else stop)
print("started", file=sys.stderr, flush=True)
if "stall" in sys.argv:
    time.sleep(60)
print(json.dumps({"error": None, "line": line}))
"""


@pytest.fixture(name="fake")
def fake_updater(tmp_path):
    path = tmp_path / "fake_updater.py"
    path.write_text(FAKE)
    return [sys.executable, str(path)]


def test_the_line_goes_on_standard_input(fake):
    rc, out, err, timed_out = updater.run(fake, data="pass word")
    assert (rc, timed_out, err) == (0, False, "started\n")
    assert updater.report_of(out) == {"error": None, "line": "pass word\n"}


def test_stopped_at_the_bound_with_its_report(fake):
    start = time.monotonic()
    rc, out, _err, timed_out = updater.run(fake + ["stall"], data="x", timeout=1)
    assert (rc, timed_out) == (143, True)
    assert updater.report_of(out)["error"] == {"kind": "interrupted"}
    assert time.monotonic() - start < 30


def test_killed_when_it_does_not_stop(fake, monkeypatch):
    monkeypatch.setattr(updater, "STOP_GRACE_S", 1)
    rc, out, _err, timed_out = updater.run(fake + ["stall", "deaf"], data="x", timeout=1)
    assert (rc, timed_out, out) == (-9, True, "")


@pytest.mark.parametrize("out", ["", "not json", "[1]", "null"])
def test_no_report(out):
    assert updater.report_of(out) is None
