#!/usr/bin/env python3
"""Writes summary.txt (a table) and summary.json from the sites' reports in one folder.

Every <site>.json in the folder is one site's latest report from sarn-k7-update (or, when the
updater gave none, {"site_error": "..."}). A site is failed when its report has an error or a
unit that was neither updated nor planned (nor left out as not updatable).
"""

import json
import os
import sys

COUNTED = ("updated", "refused", "failed", "held_back")
DONE = ("updated", "planned", "not_updatable")
OWN_FILES = ("summary.json",)


def site_summary(site, report):
    if "site_error" in report:
        return {"site": site, "status": "failed", "dry_run": False, "units": 0,
                **{k: 0 for k in COUNTED}, "not_updated": [], "error": report["site_error"]}
    units = report.get("units") or []
    counts = {k: sum(1 for u in units if u.get("outcome") == k) for k in COUNTED}
    not_updated = ["%s:%s %s" % (u.get("address") or "?", u.get("port", "?"), u.get("outcome"))
                   for u in units if u.get("updatable") and u.get("outcome") not in DONE]
    error = report.get("error")
    failed = bool(error) or bool(not_updated) or not any(u.get("updatable") for u in units)
    return {"site": site, "status": "failed" if failed else "ok",
            "dry_run": bool(report.get("dry_run")), "units": len(units), **counts,
            "not_updated": not_updated,
            "error": ("%s: %s" % (error.get("kind"), error.get("message"))) if error else None,
            "ended": report.get("ended")}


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


def main(folder):
    sites = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json") or name in OWN_FILES:
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            sites.append(site_summary(name[:-len(".json")], json.load(f)))
    summary = {"sites": sites, "failed": [s["site"] for s in sites if s["status"] == "failed"]}
    write(os.path.join(folder, "summary.json"), json.dumps(summary, indent=2) + "\n")
    write(os.path.join(folder, "summary.txt"), table(sites))
    sys.stdout.write(table(sites))


if __name__ == "__main__":
    main(sys.argv[1])
