"""The role's summary of all sites, written from a folder of reports and the play's record."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import runpy

SCRIPT = os.path.join(os.path.dirname(__file__), *[os.pardir] * 3, "roles", "mesh_update",
                      "files", "mesh_summary.py")


def unit(port, outcome, updatable=True):
    return {"address": "10.0.0.1", "port": port, "role": "slave", "updatable": updatable,
            "outcome": outcome}


# (site, report, status, updated, refused, failed, held_back, error)
SITES = [
    ("north", {"error": None, "units": [unit(22, "updated"), unit(23, "updated"),
                                        unit(24, "not_updatable", False)]},
     "ok", 2, 0, 0, 0, None),
    ("south", {"error": None, "units": [unit(22, "held_back"), unit(23, "refused"),
                                        unit(24, "failed")]},
     "failed", 0, 1, 1, 1, None),
    ("east", {"error": {"kind": "no_main_unit", "message": "no main unit answered"}, "units": []},
     "failed", 0, 0, 0, 0, "no_main_unit: no main unit answered"),
    ("west", {"site_error": "sarn-k7-update was not found on the PATH"},
     "failed", 0, 0, 0, 0, "sarn-k7-update was not found on the PATH"),
    ("plan", {"error": None, "dry_run": True, "units": [unit(22, "planned")]},
     "ok", 0, 0, 0, 0, None),
    ("empty", {"error": None, "units": [unit(22, "not_updatable", False)]},
     "failed", 0, 0, 0, 0, None),
    ("stopped", {"error": {"kind": "interrupted", "message": "interrupted by a signal"},
                 "units": [unit(22, "updated"), unit(23, "interrupted")],
                 "site_error": "Update the mesh: the update did not end within 8 s"},
     "failed", 1, 0, 0, 0, "Update the mesh: the update did not end within 8 s"),
]


def test_summary_of_every_site(tmp_path, monkeypatch, capsys):
    for site, report, *_expected in SITES:
        (tmp_path / (site + ".json")).write_text(json.dumps(report))
    (tmp_path / "summary.json").write_text("{}")  # the last summary is no site
    monkeypatch.setattr("sys.argv", ["mesh_summary.py", str(tmp_path)])
    runpy.run_path(SCRIPT, run_name="__main__")

    summary = json.loads((tmp_path / "summary.json").read_text())
    by_site = {s["site"]: s for s in summary["sites"]}
    assert sorted(by_site) == sorted(s[0] for s in SITES)
    for site, _site_report, status, updated, refused, failed, held_back, error in SITES:
        got = by_site[site]
        assert (got["status"], got["updated"], got["refused"], got["failed"], got["held_back"],
                got["error"]) == (status, updated, refused, failed, held_back, error), site
    assert summary["failed"] == sorted(s[0] for s in SITES if s[2] == "failed")
    assert by_site["south"]["not_updated"] == ["10.0.0.1:22 held_back", "10.0.0.1:23 refused",
                                               "10.0.0.1:24 failed"]

    table = (tmp_path / "summary.txt").read_text().splitlines()
    assert table == capsys.readouterr().out.splitlines()
    assert table[0].split() == ["site", "status", "updated", "refused", "failed", "held_back",
                                "error"]
    assert [line.split()[0] for line in table[1:]] == sorted(s[0] for s in SITES)
    assert "ok (dry run)" in next(line for line in table if line.startswith("plan"))
    assert not any(name.endswith(".tmp") for name in os.listdir(tmp_path))


def summarise(monkeypatch, folder, *args):
    monkeypatch.setattr("sys.argv", ["mesh_summary.py", str(folder)] + list(args))
    runpy.run_path(SCRIPT, run_name="__main__")
    return json.loads((folder / "summary.json").read_text())


def test_every_site_of_the_play(tmp_path, monkeypatch, capsys):
    """The play's record names the sites no report can: one that began and never ended, and
    one that was never reached; a new play forgets the last one's record."""
    play = ["--play", "run-1", "--sites", json.dumps(["a", "b", "c", "d"])]
    (tmp_path / "c.json").write_text(json.dumps({"error": None, "units": [unit(22, "updated")]}))
    (tmp_path / "old.json").write_text(json.dumps({"error": None, "units": [unit(22, "updated")]}))
    summarise(monkeypatch, tmp_path, *(play + ["--begin", "a"]))
    (tmp_path / "a.json").write_text(json.dumps({"error": None, "units": [unit(22, "updated")]}))
    summarise(monkeypatch, tmp_path, *(play + ["--done", "a"]))
    summary = summarise(monkeypatch, tmp_path, *(play + ["--begin", "b"]))
    by_site = {s["site"]: s for s in summary["sites"]}
    assert {k: v["status"] for k, v in by_site.items()} == {
        "a": "ok", "b": "failed", "c": "not_run", "d": "not_run", "old": "ok"}
    assert by_site["b"]["error"].startswith("the update did not end")
    assert by_site["c"]["error"].startswith("not reached") and by_site["c"]["updated"] == 0
    assert (summary["failed"], summary["not_run"], summary["rerun"]) == (
        ["b"], ["c", "d"], ["b", "c", "d"])
    capsys.readouterr()

    # The next play, of c alone: the others keep their last reports.
    summary = summarise(monkeypatch, tmp_path, "--play", "run-2", "--sites", '["c"]',
                        "--begin", "c")
    (tmp_path / "c.json").write_text(json.dumps({"error": None, "units": [unit(22, "updated")]}))
    summary = summarise(monkeypatch, tmp_path, "--play", "run-2", "--sites", '["c"]',
                        "--done", "c")
    assert [(s["site"], s["status"]) for s in summary["sites"]] == [
        ("a", "ok"), ("b", "failed"), ("c", "ok"), ("old", "ok")]
    assert summary["rerun"] == ["b"]
    assert json.loads((tmp_path / ".play.json").read_text())["sites"] == ["c"]
