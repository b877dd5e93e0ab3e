#!/usr/bin/env python3
"""ansible-test sanity with the system's own tools in place of its pinned ones.

ansible-test gives each sanity test a virtual environment of its own and fills it with pip from
the package index, at the versions its release pinned. Without the index that step fails before
any test runs. Here every such environment is a virtual environment that sees the system's site
packages instead (Debian's pylint, pycodestyle, yamllint, voluptuous, ...), except the import
test's, which stays empty so that it still shows a module importing anything beyond Ansible and
the standard library. The tests themselves are ansible-test's, unchanged.

  debian_sanity.py ANSIBLE-TEST-ARGUMENTS...   (run from the collection's root, as ansible-test)

It keeps its environments under ~/.ansible/test/debian-venv; point HOME elsewhere to keep them
apart.
"""

import importlib
import os
import subprocess
import sys

import yaml

# ansible-test's own entry point does the same checks and then calls this main.
from ansible_test._internal import main as ansible_test_main
from ansible_test._internal.commands import sanity
from ansible_test._internal.host_configs import VirtualPythonConfig


def environment(python, shared):
    path = os.path.join(os.path.expanduser("~/.ansible/test/debian-venv"),
                        "%s-%s" % (python.version, "system" if shared else "yaml"))
    interpreter = os.path.join(path, "bin", "python")
    if not os.path.exists(interpreter):
        argv = [python.path, "-m", "venv", "--without-pip", path]
        if shared:
            argv.insert(4, "--system-site-packages")
        subprocess.run(argv, check=True)
        if not shared:
            # The import test's environment holds PyYAML alone, as its pinned one does.
            site = subprocess.run([interpreter, "-c", "import sysconfig; "
                                   "print(sysconfig.get_paths()['purelib'])"],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
            system = os.path.dirname(os.path.dirname(yaml.__file__))
            for name in ("yaml", "_yaml"):
                if os.path.exists(os.path.join(system, name)):
                    os.symlink(os.path.join(system, name), os.path.join(site, name))
        # What ansible-test records once it has filled an environment: whether its PyYAML has
        # libyaml.
        with open(os.path.join(path, "meta.yaml.json"), "w", encoding="utf-8") as f:
            f.write("true" if hasattr(yaml, "CSafeLoader") else "false")
    return VirtualPythonConfig(version=python.version, path=interpreter,
                               system_site_packages=shared)


def create_sanity_virtualenv(args, python, name, coverage=False, minimize=False):
    del args, coverage, minimize
    return environment(python, shared=not name.startswith("import"))


def main():
    sanity.create_sanity_virtualenv = create_sanity_virtualenv
    # The import test took its own reference to the function when it was imported.
    importlib.import_module("ansible_test._internal.commands.sanity.import")\
        .create_sanity_virtualenv = create_sanity_virtualenv
    ansible_test_main(["ansible-test", "sanity"] + sys.argv[1:])


if __name__ == "__main__":
    main()
