#!/usr/bin/env python3
"""Five sites updated by Ansible plays, over real SSH and real networks.

Each site is a network namespace of its own with a simulated mesh (a main unit and two
satellites), an OpenSSH sshd and the updater; a control namespace reaches the sites over veth
links and runs ansible-playbook against them with the sarn.k7 collection installed from a built
tarball: a play without a password, sites that fail each their own way (a refused password, a
full disk, no updater, a host switched off), check mode, a rerun of the failed ones, the
example's waves stopping after a partly updated site, a stalled satellite cut at the site's
bound, the facts module, each site's units accepted once into the owner's roster, and a new
satellite that gets no password until it is accepted. The whole run sits in a user, mount,
network and PID namespace (`unshare`), so it needs no privileges, and every process it started
ends with it.

  many_sites_test.py --updater PATH --unitsim PATH --sshd PATH --collection DIR

Exit code 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import zlib

SKIP = 77
INSIDE = "SARN_ANSIBLE_TEST_INSIDE"
OWNER = "owner@example.com"
PASSWORD = "mesh-Owner-pass-7f3a9c"
WRONG_PASSWORD = "another-password-51"
SITES = ("site-a", "site-b", "site-c", "site-d", "site-e")
SSH_PORT = 2222
FIRST_UNIT_PORT = 10022
RUN_LIMIT_S = 500          # a bound against hangs, not a speed target
# The stalled site's mesh_update_timeout: at least this, and three times as long as the site's
# last update took (about 5 s here; more in a sanitizer build), so that its uploads have begun.
STALL_BOUND_S = 15
PLAY_LIMIT_S = 240
START_LIMIT_S = 60
TOOLS = ("ansible-playbook", "ansible-galaxy", "ansible-vault", "ssh", "ssh-keygen", "unshare",
         "nsenter", "ip")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(argv, **kwargs):
    kwargs.setdefault("timeout", START_LIMIT_S)
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)
    if done.returncode != 0:
        raise Failure("%s failed (%d):\n%s" % (" ".join(argv), done.returncode, done.stdout))
    return done.stdout


def wait_for(what, ready, limit=START_LIMIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


class Site:
    """One site host: a network namespace with a mesh, an sshd and the site's own account."""

    def __init__(self, index, name, root, args):
        self.index, self.name, self.args = index, name, args
        self.uid = 1000 + index
        self.dir = os.path.join(root, name)
        self.home = os.path.join(self.dir, "home")
        self.state = os.path.join(self.dir, "mesh")
        self.address = "10.29.%d.2" % index
        self.holder = self.mesh = self.sshd = None
        self.mesh_logs = []
        self.sshd_log = os.path.join(self.dir, "sshd.log")
        self.bin = os.path.join(self.dir, "bin")
        self.image_dir = os.path.join(self.home, "firmware")
        os.makedirs(self.home)
        os.makedirs(self.state)

    def netns(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def start_network(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        wait_for("the namespace of " + self.name,
                 lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != own)
        self.link = "veth-%s" % self.name[-1]
        run(["ip", "link", "add", self.link, "type", "veth", "peer", "name", "eth0", "netns",
             str(self.holder.pid)])
        run(["ip", "addr", "add", "10.29.%d.1/24" % self.index, "dev", self.link])
        self.switch(on=True)
        run(self.netns("sh", "-c", "ip link set lo up && ip addr add %s/24 dev eth0 && "
                       "ip link set eth0 up" % self.address))

    def start_mesh(self, password, faults=None, cellar=False):
        """(Re)starts the site's mesh, whose owner has `password`. Its units serve SSH at the
        site's own address on eth0, as a mesh on the site's network would (the updater does not
        hear units on loopback once it has a real network); its discovery responder hears the
        updater's broadcast on eth0, which Linux also delivers to the sending host's own
        sockets, and each unit answers from its own address. With `cellar`, a third satellite
        has joined the mesh."""
        self.stop_mesh()
        units = []
        for i, (name, role, hw) in enumerate((("main", "master", "1.0"), ("hall", "slave", "2.0"),
                                              ("attic", "slave", "3.0"), ("cellar", "slave", "2.0")
                                              )[:4 if cellar else 3]):
            units.append({"name": name, "role": role, "device_model": "K7",
                          "hardware_version": hw, "ip": self.address,
                          "qrx_port": FIRST_UNIT_PORT + i, "owner_email": OWNER,
                          "password": password, "reboot_seconds": 1,
                          "faults": (faults or {}).get(name, {})})
        mesh = os.path.join(self.dir, "mesh.json")
        with open(mesh, "w") as f:
            json.dump({"units": units}, f)
        self.mesh_logs.append(os.path.join(self.dir, "mesh-%d.log" % len(self.mesh_logs)))
        log = open(self.mesh_logs[-1], "w")
        self.mesh = subprocess.Popen(
            self.netns(self.args.unitsim, "--mesh", mesh, "--state-dir", self.state, "--bind",
                       self.address, "--discovery-bind", "0.0.0.0"),
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()

        def ready():
            check(self.mesh.poll() is None, "the mesh of %s ended:\n%s" % (self.name, self.log()))
            with open(self.mesh_logs[-1]) as f:
                return "sarn-k7-unitsim ready" in f.read()
        wait_for("the mesh of " + self.name, ready)

    def switch(self, on):
        """Switches the site host on or off, as the control machine sees it: its link goes down
        and with it the route to it."""
        run(["ip", "link", "set", self.link, "up" if on else "down"])
        if on:
            run(["ip", "route", "replace", "10.29.%d.0/24" % self.index, "dev", self.link])

    def updater_runs(self, command="update"):
        """The updater's command lines on this site host (the wrapper keeps each), oldest first."""
        runs = []
        for name in sorted(os.listdir(self.home)):
            if name.startswith("updater-") and name.endswith(".argv"):
                with open(os.path.join(self.home, name)) as f:
                    argv = f.read().splitlines()
                if command is None or argv[1:2] == [command]:
                    runs.append(argv)
        return runs

    def logins(self):
        with open(self.sshd_log) as f:
            return f.read().count("Accepted publickey")

    def stop_mesh(self):
        if self.mesh is not None:
            self.mesh.terminate()
            self.mesh.wait(START_LIMIT_S)
            self.mesh = None

    def start_sshd(self, host_key, authorized_keys, environment):
        config = os.path.join(self.dir, "sshd_config")
        set_env = " ".join('"%s=%s"' % item for item in environment.items())
        with open(config, "w") as f:
            f.write("ListenAddress %s:%d\n" % (self.address, SSH_PORT) +
                    "HostKey %s\n" % host_key +
                    "PidFile none\nUsePAM no\nStrictModes no\n"
                    "PubkeyAuthentication yes\nAuthorizedKeysFile %s\n" % authorized_keys +
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "AllowUsers %s\n" % self.name +
                    "AllowTcpForwarding no\nX11Forwarding no\nPermitTTY no\n"
                    "Subsystem sftp internal-sftp\n"
                    "SetEnv %s\n" % set_env)
        log = open(self.sshd_log, "w")
        # sshd started as root drops privileges with setgroups(), which a user namespace made
        # without privileges forbids; as the site's own account, in a nested user namespace, it
        # serves that one account, as OpenSSH's own tests run it.
        self.sshd = subprocess.Popen(
            self.netns("unshare", "--user", "--map-user=%d" % self.uid,
                       "--map-group=%d" % self.uid, self.args.sshd, "-D", "-e", "-f", config),
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()

        def listening():
            check(self.sshd.poll() is None, "sshd of %s ended:\n%s" % (self.name,
                                                                      open(self.sshd_log).read()))
            with socket.socket() as probe:
                probe.settimeout(1)
                return probe.connect_ex((self.address, SSH_PORT)) == 0
        wait_for("sshd of " + self.name, listening)

    def status(self, unit):
        with open(os.path.join(self.state, unit, "status.json")) as f:
            return json.load(f)

    def statuses(self):
        return {u: self.status(u) for u in ("main", "hall", "attic")}

    def log(self):
        text = ""
        for path in self.mesh_logs:
            with open(path) as f:
                text += f.read()
        return text

    def stop(self):
        for p in (self.sshd, self.mesh, self.holder):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


class Control:
    """The control machine: keys, known hosts, an installed collection and hermetic settings."""

    def __init__(self, root, args, sites):
        self.root, self.args, self.sites = root, args, sites
        self.dir = os.path.join(root, "control")
        self.reports = os.path.join(self.dir, "reports")
        self.outputs = []
        self.seconds = []
        os.makedirs(os.path.join(self.dir, "cp"))
        self.key = os.path.join(self.dir, "id_ed25519")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key])

    def write_settings(self, host_keys):
        known_hosts = os.path.join(self.dir, "known_hosts")
        with open(known_hosts, "w") as f:
            for site in self.sites:
                with open(host_keys[site.name] + ".pub") as pub:
                    f.write("[%s]:%d %s" % (site.address, SSH_PORT, pub.read()))
        self.config = os.path.join(self.dir, "ansible.cfg")
        ssh_args = ("-F /dev/null -o UserKnownHostsFile=%s -o GlobalKnownHostsFile=/dev/null "
                    "-o StrictHostKeyChecking=yes -o IdentityFile=%s -o IdentitiesOnly=yes "
                    "-o BatchMode=yes -o ControlMaster=auto -o ControlPersist=60s "
                    # A site host switched off after the last play leaves its connection open
                    # for ControlPersist: its keepalives find it gone within seconds.
                    "-o ServerAliveInterval=1 -o ServerAliveCountMax=3"
                    % (known_hosts, self.key))
        with open(self.config, "w") as f:
            f.write("[defaults]\n"
                    "inventory = %s\n" % os.path.join(self.dir, "inventory.ini") +
                    "host_key_checking = True\nretry_files_enabled = False\nforks = 5\n"
                    "interpreter_python = /usr/bin/python3\nnocows = True\n"
                    "local_tmp = %s\n" % os.path.join(self.dir, "ansible-local") +
                    "remote_tmp = ~/.ansible/tmp\n"
                    "[ssh_connection]\n"
                    "ssh_args = %s\n" % ssh_args +
                    "control_path_dir = %s\n" % os.path.join(self.dir, "cp") +
                    "pipelining = True\n")
        with open(os.path.join(self.dir, "inventory.ini"), "w") as f:
            f.write("[sites]\n")
            for site in self.sites:
                # site-c looks for its mesh on the named interface alone; site-a's pre-check
                # expects its three units by name.
                extra = {"site-c": " mesh_update_interfaces='[\"eth0\"]'",
                         "site-a": " mesh_update_expected_units='%s'" % json.dumps(
                             ["%s:%d" % (site.address, FIRST_UNIT_PORT + i) for i in range(3)])}
                f.write("%s ansible_host=%s ansible_user=%s%s\n" % (
                    site.name, site.address, site.name, extra.get(site.name, "")))
            f.write("[sites:vars]\nansible_port=%d\n" % SSH_PORT +
                    "mesh_update_email=%s\n" % OWNER +
                    "mesh_update_image_dest=~/firmware/k7.bin\n"
                    "mesh_update_retries=0\nmesh_update_parallel=2\n"
                    "mesh_update_scan_timeout=0.5\n"
                    "mesh_update_reports_dir=%s\n" % self.reports)
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith("ANSIBLE_"):
                del self.env[name]
        self.env.update({
            "HOME": self.dir, "ANSIBLE_CONFIG": self.config,
            "ANSIBLE_HOME": os.path.join(self.dir, ".ansible"),
            "ANSIBLE_COLLECTIONS_PATH": os.path.join(self.dir, "collections"),
            "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0", "TERM": "dumb",
        })
        # The password from Ansible Vault, as the example playbook's comment says.
        self.vault_pass = os.path.join(self.dir, "vault-pass")
        with open(self.vault_pass, "w") as f:
            f.write("vault-key-for-the-test\n")
        self.secret = os.path.join(self.dir, "mesh_password.yml")
        with open(self.secret, "w") as f:
            f.write('mesh_password: "%s"\n' % PASSWORD)
        self.ansible(["ansible-vault", "encrypt", "--vault-password-file", self.vault_pass,
                      self.secret])
        with open(self.secret) as f:
            check(f.read().startswith("$ANSIBLE_VAULT"), "the password file is not encrypted")
        # A playbook of every site at once, beside the example's canary waves.
        self.all_at_once = os.path.join(self.dir, "all_at_once.yml")
        with open(self.all_at_once, "w") as f:
            f.write("- hosts: sites\n  gather_facts: false\n  roles:\n"
                    "    - role: sarn.k7.mesh_update\n"
                    "      vars:\n        mesh_update_password: \"{{ mesh_password }}\"\n")
        self.example = os.path.join(self.dir, "update_sites.yml")
        shutil.copy(os.path.join(self.args.collection, "examples", "update_sites.yml"),
                    self.example)
        self.accept = os.path.join(self.dir, "accept_units.yml")
        shutil.copy(os.path.join(self.args.collection, "examples", "accept_units.yml"),
                    self.accept)

    def ansible(self, argv, expect=0, limit=START_LIMIT_S):
        start = time.monotonic()
        done = subprocess.run(argv, env=self.env, cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=limit,
                              stdin=subprocess.DEVNULL)
        self.outputs.append((argv, done.stdout + done.stderr))
        self.seconds.append(time.monotonic() - start)
        if expect is not None and done.returncode != expect:
            raise Failure("%s: exit code %d, not %d\n%s%s" % (" ".join(argv), done.returncode,
                                                             expect, done.stdout, done.stderr))
        return done

    def install_collection(self):
        build = os.path.join(self.dir, "build")
        self.ansible(["ansible-galaxy", "collection", "build", self.args.collection,
                      "--output-path", build])
        tarballs = [n for n in os.listdir(build) if n.endswith(".tar.gz")]
        check(tarballs == ["sarn-k7-1.1.0.tar.gz"], "built: %s" % tarballs)
        with tarfile.open(os.path.join(build, tarballs[0])) as tarball:
            check("LICENSE" in tarball.getnames(), "no LICENSE in %s" % tarball.getnames())
        self.ansible(["ansible-galaxy", "collection", "install", "--offline",
                      os.path.join(build, tarballs[0]), "-p", self.env["ANSIBLE_COLLECTIONS_PATH"]])
        doc = self.ansible(["ansible-doc", "sarn.k7.firmware_update"]).stdout
        for text in ("password", "check mode", "EXAMPLES", "RETURN VALUES", "not_updated",
                     "accept_new_units", "timeout"):
            check(text in doc, "ansible-doc shows no %r:\n%s" % (text, doc))
        doc = self.ansible(["ansible-doc", "sarn.k7.mesh_facts"]).stdout
        check("sarn_k7_units" in doc, "ansible-doc shows no facts:\n%s" % doc)

    def play(self, playbook, image, *extra, expect=0):
        argv = ["ansible-playbook", "-v", "-e", "@" + self.secret, "--vault-password-file",
                self.vault_pass, "-e", "mesh_update_image=" + image, playbook, *extra]
        return self.ansible(argv, expect=expect, limit=PLAY_LIMIT_S)

    def summary(self, folder=None):
        with open(os.path.join(folder or self.reports, "summary.json")) as f:
            return json.load(f)

    def report(self, site, folder=None):
        with open(os.path.join(folder or self.reports, site + ".json")) as f:
            return json.load(f)

    def host_vars(self, site, values):
        """Sets a site's own variables for the next plays (None: none)."""
        folder = os.path.join(self.dir, "host_vars")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, site.name + ".json")
        if values is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "w") as f:
                json.dump(values, f)


def recap(output):
    """PLAY RECAP's counters per host: {"site-a": {"ok": 5, "changed": 1, ...}}."""
    hosts = {}
    for line in output[output.rfind("PLAY RECAP"):].splitlines()[1:]:
        if ":" in line and "=" in line:
            name, counters = line.split(":", 1)
            hosts[name.strip()] = {k: int(v) for k, v in
                                   (item.split("=") for item in counters.split())}
    return hosts


def statuses_of(sites):
    return {site.name: site.statuses() for site in sites}


def uploads_of(sites):
    """What each unit received; a dry run logs in (a password attempt) but sends nothing."""
    return {site.name: {unit: (status["outcome"], status["bytes_received"],
                               status.get("image_crc32"))
                        for unit, status in site.statuses().items()} for site in sites}


def seconds_of(stamp):
    """A report's UTC time ("2027-01-03T10:54:31.156Z") in seconds."""
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def write_image(path, size, seed):
    data = bytes((i * seed + (i >> 8)) & 0xFF for i in range(size))
    with open(path, "wb") as f:
        f.write(data)
    return data


def expect_installed(site, units, data):
    crc = zlib.crc32(data)
    for unit in units:
        status = site.status(unit)
        check(status["outcome"] == "installed" and status["image_crc32"] == crc,
              "%s %s did not install the image: %s" % (site.name, unit, status))
        with open(os.path.join(site.state, unit, "firmware.bin"), "rb") as f:
            check(f.read() == data, "%s %s holds another image" % (site.name, unit))


def scenario(root, args):
    sites = [Site(i + 1, name, root, args) for i, name in enumerate(SITES)]
    control = None
    try:
        # Accounts: root (the control machine's user) and one account per site host.
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write("root:x:0:0:root:%s:/bin/sh\n" % os.path.join(root, "control"))
            for s in sites:
                f.write("%s:x:%d:%d:site:%s:/bin/sh\n" % (s.name, s.uid, s.uid, s.home))
        with open(os.path.join(root, "group"), "w") as f:
            f.write("root:x:0:\n" + "".join("%s:x:%d:\n" % (s.name, s.uid) for s in sites))
        for name in ("passwd", "group"):
            run(["mount", "--bind", os.path.join(root, name), "/etc/" + name])
        run(["ip", "link", "set", "lo", "up"])

        control = Control(root, args, sites)
        authorized = os.path.join(root, "authorized_keys")
        shutil.copy(control.key + ".pub", authorized)
        # The updater from the build tree is the one on the site's PATH, behind a wrapper that
        # keeps its command line and its output (as Ansible never sees them: Ansible masks the
        # password wherever it finds it); a sanitizer's settings reach it as they reach the tests.
        wrapper = os.path.join(root, "sarn-k7-update")
        with open(wrapper, "w") as f:
            # SIGTERM, which the module sends to the updater's process group at its bound, is
            # for the updater: the wrapper waits for it and hands on its report.
            f.write('#!/bin/sh\n'
                    "trap '' TERM\n"
                    'log="$HOME/updater-$(date +%s%N)"\n'
                    'printf "%s\\n" "$0" "$@" > "$log.argv"\n'
                    '"$SARN_REAL_UPDATER" "$@" > "$log.out" 2> "$log.err"\n'
                    'status=$?\n'
                    'cat "$log.out"; cat "$log.err" >&2\n'
                    'exit $status\n')
        os.chmod(wrapper, 0o755)
        host_keys = {}
        for site in sites:
            # Each site host has the updater on its own PATH, so that one can lack it.
            os.makedirs(site.bin)
            os.symlink(wrapper, os.path.join(site.bin, "sarn-k7-update"))
            environment = {"PATH": site.bin + ":/usr/bin:/bin", "SARN_REAL_UPDATER": args.updater}
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
                if os.environ.get(name):
                    environment[name] = os.environ[name]
            site.start_network()
            host_keys[site.name] = os.path.join(site.dir, "host_key")
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_keys[site.name]])
            site.start_mesh(PASSWORD)
            site.start_sshd(host_keys[site.name], authorized, environment)
        control.write_settings(host_keys)
        control.install_collection()

        image = os.path.join(control.dir, "firmware.bin")
        data = write_image(image, 3 * 8156 + 100, 7)
        a, b, c, d, e = sites
        every_unit = ("main", "hall", "attic")

        # 1. No terminal, no Vault: the prompt cannot ask, and the play stops before any site.
        done = control.ansible(["ansible-playbook", "-e", "mesh_update_image=" + image,
                                control.example], expect=None, limit=PLAY_LIMIT_S)
        check(done.returncode != 0 and "No password for the mesh owner's account" in done.stdout,
              "the play without a password:\n%s" % done.stdout[-3000:])
        for site in sites:
            check(site.logins() == 0 and site.updater_runs(None) == [] and
                  site.status("main")["password_attempts"] == 0,
                  "the play without a password touched %s" % site.name)

        # The owner's roster: each site's units accepted once, by their keys alone.
        done = control.ansible(["ansible-playbook", control.accept], limit=PLAY_LIMIT_S)
        check(all(c["changed"] == 1 for c in recap(done.stdout).values()),
              "the first accept run changed no roster:\n%s" % done.stdout[-3000:])
        for site in sites:
            check(all(s["password_attempts"] == 0 for s in site.statuses().values()),
                  "accepting %s's units sent a password" % site.name)

        # 2. Every site at once, each failing its own way but site-a: site-b's mesh refuses the
        #    password, site-c's disk is full, site-d has no updater, site-e is switched off.
        b.start_mesh(WRONG_PASSWORD)
        os.makedirs(c.image_dir)
        run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", c.image_dir])
        os.remove(os.path.join(d.bin, "sarn-k7-update"))
        e.switch(on=False)
        runs_before = {site.name: len(site.updater_runs(None)) for site in sites}
        control.play(control.all_at_once, image, expect=None)
        summary = control.summary()
        by_site = {s["site"]: s for s in summary["sites"]}
        check(summary["failed"] == ["site-b", "site-c", "site-d", "site-e"] and
              by_site["site-a"]["status"] == "ok" and by_site["site-a"]["updated"] == 3,
              "summary of the failing sites: %s" % summary)
        for site, words in ((b, "login_refused"), (c, "disk full on the site host"),
                            (d, "sarn-k7-update was not found on the PATH"),
                            (e, "the site host did not answer")):
            error = by_site[site.name]["error"] or ""
            check(words in error, "%s's error: %s" % (site.name, error))
            check(control.report(site.name).get("site_error", words) != "the update did not run",
                  "%s's report: %s" % (site.name, control.report(site.name)))
        expect_installed(a, every_unit, data)
        check(all(s["outcome"] == "idle" for site in (b, c, d, e)
                  for s in site.statuses().values()), "a failed site's units took an upload")
        check(b.status("main")["password_attempts"] > 0, "site-b's mesh was never asked")
        check(c.updater_runs() == [] and len(d.updater_runs(None)) == runs_before["site-d"],
              "the update ran on a site with a full disk or without an updater")
        check(not os.path.exists(os.path.join(d.image_dir, "k7.bin")),
              "the image was copied to the site without an updater")
        failed_summary = summary

        # 3. Mended, the example in check mode with --diff: each site's plan, "changed" once
        #    per site (the plan alone), the plans apart and the last real summary left alone.
        b.start_mesh(PASSWORD)
        run(["umount", c.image_dir])
        os.symlink(os.path.join(root, "sarn-k7-update"), os.path.join(d.bin, "sarn-k7-update"))
        e.switch(on=True)
        before = uploads_of(sites)
        images = {site.name: sorted(os.listdir(site.image_dir)) if os.path.isdir(site.image_dir)
                  else None for site in sites}
        done = control.play(control.example, image, "--check", "--diff")
        check(control.summary() == failed_summary, "check mode changed the real summary: %s"
              % control.summary())
        plans = os.path.join(control.reports, "plans")
        plan_summary = control.summary(plans)
        check([s["site"] for s in plan_summary["sites"]] == list(SITES) and
              plan_summary["failed"] == [] and plan_summary["not_run"] == [],
              "check mode summary: %s" % plan_summary)
        counts = recap(done.stdout)
        check(all(counts[site.name]["changed"] == 1 and counts[site.name]["failed"] == 0
                  for site in sites), "check mode's changed counts: %s" % counts)
        check(done.stdout.count("K7 2.0: the image of %d bytes" % len(data)) == len(sites),
              "--diff shows no plan:\n%s" % done.stdout[-3000:])
        for site in sites:
            report = control.report(site.name, plans)
            check(report["dry_run"] is True and
                  [u["outcome"] for u in report["units"]] == ["planned"] * 3,
                  "%s check mode report: %s" % (site.name, report))
            check((sorted(os.listdir(site.image_dir)) if os.path.isdir(site.image_dir)
                   else None) == images[site.name], "check mode left an image on " + site.name)
        check(uploads_of(sites) == before, "a unit took an upload in check mode")

        # 4. The sites to run again, as the summary lists them: the four failed ones are updated,
        #    site-a is left alone, and its image is not copied again.
        before = statuses_of([a])
        copied = os.stat(os.path.join(a.image_dir, "k7.bin")).st_mtime_ns
        control.play(control.all_at_once, image, "--limit", ",".join(failed_summary["rerun"]))
        for site in (b, c, d, e):
            expect_installed(site, every_unit, data)
        check(statuses_of([a]) == before, "site-a was updated again")
        check(os.stat(os.path.join(a.image_dir, "k7.bin")).st_mtime_ns == copied,
              "site-a's image was copied again")
        summary = control.summary()
        check(len(summary["sites"]) == 5 and summary["rerun"] == [] and
              all(s["updated"] == 3 and s["status"] == "ok" for s in summary["sites"]),
              "summary after the rerun: %s" % summary)
        with open(os.path.join(control.reports, "summary.txt")) as f:
            table = f.read().splitlines()
        check(len(table) == 6 and all(any(line.startswith(n) for line in table) for n in SITES),
              "summary table:\n%s" % "\n".join(table))

        # 5. The example's waves [1, 2, 50%]: site-c, of the second wave, is partly updated (its
        #    attic refuses the image), and the third wave (site-d, site-e) never starts.
        second = os.path.join(control.dir, "firmware-2.bin")
        data2 = write_image(second, 2 * 8156, 11)
        c.start_mesh(PASSWORD, faults={"attic": {"upgrade_error": 12}})
        before = statuses_of([d, e])
        done = control.play(control.example, second, expect=None)
        check(done.returncode != 0, "the play went on after a partly updated site")
        summary = control.summary()
        check(summary["failed"] == ["site-c"] and summary["not_run"] == ["site-d", "site-e"] and
              summary["rerun"] == ["site-c", "site-d", "site-e"],
              "the waves' summary: %s" % summary)
        for site in (a, b):
            expect_installed(site, every_unit, data2)
        check(c.status("attic")["outcome"] == "install_failed", "site-c's attic took the image")
        check(statuses_of([d, e]) == before, "the third wave ran")
        for site in (d, e):
            check("[%s]" % site.name not in done.stdout, "%s was in the play" % site.name)
        check(a.updater_runs("scan"), "the pre-check did not scan site-a")

        # 6. A satellite that stalls mid-upload holds its site until the site's bound alone.
        a.start_mesh(PASSWORD, faults={"hall": {"drip_upload_answer_ms": 2000}})
        report = control.report("site-a")
        bound = max(STALL_BOUND_S, 1 + int(3 * (seconds_of(report["ended"]) -
                                                seconds_of(report["started"]))))
        control.host_vars(a, {"mesh_update_timeout": bound})
        start = time.monotonic()
        control.play(control.all_at_once, image, "--limit", "site-a", expect=2)
        took = time.monotonic() - start
        control.host_vars(a, None)
        error = control.summary()["sites"][0]["error"] or ""
        print("the stalled site's play took %.1f s, its bound %d s" % (took, bound))
        check("did not end within %d s" % bound in error, "site-a's error: %s" % error)
        check(took < bound + 40, "the stalled site took %.0f s" % took)
        # The hall holds the image but its answer never comes; the main unit is never started.
        outcomes = {u["port"]: u["outcome"] for u in control.report("site-a")["units"]}
        check(outcomes == {FIRST_UNIT_PORT: "not_started", FIRST_UNIT_PORT + 1: "interrupted",
                           FIRST_UNIT_PORT + 2: "updated"}, "site-a's units: %s" % outcomes)

        # 7. The facts module against a site: its units, read-only, no password.
        done = control.ansible(["ansible", "site-b", "-m", "sarn.k7.mesh_facts", "-a",
                                "timeout=0.5"])
        facts = json.loads(done.stdout[done.stdout.index("{"):])["ansible_facts"]
        check(sorted((u["port"], u["role"], u["hardware_version"], u["updatable"],
                      u["interface"]) for u in facts["sarn_k7_units"]) ==
              [(FIRST_UNIT_PORT, "master", "1.0", True, "eth0"),
               (FIRST_UNIT_PORT + 1, "slave", "2.0", True, "eth0"),
               (FIRST_UNIT_PORT + 2, "slave", "3.0", True, "eth0")] and
              all(u["address"] == b.address for u in facts["sarn_k7_units"]),
              "site-b's facts: %s" % facts)
        check(facts["sarn_k7_updater"]["path"].endswith("/sarn-k7-update"),
              "site-b's updater: %s" % facts)

        # 8. A satellite new at site-b gets no password: the site fails naming it; accepted
        #    once, it is updated with the rest.
        b.start_mesh(PASSWORD, cellar=True)
        cellar = "%s:%d" % (b.address, FIRST_UNIT_PORT + 3)
        done = control.play(control.all_at_once, image, "--limit", "site-b", expect=2)
        check("not accepted: " + cellar in done.stdout, "the new unit is not named:\n%s"
              % done.stdout[-3000:])
        check(b.status("cellar")["password_attempts"] == 0, "the new unit got the password")
        site_b = control.summary()["sites"][1]
        check(site_b["status"] == "failed" and site_b["updated"] == 3 and
              site_b["not_updated"] == [cellar + " not_accepted"],
              "site-b with the new unit: %s" % site_b)
        done = control.ansible(["ansible-playbook", control.accept, "--limit", "site-b"],
                               limit=PLAY_LIMIT_S)
        check(recap(done.stdout)["site-b"]["changed"] == 1 and
              "accepted SHA256:" in done.stdout, "accepting the new unit:\n%s" % done.stdout)
        control.play(control.all_at_once, image, "--limit", "site-b")
        expect_installed(b, every_unit + ("cellar",), data)

        # The password is in no output, no report, no log and no command line; Ansible masked
        # it nowhere (no "********"), so no result held it either.
        places = [(" ".join(argv), text) for argv, text in control.outputs]
        for argv, text in control.outputs:
            masked = [line for line in text.splitlines() if "********" in line and
                      not line.startswith(("PLAY ", "TASK ", "RUNNING HANDLER ",
                                           "NO MORE HOSTS"))]
            check(not masked, "Ansible masked the password in %s:\n%s"
                  % (" ".join(argv), "\n".join(masked)[:3000]))
        for folder in (control.reports, plans):
            for name in os.listdir(folder):
                if os.path.isfile(os.path.join(folder, name)):
                    with open(os.path.join(folder, name)) as f:
                        places.append((name, f.read()))
        for site in sites:
            places += [(site.name + " sshd log", open(site.sshd_log).read()),
                       (site.name + " mesh log", site.log())]
            for name in sorted(os.listdir(site.home)):
                if name.startswith("updater-"):
                    with open(os.path.join(site.home, name)) as f:
                        places.append((site.name + " " + name, f.read()))
        for where, text in places:
            check(PASSWORD not in text and WRONG_PASSWORD not in text,
                  "the password shows in " + where)
        # Updates: site-a and site-b in 2, five in 3, four in 4, three in 5, site-a in 6, site-b
        # twice in 8.
        runs = {site.name: site.updater_runs() for site in sites}
        check([len(runs[n]) for n in SITES] == [4, 6, 3, 2, 2],
              "the updater's runs: %s" % {n: len(r) for n, r in runs.items()})
        # The role's options reach the updater (0 too), the site's own interface list as well.
        for name, argvs in runs.items():
            for argv in argvs:
                check("--password-stdin" in argv and "--retries\n0" in "\n".join(argv) and
                      "--parallel\n2" in "\n".join(argv) and
                      ("--interface=eth0" in argv) == (name == "site-c"),
                      "the updater's command line on %s: %s" % (name, argv))
        print("each Ansible command took (s): " + " ".join("%.1f" % t for t in control.seconds))
        print("passed: no password, four failures and their rerun, check mode, waves that stop, "
              "a stalled site at its bound, facts, the roster")
        return 0
    except Exception as failure:  # a Failure, or a step that ended in an exception
        print("FAILED:", failure)
        if control is not None and control.outputs:
            argv, text = control.outputs[-1]
            print("last command:", " ".join(argv), "\n", text[-6000:])
        for site in sites:
            print("--- %s mesh log (end) ---\n%s" % (site.name, site.log()[-2000:]))
        return 1
    finally:
        for site in sites:
            site.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--unitsim", required=True)
    parser.add_argument("--sshd", required=True)
    parser.add_argument("--collection", required=True)
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    for name in ("updater", "unitsim", "sshd", "collection"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if os.environ.get(INSIDE):
        return scenario(args.inside, args)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if not os.access(args.sshd, os.X_OK):
        missing.append(args.sshd + " (scripts/packages.sh: sarn_fetch_test_ssh_servers)")
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP
    root = tempfile.mkdtemp(prefix="sarn-ansible-")
    os.chmod(root, 0o755)
    try:
        env = dict(os.environ, **{INSIDE: "1"})
        argv = ["unshare", "--map-root-user", "--mount", "--net", "--pid", "--fork",
                "--mount-proc", "--kill-child", sys.executable, os.path.abspath(__file__),
                "--inside", root] + sys.argv[1:]
        try:
            return subprocess.run(argv, env=env, timeout=RUN_LIMIT_S).returncode
        except subprocess.TimeoutExpired:
            print("FAILED: the play test did not end within %d s" % RUN_LIMIT_S)
            return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
