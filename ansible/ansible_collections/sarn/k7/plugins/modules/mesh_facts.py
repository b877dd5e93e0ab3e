#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) the Sarn K7 Update Assistant developers
# MIT License (see LICENSE)
# The units of the Sarn K7 mesh on a site host's network, as facts, from the updater's scan.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: mesh_facts
short_description: The Sarn K7 units on a site host's network, as facts
description:
  - Runs C(sarn-k7-update scan --json) on the site host and returns every unit that answered
    as the fact C(sarn_k7_units), and the updater's path and version as C(sarn_k7_updater).
  - It only reads. It asks the network who is there (a discovery broadcast) and logs in to no
    unit, so it needs no password, and it does the same in check mode.
  - With I(email), each unit then gets a key exchange alone (no password, no login), and its
    facts say its host key's C(fingerprint) and whether it is C(accepted) in that account's
    roster.
  - With I(scan=false) it only finds the updater and asks its version, which tells before
    anything is copied to the site host whether the updater is there.
version_added: "1.1.0"
author:
  - Sarn K7 Update Assistant developers (!UNKNOWN)
requirements:
  - C(sarn-k7-update) installed on the site host
options:
  scan:
    description:
      - Ask the network for its units. Off, only the updater is found and its version asked.
    type: bool
    default: true
  timeout:
    description:
      - How long the network must stay silent before the scan ends, in seconds, from 0.1 to 60
        (C(--timeout)); the updater's default (2 seconds) when not set.
    type: float
  email:
    description:
      - The e-mail address of the account that owns the mesh (C(--email)). Each unit is then
        shown by its host key's fingerprint, and whether the account's roster accepted it.
    type: str
  interfaces:
    description:
      - Ask on these network interfaces only (one C(--interface) each); by default on every
        interface that can broadcast.
    type: list
    elements: str
  expected_units:
    description:
      - Units that must answer, each C(ADDRESS) (any port) or C(ADDRESS:PORT); the module fails
        naming those that did not (its result still lists the units that answered).
    type: list
    elements: str
  main_unit_required:
    description:
      - Fail when no main unit answered.
    type: bool
    default: false
  executable:
    description:
      - The updater program; by default C(sarn-k7-update) found on the site host's C(PATH).
    type: path
attributes:
  check_mode:
    description: Can run in check mode and return its facts.
    support: full
  diff_mode:
    description: Shows no difference; nothing changes.
    support: none
  facts:
    description: Sets C(sarn_k7_units) and C(sarn_k7_updater).
    support: full
notes:
  - No unit answering is no failure of this module unless I(expected_units) or
    I(main_unit_required) ask for one; C(sarn_k7_units) is then empty.
  - Without I(email) the units carry no key fingerprint and no roster state; with it
    C(fingerprint) is null where the key exchange failed, and C(error) says why.
"""

EXAMPLES = r"""
- name: Ask which units answer at the site
  sarn.k7.mesh_facts:
    timeout: 3

- name: Show them
  ansible.builtin.debug:
    msg: "{{ sarn_k7_units | map(attribute='address') | list }}"

- name: Fail the site unless its main unit and two satellites answer
  sarn.k7.mesh_facts:
    main_unit_required: true
    expected_units: [192.168.1.20, "192.168.1.21:22"]

- name: Which units the owner's roster holds, by their host keys
  sarn.k7.mesh_facts:
    email: owner@example.com

- name: Only make sure the updater is installed
  sarn.k7.mesh_facts:
    scan: false
"""

RETURN = r"""
ansible_facts:
  description: The facts.
  returned: always
  type: complex
  contains:
    sarn_k7_units:
      description:
        - Every unit that answered, main unit first, with its C(address) (null when its answer
          gave none), SSH C(port), C(role) (C(master) or C(slave)), C(main_unit), C(model),
          C(hardware_version), C(updatable), the C(interface) it answered on, and with
          I(email) its host key's C(fingerprint) (C(SHA256:...), null when the key exchange
          failed, C(error) and C(error_kind) then say why) and whether it is C(accepted) in
          the account's roster.
      returned: when scan is true
      type: list
      elements: dict
      sample:
        - {"address": "192.168.1.1", "port": 22, "role": "master", "main_unit": true,
           "model": "K7", "hardware_version": "1.0", "updatable": true, "interface": "eth0"}
    sarn_k7_updater:
      description: The updater's C(path) and C(version).
      returned: always
      type: dict
      sample: {"path": "/usr/bin/sarn-k7-update", "version": "1.0.0"}
units:
  description: The same list as C(sarn_k7_units).
  returned: when scan is true
  type: list
  elements: dict
report:
  description: The updater's whole scan report.
  returned: when scan is true and the updater gave one
  type: dict
rc:
  description: The updater's exit code (0 some unit answered, 4 none).
  returned: when the updater ran
  type: int
missing:
  description: The units of I(expected_units) that did not answer, and C(main unit) when
    I(main_unit_required) and none answered.
  returned: when scan is true
  type: list
  elements: str
missing_updater:
  description: True when the updater was not found (nothing was run).
  returned: when the updater was not found
  type: bool
msg:
  description: How many units answered, or what went wrong.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.sarn.k7.plugins.module_utils import updater

ARGUMENT_SPEC = dict(
    scan=dict(type="bool", default=True),
    timeout=dict(type="float"),
    email=dict(type="str"),
    interfaces=dict(type="list", elements="str"),
    expected_units=dict(type="list", elements="str"),
    main_unit_required=dict(type="bool", default=False),
    executable=dict(type="path"),
)
TIMEOUT_BOUNDS = (0.1, 60)
# The keys of a unit that are facts; the rest of the scan's answer stays in the report.
UNIT_KEYS = ("address", "port", "role", "model", "hardware_version", "updatable", "interface",
             "fingerprint", "accepted", "error", "error_kind")
# Bounds of the updater's own start, and of a scan beyond its silence (discovery rounds).
VERSION_LIMIT_S = 30
SCAN_MARGIN_S = 60


def check_params(params):
    value = params.get("timeout")
    if value is not None and not TIMEOUT_BOUNDS[0] <= value <= TIMEOUT_BOUNDS[1]:
        return "timeout must be from %s to %s" % TIMEOUT_BOUNDS
    if params.get("email") is not None and not params["email"].strip():
        return "email must not be empty"
    for name in params.get("interfaces") or []:
        if not name:
            return "interfaces must not hold an empty name"
    for name in params.get("expected_units") or []:
        if not name or name.startswith(":"):
            return "expected_units must be ADDRESS or ADDRESS:PORT, not %r" % name
    return None


def missing_units(units, expected, main_unit_required):
    """What the site lacks: the expected units that did not answer, and its main unit."""
    seen = set()
    for unit in units:
        seen.add(str(unit.get("address")))
        seen.add("%s:%s" % (unit.get("address"), unit.get("port")))
    missing = [name for name in expected or [] if name not in seen]
    if main_unit_required and not any(u["main_unit"] for u in units):
        missing.append("main unit")
    return missing


def scan_command(executable, params):
    cmd = [executable, "scan", "--json"]
    if params.get("timeout") is not None:
        cmd += ["--timeout", "%g" % params["timeout"]]
    if params.get("email"):
        cmd += ["--email", params["email"]]
    return cmd + ["--interface=" + name for name in params.get("interfaces") or []]


def unit_facts(unit):
    facts = {k: unit[k] for k in UNIT_KEYS if k in unit}
    facts["main_unit"] = unit.get("role") == "master"
    return facts


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    params = module.params
    problem = check_params(params)
    if problem:
        module.fail_json(msg=problem)
    executable = updater.find(module, params["executable"])
    rc, out, err, timed_out = updater.run([executable, "--version"], timeout=VERSION_LIMIT_S)
    if rc != 0 or timed_out:
        module.fail_json(msg="%s does not start (exit code %s): %s" % (executable, rc, err.strip()),
                         rc=rc, missing_updater=True)
    version = out.strip().split()[-1] if out.strip() else ""
    facts = {"sarn_k7_updater": {"path": executable, "version": version}}
    if not params["scan"]:
        module.exit_json(changed=False, ansible_facts=facts, msg="%s %s" % (executable, version))

    cmd = scan_command(executable, params)
    rc, out, err, timed_out = updater.run(cmd, timeout=(params["timeout"] or 2) + SCAN_MARGIN_S)
    report = updater.report_of(out)
    if report is None:
        module.fail_json(msg="%s gave no scan report (exit code %d): %s" % (
            updater.PROGRAM, rc, err.strip()), rc=rc, cmd=cmd, ansible_facts=facts)
    units = sorted((unit_facts(u) for u in report.get("units") or []),
                   key=lambda u: not u["main_unit"])
    facts["sarn_k7_units"] = units
    error = report.get("error")
    result = dict(changed=False, ansible_facts=facts, units=units, report=report, rc=rc, cmd=cmd)
    if timed_out or (rc not in (0, 4)) or (error and rc != 4):
        result["msg"] = ("%s: %s" % (error.get("kind"), error.get("message")) if error else
                         "the scan ended with exit code %d" % rc)
        module.fail_json(**result)
    answered = ", ".join("%s:%s (%s)" % (u.get("address"), u.get("port"),
                                         "main unit" if u["main_unit"] else "satellite")
                         for u in units) or "none"
    result["missing"] = missing_units(units, params["expected_units"],
                                      params["main_unit_required"])
    if result["missing"]:
        result["msg"] = "expected but not answering: %s; answered: %s" % (
            ", ".join(result["missing"]), answered)
        module.fail_json(**result)
    result["msg"] = "%d units answered: %s" % (len(units), answered)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
