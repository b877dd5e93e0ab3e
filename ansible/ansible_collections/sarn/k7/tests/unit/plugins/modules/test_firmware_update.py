"""The firmware_update module's argument handling and its reading of the updater's answer,
run through AnsibleModule with the updater replaced by a recorded answer."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import sys

import pytest

# ansible/ holds ansible_collections/, the package the module's import path starts with.
sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 7)))

from ansible.module_utils import basic  # noqa: E402
from ansible.module_utils.common.text.converters import to_bytes  # noqa: E402
from ansible_collections.sarn.k7.plugins.module_utils import updater  # noqa: E402
from ansible_collections.sarn.k7.plugins.modules import firmware_update  # noqa: E402

PASSWORD = "pass word; $(rm -rf /)"
BASE = {"image": "/srv/k7.bin", "email": "owner@example.com", "password": PASSWORD}
UPDATER = "/opt/sarn/sarn-k7-update"
HEAD = [UPDATER, "update", "--email=owner@example.com", "--password-stdin", "--json"]
IMAGE = ["--", "/srv/k7.bin"]
SHA = "AB" * 32


class Ended(Exception):
    def __init__(self, failed, result):
        super().__init__(result.get("msg"))
        self.failed, self.result = failed, result


def unit(port, role, outcome):
    return {"address": "127.0.0.1", "port": port, "role": role, "model": "K7",
            "hardware_version": "1.0", "interface": "eth0", "updatable": True,
            "outcome": outcome}


def report(outcomes, error=None, dry_run=False):
    roles = ["master"] + ["slave"] * (len(outcomes) - 1)
    return {"format_version": 1, "command": "update", "error": error, "dry_run": dry_run,
            "units": [unit(10022 + i, r, o) for i, (r, o) in enumerate(zip(roles, outcomes))]}


UPDATED = (0, json.dumps(report(["updated", "updated", "updated"])))


def run_module(monkeypatch, args, answer=UPDATED, check_mode=False, found=UPDATER, diff=False,
               timed_out=False):
    """The module's end and every updater run it made, as (argv, standard input, timeout)."""
    calls = []
    module_args = dict(args, _ansible_check_mode=check_mode, _ansible_diff=diff)
    monkeypatch.setattr(basic, "_ANSIBLE_ARGS",
                        to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": module_args})))

    def run(argv, data=None, timeout=None):
        calls.append((argv, data, timeout))
        return answer[0], answer[1], "progress\n", timed_out

    def end(failed):
        def raise_(self, **result):
            raise Ended(failed, result)
        return raise_

    monkeypatch.setattr(updater, "run", run)
    monkeypatch.setattr(basic.AnsibleModule, "get_bin_path", lambda self, name, *a, **k: found)
    # Every path is an executable file but those under /nowhere.
    monkeypatch.setattr(updater.os, "access",
                        lambda path, mode: path is not None and not path.startswith("/nowhere/"))
    monkeypatch.setattr(basic.AnsibleModule, "exit_json", end(False))
    monkeypatch.setattr(basic.AnsibleModule, "fail_json", end(True))
    with pytest.raises(Ended) as ended:
        firmware_update.main()
    return ended.value, calls


# (name, options, check mode, the updater's arguments after HEAD)
COMMANDS = [
    ("the required options alone", {}, False, []),
    ("every option", {"sha256": SHA, "parallel": 4, "retries": 2, "wait_reboot": 300,
                      "interfaces": ["eth1", "wlan0"]}, False,
     ["--sha256", SHA.lower(), "--parallel", "4", "--retries", "2", "--wait-reboot", "300",
      "--interface=eth1", "--interface=wlan0"]),
    ("values that look like options",
     {"image": "--dry-run", "email": "-x@example.com", "interfaces": ["--verbose"]}, False, None),
    ("numbers given as text", {"parallel": "32", "retries": "0", "wait_reboot": "1.5"}, False,
     ["--parallel", "32", "--retries", "0", "--wait-reboot", "1.5"]),
    ("check mode is a dry run", {"retries": 1}, True, ["--retries", "1", "--dry-run"]),
    ("new units accepted", {"accept_new_units": True}, False, ["--accept-new-units"]),
    ("new units not accepted", {"accept_new_units": False, "timeout": 600}, False, []),
    ("a named executable", {"executable": "/usr/local/bin/k7"}, False, None),
]


@pytest.mark.parametrize("name,options,check_mode,tail", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_command_line(monkeypatch, name, options, check_mode, tail):
    ended, calls = run_module(monkeypatch, dict(BASE, **options), check_mode=check_mode)
    assert not ended.failed, ended.result
    [(cmd, data, timeout)] = calls
    assert timeout == options.get("timeout")
    if name == "a named executable":
        assert cmd == [options["executable"]] + HEAD[1:] + IMAGE
    elif tail is None:
        # The image only after "--", every other value joined to its option.
        assert cmd == [UPDATER, "update", "--email=-x@example.com", "--password-stdin", "--json",
                       "--interface=--verbose", "--", "--dry-run"]
    else:
        assert cmd == HEAD + tail + IMAGE
    # The password goes on standard input alone (the runner ends the line).
    assert data == PASSWORD
    assert not any(PASSWORD in part for part in cmd)
    assert ended.result["cmd"] == cmd


# (name, options, the message), none of which starts the updater
REFUSED = [
    ("no password", {"password": None}, "missing required arguments: password"),
    ("an empty password", {"password": ""}, "password must not be empty"),
    ("the text an unanswered prompt leaves", {"password": "None"}, "password must not be empty"),
    ("a password of two lines", {"password": "a\nb"}, "password must be one line"),
    ("no image", {"image": None}, "missing required arguments: image"),
    ("a short sha256", {"sha256": "ab" * 31}, "sha256 must be 64 hexadecimal digits"),
    ("a sha256 that is not hex", {"sha256": "g" * 64}, "sha256 must be 64 hexadecimal digits"),
    ("no upload at once", {"parallel": 0}, "parallel must be from 1 to 32"),
    ("too many at once", {"parallel": 33}, "parallel must be from 1 to 32"),
    ("negative retries", {"retries": -1}, "retries must be from 0 to 100"),
    ("retries that are no number", {"retries": "two"}, "retries"),
    ("a wait beyond an hour", {"wait_reboot": 3601}, "wait_reboot must be from 0 to 3600"),
    ("an empty interface name", {"interfaces": ["eth0", ""]}, "empty name"),
    ("no time at all", {"timeout": 0}, "timeout must be from 1 to 86400"),
    ("a timeout beyond a day", {"timeout": 86401}, "timeout must be from 1 to 86400"),
    ("an unknown option", {"pasword": "x"}, "Unsupported parameters"),
]


@pytest.mark.parametrize("name,options,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_options(monkeypatch, name, options, message):
    args = {k: v for k, v in dict(BASE, **options).items() if v is not None}
    ended, calls = run_module(monkeypatch, args)
    assert ended.failed and message in ended.result["msg"], ended.result
    assert calls == []
    assert PASSWORD not in json.dumps(ended.result)


@pytest.mark.parametrize("options,found,message", [
    ({}, None, "sarn-k7-update was not found on the PATH"),
    ({"executable": "/nowhere/k7"}, UPDATER, "/nowhere/k7 is not an executable file"),
])
def test_no_updater(monkeypatch, options, found, message):
    ended, calls = run_module(monkeypatch, dict(BASE, **options), found=found)
    assert ended.failed and message in ended.result["msg"] and calls == []
    assert ended.result["missing_updater"] is True


# (name, exit code, report, check mode, changed, failed, words of msg, not_updated)
ANSWERS = [
    ("every unit updated", 0, report(["updated", "updated", "updated"]), False, True, False,
     "updated: 3 units", []),
    ("a satellite refused", 1, report(["held_back", "refused", "updated"]), False, True, True,
     "units not updated: 127.0.0.1:10022 (held_back), 127.0.0.1:10023 (refused)",
     ["127.0.0.1:10022 (held_back)", "127.0.0.1:10023 (refused)"]),
    ("updated but not back", 1, report(["not_back"]), False, True, True,
     "127.0.0.1:10022 (not_back)", ["127.0.0.1:10022 (not_back)"]),
    ("the password refused", 3, report([], {"kind": "login_refused", "message": "refused"}),
     False, False, True, "login_refused: refused", []),
    ("no main unit", 4, report([], {"kind": "no_main_unit", "message": "none answered"}),
     False, False, True, "no_main_unit: none answered", []),
    ("nothing to update", 2, report([]), False, False, True, "no unit of the supported", []),
    ("a dry run's plan", 0, report(["planned", "planned"], dry_run=True), True, True, False,
     "planned: 2 units", []),
    ("a dry run with nothing to plan", 0, report(["not_updatable"], dry_run=True), True, False,
     False, "planned: 0 units", []),
    ("a new satellite not accepted", 1, report(["held_back", "not_accepted", "updated"]), False,
     True, True, "new to the account's roster, not accepted: 127.0.0.1:10023;",
     ["127.0.0.1:10022 (held_back)", "127.0.0.1:10023 (not_accepted)"]),
    ("a new main unit not accepted", 1,
     report([], {"kind": "not_accepted", "message": "a main unit new to the account"}), False,
     False, True, "not_accepted: a main unit new to the account", []),
]


@pytest.mark.parametrize("name,rc,answer,check_mode,changed,failed,msg,not_updated", ANSWERS,
                         ids=[a[0] for a in ANSWERS])
def test_answers(monkeypatch, name, rc, answer, check_mode, changed, failed, msg, not_updated):
    ended, _calls = run_module(monkeypatch, BASE, answer=(rc, json.dumps(answer)),
                               check_mode=check_mode)
    result = ended.result
    assert (ended.failed, result["changed"], result["rc"]) == (failed, changed, rc)
    assert msg in result["msg"] and result["not_updated"] == not_updated
    assert result["report"] == answer and result["units"] == answer["units"]


@pytest.mark.parametrize("output", ["", "Segmentation fault", "[1, 2]"])
def test_no_report(monkeypatch, output):
    ended, _calls = run_module(monkeypatch, BASE, answer=(139, output))
    assert ended.failed and "gave no report (exit code 139)" in ended.result["msg"]
    assert "report" not in ended.result


def test_stopped_at_the_timeout(monkeypatch):
    """The updater stopped at the bound: the host fails saying so, with what the units did."""
    cut = report(["interrupted", "updated", "not_started"],
                 {"kind": "interrupted", "message": "interrupted by a signal"})
    ended, calls = run_module(monkeypatch, dict(BASE, timeout=8), answer=(143, json.dumps(cut)),
                              timed_out=True)
    assert calls[0][2] == 8
    assert ended.failed and ended.result["timed_out"] is True
    assert ended.result["msg"] == ("the update did not end within 8 s (timeout) and was stopped; "
                                   "units not updated: 127.0.0.1:10022 (interrupted), "
                                   "127.0.0.1:10024 (not_started)")
    assert ended.result["report"] == cut


def with_image(answer):
    return dict(answer, image={"path": "/tmp/x.bin", "size": 1234, "sha256": "ab" * 32})


# (check mode, report, the diff's "after" lines)
DIFFS = [
    (True, with_image(report(["planned", "planned", "not_updatable"], dry_run=True)),
     ["127.0.0.1:10022 main unit K7 1.0: the image of 1234 bytes, SHA-256 " + "ab" * 32,
      "127.0.0.1:10023 satellite K7 1.0: the image of 1234 bytes, SHA-256 " + "ab" * 32,
      "127.0.0.1:10024 satellite K7 1.0: its present firmware (not_updatable)"]),
    (False, with_image(report(["updated", "failed"])),
     ["127.0.0.1:10022 main unit K7 1.0: the image of 1234 bytes, SHA-256 " + "ab" * 32,
      "127.0.0.1:10023 satellite K7 1.0: its present firmware (failed)"]),
]


@pytest.mark.parametrize("check_mode,answer,after", DIFFS)
def test_diff_shows_the_plan(monkeypatch, check_mode, answer, after):
    ended, _calls = run_module(monkeypatch, BASE, answer=(0, json.dumps(answer)),
                               check_mode=check_mode, diff=True)
    diff = ended.result["diff"]
    assert diff["after"].splitlines() == after
    assert len(diff["before"].splitlines()) == len(after)
    assert all(line.endswith("its present firmware (not announced)")
               for line in diff["before"].splitlines())


def test_no_diff_unless_asked(monkeypatch):
    ended, _calls = run_module(monkeypatch, BASE)
    assert "diff" not in ended.result
