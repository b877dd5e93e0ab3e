#!/usr/bin/env python3
"""The sarn.k7 collection by the ecosystem's own checks, offline.

  collection_checks.py --collection DIR

1. ansible-test sanity, every test, on a copy of the collection (debian_sanity.py: the system's
   tools in place of the versions ansible-test would fetch);
2. the tarball that ansible-galaxy builds holds the LICENSE;
3. ansible-lint's production profile on the collection installed from that tarball, with the
   role and the example playbooks among the files it checked.

Exit code 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

SKIP = 77
LIMIT_S = 300
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = ("ansible-test", "ansible-galaxy", "ansible-lint", "pylint", "pycodestyle", "yamllint")
# What production-profile lint must have looked at.
LINTED = ("examples/update_sites.yml", "examples/accept_units.yml",
          "roles/mesh_update/tasks/main.yml", "roles/mesh_update/tasks/accept.yml",
          "roles/mesh_update/meta/argument_specs.yml")


def interpreter_of(program):
    """The Python that runs `program` (its #! line), which has ansible-test's package."""
    with open(shutil.which(program)) as f:
        line = f.readline()
    return line[2:].split()[0] if line.startswith("#!") else sys.executable


def run(argv, env, cwd):
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=LIMIT_S,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout


def versions(env):
    lines = []
    for argv in (["ansible-test", "--version"], ["ansible-lint", "--version", "--nocolor"],
                 ["pylint", "--version"], ["pycodestyle", "--version"],
                 ["yamllint", "--version"]):
        _rc, out = run(argv, env, None)
        lines.append("%s: %s" % (argv[0], " ".join(out.split()[:6])))
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collection", required=True)
    args = parser.parse_args()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP
    root = tempfile.mkdtemp(prefix="sarn-collection-checks-")
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        # ansible-test keeps its environments and ansible-lint its cache under HOME.
        env.update(HOME=root, ANSIBLE_NOCOLOR="1", NO_COLOR="1", TERM="dumb",
                   ANSIBLE_LOCAL_TEMP=os.path.join(root, "ansible-tmp"))
        print("\n".join(versions(env)))
        failures = []

        copy = os.path.join(root, "source", "ansible_collections", "sarn", "k7")
        shutil.copytree(args.collection, copy,
                        ignore=shutil.ignore_patterns("__pycache__", "output", "*.tar.gz"))
        python = subprocess.run([interpreter_of("ansible-test"), "-c",
                                 "import sys; print('%d.%d' % sys.version_info[:2])"],
                                stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        rc, out = run([interpreter_of("ansible-test"), os.path.join(HERE, "debian_sanity.py"),
                       "--python", python, "--color", "no"], env, copy)
        ran = out.count('Running sanity test "')
        print("ansible-test sanity: %d tests, exit code %d" % (ran, rc))
        if rc != 0 or ran < 30:
            failures.append("ansible-test sanity:\n" + out)

        build = os.path.join(root, "build")
        rc, out = run(["ansible-galaxy", "collection", "build", copy, "--output-path", build],
                      env, root)
        tarballs = [n for n in os.listdir(build) if n.endswith(".tar.gz")] if rc == 0 else []
        if len(tarballs) != 1:
            failures.append("ansible-galaxy collection build:\n" + out)
            raise SystemExit
        with tarfile.open(os.path.join(build, tarballs[0])) as tarball:
            names = tarball.getnames()
        if "LICENSE" not in names:
            failures.append("no LICENSE in %s: %s" % (tarballs[0], names))

        installed = os.path.join(root, "installed")
        rc, out = run(["ansible-galaxy", "collection", "install", "--offline",
                       os.path.join(build, tarballs[0]), "-p", installed], env, root)
        if rc != 0:
            failures.append("ansible-galaxy collection install:\n" + out)
            raise SystemExit
        lint_env = dict(env, ANSIBLE_COLLECTIONS_PATH=installed)
        rc, out = run(["ansible-lint", "--profile", "production", "--nocolor", "-vv"], lint_env,
                      os.path.join(installed, "ansible_collections", "sarn", "k7"))
        print("ansible-lint: " + (out.strip().splitlines() or ["no output"])[-1])
        unchecked = [p for p in LINTED if p not in out]
        if rc != 0 or "Passed with production profile" not in out or unchecked:
            failures.append("ansible-lint (not checked: %s):\n%s" % (unchecked, out))
        if failures:
            print("FAILED:\n" + "\n\n".join(failures))
            return 1
        print("passed: ansible-test sanity, LICENSE in the tarball, ansible-lint production")
        return 0
    except SystemExit:
        print("FAILED:\n" + "\n\n".join(failures))
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
