"""The mesh_facts module: its command lines, the facts it makes of a scan, and its pre-check."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 7)))

from ansible.module_utils import basic  # noqa: E402
from ansible.module_utils.common.text.converters import to_bytes  # noqa: E402
from ansible_collections.sarn.k7.plugins.module_utils import updater  # noqa: E402
from ansible_collections.sarn.k7.plugins.modules import mesh_facts  # noqa: E402

UPDATER = "/opt/sarn/sarn-k7-update"


class Ended(Exception):
    def __init__(self, failed, result):
        super().__init__(result.get("msg"))
        self.failed, self.result = failed, result


def unit(port, role, **extra):
    return dict({"address": "10.0.0.2", "port": port, "role": role, "model": "K7",
                 "hardware_version": "2.0", "interface": "eth0", "updatable": True}, **extra)


SCAN = {"format_version": 1, "command": "scan", "error": None,
        "units": [unit(10023, "slave", fingerprint="SHA256:abc", accepted=False),
                  unit(10022, "master")]}
NONE_ANSWERED = {"format_version": 1, "command": "scan", "units": [],
                 "error": {"kind": "no_main_unit", "message": "no unit answered"}}


def run_module(monkeypatch, args, scan=(0, SCAN), check_mode=False):
    calls = []
    monkeypatch.setattr(basic, "_ANSIBLE_ARGS", to_bytes(json.dumps(
        {"ANSIBLE_MODULE_ARGS": dict(args, _ansible_check_mode=check_mode)})))

    def run(argv, data=None, timeout=None):
        calls.append((argv, data, timeout))
        if argv[1] == "--version":
            return 0, "sarn-k7-update 1.0.0\n", "", False
        return scan[0], json.dumps(scan[1]), "", False

    def end(failed):
        def raise_(self, **result):
            raise Ended(failed, result)
        return raise_

    monkeypatch.setattr(updater, "run", run)
    monkeypatch.setattr(updater.os, "access", lambda path, mode: True)
    monkeypatch.setattr(basic.AnsibleModule, "get_bin_path", lambda self, name, *a, **k: UPDATER)
    monkeypatch.setattr(basic.AnsibleModule, "exit_json", end(False))
    monkeypatch.setattr(basic.AnsibleModule, "fail_json", end(True))
    with pytest.raises(Ended) as ended:
        mesh_facts.main()
    return ended.value, calls


@pytest.mark.parametrize("check_mode", [False, True])
def test_units_as_facts(monkeypatch, check_mode):
    ended, calls = run_module(monkeypatch, {"timeout": 3, "interfaces": ["eth0", "-x"]},
                              check_mode=check_mode)
    assert not ended.failed and ended.result["changed"] is False
    assert [c[0] for c in calls] == [[UPDATER, "--version"],
                                     [UPDATER, "scan", "--json", "--timeout", "3",
                                      "--interface=eth0", "--interface=-x"]]
    assert all(c[1] is None for c in calls)  # no password, ever
    facts = ended.result["ansible_facts"]
    assert facts["sarn_k7_updater"] == {"path": UPDATER, "version": "1.0.0"}
    main_unit, satellite = facts["sarn_k7_units"]
    assert main_unit == {"address": "10.0.0.2", "port": 10022, "role": "master",
                         "main_unit": True, "model": "K7", "hardware_version": "2.0",
                         "interface": "eth0", "updatable": True}
    assert (satellite["fingerprint"], satellite["accepted"], satellite["main_unit"]) == (
        "SHA256:abc", False, False)
    assert ended.result["msg"] == ("2 units answered: 10.0.0.2:10022 (main unit), "
                                   "10.0.0.2:10023 (satellite)")


def test_keys_with_the_account(monkeypatch):
    keyed = dict(SCAN, units=[
        unit(10022, "master", fingerprint="SHA256:main", accepted=True),
        unit(10023, "slave", fingerprint="SHA256:new", accepted=False),
        unit(10024, "slave", fingerprint=None, accepted=False, error_kind="connection",
             error="no key exchange with 10.0.0.2:10024: Connection refused")])
    ended, calls = run_module(monkeypatch, {"email": "owner@example.com"}, scan=(0, keyed))
    assert not ended.failed
    assert calls[1][0] == [UPDATER, "scan", "--json", "--email", "owner@example.com"]
    assert calls[1][1] is None  # no password, ever
    assert [(u["port"], u["fingerprint"], u["accepted"], u.get("error_kind"))
            for u in ended.result["ansible_facts"]["sarn_k7_units"]] == [
        (10022, "SHA256:main", True, None), (10023, "SHA256:new", False, None),
        (10024, None, False, "connection")]
    assert "Connection refused" in ended.result["units"][2]["error"]


def test_only_the_updater(monkeypatch):
    ended, calls = run_module(monkeypatch, {"scan": False})
    assert not ended.failed and [c[0] for c in calls] == [[UPDATER, "--version"]]
    assert "sarn_k7_units" not in ended.result["ansible_facts"]


# (name, options, scan, failed, missing)
CHECKS = [
    ("every expected unit", {"expected_units": ["10.0.0.2", "10.0.0.2:10023"],
                             "main_unit_required": True}, (0, SCAN), False, []),
    ("a unit missing", {"expected_units": ["10.0.0.2:10024", "10.0.0.3"]}, (0, SCAN), True,
     ["10.0.0.2:10024", "10.0.0.3"]),
    ("no unit answered, none expected", {}, (4, NONE_ANSWERED), False, []),
    ("no unit answered, a main unit required", {"main_unit_required": True},
     (4, NONE_ANSWERED), True, ["main unit"]),
]


@pytest.mark.parametrize("name,options,scan,failed,missing", CHECKS, ids=[c[0] for c in CHECKS])
def test_precheck(monkeypatch, name, options, scan, failed, missing):
    ended, _calls = run_module(monkeypatch, options, scan=scan)
    assert (ended.failed, ended.result["missing"]) == (failed, missing), name
    if failed:
        assert ended.result["msg"].startswith("expected but not answering: " + ", ".join(missing))


@pytest.mark.parametrize("options,message", [
    ({"timeout": 0}, "timeout must be from 0.1 to 60"),
    ({"interfaces": [""]}, "empty name"),
    ({"email": " "}, "email must not be empty"),
    ({"expected_units": [":22"]}, "expected_units must be ADDRESS or ADDRESS:PORT"),
])
def test_refused_options(monkeypatch, options, message):
    ended, calls = run_module(monkeypatch, options)
    assert ended.failed and message in ended.result["msg"] and calls == []


def test_a_failed_scan(monkeypatch):
    broken = dict(NONE_ANSWERED, error={"kind": "internal", "message": "cannot send"})
    ended, _calls = run_module(monkeypatch, {}, scan=(70, broken))
    assert ended.failed and ended.result["msg"] == "internal: cannot send"
