#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) the Sarn K7 Update Assistant developers
# MIT License (see LICENSE)
# Runs the updater (sarn-k7-update) on a site host and hands its report to Ansible.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware_update
short_description: Update every unit of the Sarn K7 mesh on a site host's network
description:
  - Runs C(sarn-k7-update update) on the site host, which finds the main unit on the host's
    networks, logs in with the owner's account, uploads the image to every updatable satellite
    and then to the main unit, and reports every unit's outcome.
  - The password goes to the updater on its standard input (C(--password-stdin)), never on its
    command line.
  - In check mode the updater runs with C(--dry-run), which logs in, scans and reports the plan
    (every unit's outcome C(planned)) without sending any image; with C(--diff) the plan shows as
    a difference, which unit would take which image.
  - A unit new to the account's roster gets no password unless I(accept_new_units) is set; its
    outcome is C(not_accepted) and the host fails with the unit named.
  - The units announce no firmware version, so the module cannot tell that a mesh already runs
    the image; every run that is not a dry run uploads it again.
version_added: "1.0.0"
author:
  - Sarn K7 Update Assistant developers (!UNKNOWN)
requirements:
  - C(sarn-k7-update) installed on the site host
  - Python 3 on the site host
options:
  image:
    description:
      - The firmware image, a path on the site host.
    type: path
    required: true
  sha256:
    description:
      - The image's expected SHA-256, 64 hexadecimal digits, passed on as C(--sha256 HEX); the
        updater refuses an image with another checksum before it logs in.
    type: str
  email:
    description:
      - The e-mail of the mesh owner's account.
    type: str
    required: true
  password:
    description:
      - The password of that account. Keep it in Ansible Vault or ask for it with a prompt.
      - It is never logged and never shown in a result.
    type: str
    required: true
  parallel:
    description:
      - At most this many uploads at once (C(--parallel)), from 1 to 32.
    type: int
  retries:
    description:
      - How many more times a failed upload, or an unreachable main unit, is tried (C(--retries)),
        from 0 to 100.
    type: int
  wait_reboot:
    description:
      - After the update, wait up to this many seconds for every updated unit to answer again
        (C(--wait-reboot)), from 0 to 3600. A unit that does not is C(not_back).
    type: float
  interfaces:
    description:
      - Look for the mesh on these network interfaces only (one C(--interface) each); by default
        on every interface that can broadcast.
    type: list
    elements: str
  accept_new_units:
    description:
      - Accept and record, without asking, the units that are new to the account's roster (new
        satellites, and the main unit of a new mesh), and update them (C(--accept-new-units)).
      - Off, a new unit gets no password and is C(not_accepted). Accept a site's units once with
        C(sarn-k7-update accept), after comparing their fingerprints, rather than on every run.
    type: bool
    default: false
  timeout:
    description:
      - The bound of the whole update, in seconds, from 1 to 86400. Past it the updater is
        stopped (SIGTERM, which makes it end its uploads and write its report, and killed 30
        seconds later if it has not ended) and the host fails with C(timed_out).
      - By default there is no bound but the updater's own.
    type: int
  executable:
    description:
      - The updater program; by default C(sarn-k7-update) found on the site host's C(PATH).
    type: path
notes:
  - Supports check mode (a dry run). In check mode C(changed) tells whether any unit would take
    the image.
  - Supports diff mode; it shows the plan of a dry run and what a run did.
  - Exit code 1 of the updater (some unit not updated) fails the host and names the units in
    C(msg); every other exit code but 0 fails it with the report's error.
"""

EXAMPLES = r"""
- name: Update the site's mesh
  sarn.k7.firmware_update:
    image: /var/lib/sarn-k7/firmware.bin
    email: owner@example.com
    password: "{{ mesh_password }}"
    retries: 2
    wait_reboot: 300

- name: Only the plan, on the mesh behind eth1
  sarn.k7.firmware_update:
    image: /var/lib/sarn-k7/firmware.bin
    email: owner@example.com
    password: "{{ mesh_password }}"
    interfaces: [eth1]
  check_mode: true
  register: plan
"""

RETURN = r"""
report:
  description:
    - The updater's whole JSON report (format_version 1, see docs/report.schema.json of the
      updater); absent when the updater gave none.
  returned: when the updater ran
  type: dict
units:
  description: The report's units, each with its address, port, role, outcome and error.
  returned: always
  type: list
  elements: dict
  sample:
    - {"address": "192.168.1.1", "port": 22, "role": "master", "outcome": "updated"}
rc:
  description: The updater's exit code (0 every updatable unit updated, 1 some not, 2 nothing to
    update, 3 account not accepted, 4 no main unit, 5 main unit unreachable, 64 bad usage, 65
    image not the published one, 70 internal error, 74 report not written, 77 host-key store or
    roster unsafe, 143 stopped at I(timeout)); C(sarn-k7-update --help) lists them all.
  returned: when the updater ran
  type: int
cmd:
  description: The updater's command line (it never holds the password).
  returned: when the updater ran
  type: list
  elements: str
not_updated:
  description: The units not updated, as C(address:port (outcome)).
  returned: always
  type: list
  elements: str
timed_out:
  description: Whether the update was stopped at I(timeout).
  returned: always
  type: bool
missing_updater:
  description: True when the updater was not found on the site host (nothing was run).
  returned: when the updater was not found
  type: bool
stderr:
  description: The updater's progress lines and errors.
  returned: when the updater ran
  type: str
msg:
  description: The report's error message, or which units were not updated.
  returned: always
  type: str
"""

import os
import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.sarn.k7.plugins.module_utils import updater

SHA256 = re.compile(r"^[0-9A-Fa-f]{64}$")
DONE = ("updated", "not_updatable")
# What a prompt that was never answered leaves in a templated password.
NO_PASSWORD = ("", "None")

ARGUMENT_SPEC = dict(
    image=dict(type="path", required=True),
    sha256=dict(type="str"),
    email=dict(type="str", required=True),
    password=dict(type="str", required=True, no_log=True),
    parallel=dict(type="int"),
    retries=dict(type="int"),
    wait_reboot=dict(type="float"),
    interfaces=dict(type="list", elements="str"),
    accept_new_units=dict(type="bool", default=False),
    timeout=dict(type="int"),
    executable=dict(type="path"),
)

# (option, updater flag, lowest, highest)
BOUNDS = (
    ("parallel", "--parallel", 1, 32),
    ("retries", "--retries", 0, 100),
    ("wait_reboot", "--wait-reboot", 0, 3600),
)
TIMEOUT_BOUNDS = (1, 86400)


def check_params(params):
    """The first problem with the options, or None."""
    if not params.get("email"):
        return "email must not be empty"
    if params.get("password") in (None,) + NO_PASSWORD:
        return ("password must not be empty (nor the text \"None\" that an unanswered prompt "
                "leaves)")
    if "\n" in params["password"] or "\r" in params["password"]:
        return "password must be one line"
    sha = params.get("sha256")
    if sha is not None and not SHA256.match(sha):
        return "sha256 must be 64 hexadecimal digits"
    for name, low, high in [(b[0], b[2], b[3]) for b in BOUNDS] + [("timeout",) + TIMEOUT_BOUNDS]:
        value = params.get(name)
        if value is not None and not low <= value <= high:
            return "%s must be from %s to %s" % (name, low, high)
    for name in params.get("interfaces") or []:
        if not name:
            return "interfaces must not hold an empty name"
    return None


def build_command(executable, params, check_mode):
    """The updater's command line; the password is not on it (it goes on standard input).

    Values that come from the play are joined to their option (--email=...) and the image comes
    after "--", so that no value, whatever it starts with, is read as another option.
    """
    cmd = [executable, "update", "--email=" + params["email"], "--password-stdin", "--json"]
    if params.get("sha256"):
        cmd += ["--sha256", params["sha256"].lower()]
    for name, flag, _low, _high in BOUNDS:
        value = params.get(name)
        if value is not None:
            text = "%g" % value if isinstance(value, float) else str(value)
            cmd += [flag, text]
    for name in params.get("interfaces") or []:
        cmd.append("--interface=" + name)
    if params.get("accept_new_units"):
        cmd.append("--accept-new-units")
    if check_mode:
        cmd.append("--dry-run")
    return cmd + ["--", params["image"]]


def not_accepted_message(units):
    names = ["%s%s" % (updater.unit_name(u),
                       " (%s)" % u["fingerprint"] if u.get("fingerprint") else "")
             for u in units if u.get("outcome") == "not_accepted"]
    if not names:
        return None
    return ("units new to the account's roster, not accepted: %s; compare their fingerprints and "
            "accept them once (sarn-k7-update accept), or set accept_new_units"
            % ", ".join(names))


def interpret(rc, report, check_mode, timed_out=False, timeout=None):
    """changed, failed, msg and the units not updated, from an exit code and a report."""
    units = report.get("units") or []
    wanted = DONE + ("planned",) if check_mode else DONE
    not_updated = ["%s (%s)" % (updater.unit_name(u), u.get("outcome", "unknown"))
                   for u in units if u.get("updatable", True) and u.get("outcome") not in wanted]
    if check_mode:
        changed = any(u.get("outcome") == "planned" for u in units)
    else:
        changed = any(u.get("outcome") in ("updated", "not_back") for u in units)
    error = report.get("error")
    if timed_out:
        msg = "the update did not end within %d s (timeout) and was stopped" % timeout
        if not_updated:
            msg += "; units not updated: " + ", ".join(not_updated)
    elif error:
        msg = "%s: %s" % (error.get("kind", "error"), error.get("message", ""))
    elif rc == 1:
        msg = not_accepted_message(units) or "units not updated: " + ", ".join(not_updated)
    elif rc == 2:
        msg = "no unit of the supported model and hardware versions"
    elif rc != 0:
        msg = "%s ended with exit code %d" % (updater.PROGRAM, rc)
    elif check_mode:
        msg = "planned: %d units" % sum(1 for u in units if u.get("outcome") == "planned")
    else:
        msg = "updated: %d units" % sum(1 for u in units if u.get("outcome") == "updated")
    return changed, rc != 0 or timed_out, msg, not_updated


def unit_line(unit):
    return "%s %s %s %s" % (updater.unit_name(unit),
                            "main unit" if unit.get("role") == "master" else "satellite",
                            unit.get("model", "?"), unit.get("hardware_version", "?"))


def plan_diff(report, check_mode):
    """The plan (check mode) or the run as a difference: each unit's firmware before and after.
    The units announce no firmware version, so "before" can only say so."""
    image = report.get("image") or {}
    taken = "the image of %s bytes, SHA-256 %s" % (image.get("size", "?"),
                                                   image.get("sha256", "?"))
    before, after = [], []
    for unit in report.get("units") or []:
        line = unit_line(unit)
        outcome = unit.get("outcome")
        before.append("%s: its present firmware (not announced)\n" % line)
        if outcome in (("planned",) if check_mode else ("updated", "not_back")):
            after.append("%s: %s\n" % (line, taken))
        else:
            after.append("%s: its present firmware (%s)\n" % (line, outcome or "unknown"))
    return {"before_header": "units before the update",
            "after_header": "the plan" if check_mode else "after the update",
            "before": "".join(before), "after": "".join(after)}


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    params = module.params
    problem = check_params(params)
    if problem:
        module.fail_json(msg=problem, units=[], not_updated=[], timed_out=False)
    executable = updater.find(module, params["executable"])
    cmd = build_command(executable, params, module.check_mode)
    rc, out, err, timed_out = updater.run(cmd, data=params["password"], timeout=params["timeout"])
    report = updater.report_of(out)
    if report is None:
        module.fail_json(msg="%s gave no report (exit code %d)%s: %s" % (
            updater.PROGRAM, rc, " when it was stopped at its timeout" if timed_out else "",
            err.strip()), rc=rc, cmd=cmd, stderr=err, units=[], not_updated=[],
            timed_out=timed_out)
    changed, failed, msg, not_updated = interpret(rc, report, module.check_mode, timed_out,
                                                  params["timeout"])
    result = dict(changed=changed, rc=rc, cmd=cmd, report=report, units=report.get("units") or [],
                  not_updated=not_updated, stderr=err, msg=msg, timed_out=timed_out)
    if module._diff:
        result["diff"] = plan_diff(report, module.check_mode)
    if failed:
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
