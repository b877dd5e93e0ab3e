# Copyright (c) the Sarn K7 Update Assistant developers
# MIT License (see LICENSE)
"""Writes summary.txt (a table) and summary.json from the sites' reports in one folder.

  mesh_summary.py FOLDER [--play ID --sites JSON-LIST] [--begin SITE | --done SITE]

Every <site>.json in the folder is one site's latest report from sarn-k7-update (or, when the
updater gave none, {"site_error": "..."}). A site is failed when its report has an error or a
unit that was neither updated nor planned (nor left out as not updatable).

When a site's update begins (--begin), its report is replaced by one that says the update did
not end, which its real report replaces when it ends (--done): a site whose host stopped
answering, or whose play was stopped, stays failed with that reason. The play's own record
(.play.json: the play's sites and which of them began) names the sites of the play that were
never reached (the play stopped before their wave): not_run. A new play ID starts a new record.
"""

import argparse
import json
import os
import sys

COUNTED = ("updated", "refused", "failed", "held_back")
DONE = ("updated", "planned", "not_updatable")
OWN_FILES = ("summary.json",)
PLAY_FILE = ".play.json"
NOT_ENDED = "the update did not end: the site host stopped answering, or the play was stopped"
NOT_RUN = "not reached: the play stopped before this site's wave"


def empty(site, status, error):
    return {"site": site, "status": status, "dry_run": False, "units": 0,
            **{k: 0 for k in COUNTED}, "not_accepted": 0, "not_updated": [], "error": error,
            "ended": None}


def site_summary(site, report):
    units = report.get("units") or []
    if "site_error" in report and not units:
        return empty(site, "failed", report["site_error"])
    counts = {k: sum(1 for u in units if u.get("outcome") == k) for k in COUNTED}
    not_updated = ["%s:%s %s" % (u.get("address") or "?", u.get("port", "?"), u.get("outcome"))
                   for u in units if u.get("updatable") and u.get("outcome") not in DONE]
    error = report.get("error")
    failed = (bool(error) or bool(not_updated) or "site_error" in report or
              not any(u.get("updatable") for u in units))
    if "site_error" in report:
        text = report["site_error"]
    elif error:
        text = "%s: %s" % (error.get("kind"), error.get("message"))
    else:
        text = None
    return {"site": site, "status": "failed" if failed else "ok",
            "dry_run": bool(report.get("dry_run")), "units": len(units), **counts,
            "not_accepted": sum(1 for u in units if u.get("outcome") == "not_accepted"),
            "not_updated": not_updated, "error": text, "ended": report.get("ended")}


def table(sites):
    head = ["site", "status", "updated", "refused", "failed", "held_back", "error"]
    rows = [[s["site"], s["status"] + (" (dry run)" if s["dry_run"] else ""),
             *(str(s[k]) for k in COUNTED), s["error"] or ""] for s in sites]
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in [head] + rows]
    return "\n".join(lines) + "\n"


def write(path, text):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temp, path)


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def update_play(folder, args):
    """The play's record after this call, or None when no play was named."""
    if args.play is None:
        return None
    path = os.path.join(folder, PLAY_FILE)
    play = read_json(path, {})
    if play.get("play") != args.play:
        play = {"play": args.play, "sites": [], "begun": []}
    for key, sites in (("sites", json.loads(args.sites or "[]")), ("begun", [args.begin])):
        play[key] = sorted(set(play[key]) | {s for s in sites if s})
    write(path, json.dumps(play, indent=2) + "\n")
    return play


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--play")
    parser.add_argument("--sites")
    parser.add_argument("--begin")
    parser.add_argument("--done")  # the site's report is in: only the summary is rewritten
    args = parser.parse_args(argv)
    folder = args.folder
    play = update_play(folder, args)
    if args.begin:
        write(os.path.join(folder, args.begin + ".json"),
              json.dumps({"site_error": NOT_ENDED}, indent=2) + "\n")

    reports = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json") and not name.startswith(".") and name not in OWN_FILES:
            reports[name[:-len(".json")]] = read_json(os.path.join(folder, name), {
                "site_error": "its report %s cannot be read" % name})
    sites = []
    for site in sorted(set(reports) | set(play["sites"] if play else [])):
        if play and site in play["sites"] and site not in play["begun"]:
            sites.append(empty(site, "not_run", NOT_RUN))
        else:
            sites.append(site_summary(site, reports.get(site, {"site_error": "no report"})))
    summary = {"sites": sites,
               "failed": [s["site"] for s in sites if s["status"] == "failed"],
               "not_run": [s["site"] for s in sites if s["status"] == "not_run"]}
    summary["rerun"] = sorted(summary["failed"] + summary["not_run"])
    write(os.path.join(folder, "summary.json"), json.dumps(summary, indent=2) + "\n")
    write(os.path.join(folder, "summary.txt"), table(sites))
    sys.stdout.write(table(sites))


if __name__ == "__main__":
    main(sys.argv[1:])
