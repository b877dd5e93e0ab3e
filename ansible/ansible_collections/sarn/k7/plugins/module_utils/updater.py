# -*- coding: utf-8 -*-
# Copyright (c) the Sarn K7 Update Assistant developers
# MIT License (see LICENSE)
"""Finding and running the updater (sarn-k7-update) on a site host, within a bound."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import signal
import subprocess

PROGRAM = "sarn-k7-update"
# After SIGTERM the updater ends its uploads and writes its report; this is how long it is given
# before it is killed.
STOP_GRACE_S = 30


def find(module, executable):
    """The updater's path; fails the module, before anything else happens, when there is none."""
    path = executable or module.get_bin_path(PROGRAM)
    if not path or not os.access(path, os.X_OK):
        where = ("%s is not an executable file" % executable) if executable else (
            "%s was not found on the PATH" % PROGRAM)
        module.fail_json(msg="%s; install it on the site host or name it with executable" % where,
                         missing_updater=True, units=[], not_updated=[])
    return path


def run(argv, data=None, timeout=None):
    """(exit code, output, errors, timed out) of the updater run with `data` on its standard
    input; past `timeout` seconds it is stopped with SIGTERM, which makes it write its report,
    and killed when it has not ended STOP_GRACE_S later. It runs in a process group of its own,
    and the signals go to the whole group, so that they reach it behind a wrapper script too."""
    env = dict(os.environ, TERM="dumb", LC_ALL="C.UTF-8")
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, start_new_session=True)
    text = None if data is None else (data + "\n").encode("utf-8")
    timed_out = False
    try:
        out, err = process.communicate(text, timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        signal_group(process.pid, signal.SIGTERM)
        try:
            out, err = process.communicate(timeout=STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            signal_group(process.pid, signal.SIGKILL)
            out, err = process.communicate()
    return (process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
            timed_out)


def signal_group(group, number):
    try:
        os.killpg(group, number)
    except ProcessLookupError:  # every process of the group has ended
        pass


def report_of(out):
    """The updater's JSON report, or None when its output is none."""
    try:
        report = json.loads(out)
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def unit_name(unit):
    return "%s:%s" % (unit.get("address") or "?", unit.get("port", "?"))
