#!/usr/bin/env python3
"""Three sites updated by one Ansible play, over real SSH and real networks.

Each site is a network namespace of its own with a simulated mesh (a main unit and two
satellites), an OpenSSH sshd and the updater; a control namespace reaches the sites over veth
links and runs ansible-playbook against them with the sarn.k7 collection installed from a built
tarball. The whole run sits in a user, mount, network and PID namespace (`unshare`), so it needs
no privileges, and every process it started ends with it.

  many_sites_test.py --updater PATH --unitsim PATH --sshd PATH --collection DIR

Exit code 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
INSIDE = "SARN_ANSIBLE_TEST_INSIDE"
OWNER = "owner@example.com"
PASSWORD = "mesh-Owner-pass-7f3a9c"
WRONG_PASSWORD = "another-password-51"
SITES = ("site-a", "site-b", "site-c")
SSH_PORT = 2222
FIRST_UNIT_PORT = 10022
RUN_LIMIT_S = 500          # a bound against hangs, not a speed target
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
        os.makedirs(self.home)
        os.makedirs(self.state)

    def netns(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def start_network(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        wait_for("the namespace of " + self.name,
                 lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != own)
        link = "veth-%s" % self.name[-1]
        run(["ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns",
             str(self.holder.pid)])
        run(["ip", "addr", "add", "10.29.%d.1/24" % self.index, "dev", link])
        run(["ip", "link", "set", link, "up"])
        run(self.netns("sh", "-c", "ip link set lo up && ip addr add %s/24 dev eth0 && "
                       "ip link set eth0 up" % self.address))

    def start_mesh(self, password):
        """(Re)starts the site's mesh, whose owner has `password`. Its units serve SSH at the
        site's own address on eth0, as a mesh on the site's network would (the updater does not
        hear units on loopback once it has a real network); its discovery responder hears the
        updater's broadcast on eth0, which Linux also delivers to the sending host's own
        sockets, and each unit answers from its own address."""
        self.stop_mesh()
        units = []
        for i, (name, role, hw) in enumerate((("main", "master", "1.0"), ("hall", "slave", "2.0"),
                                              ("attic", "slave", "3.0"))):
            units.append({"name": name, "role": role, "device_model": "K7",
                          "hardware_version": hw, "ip": self.address,
                          "qrx_port": FIRST_UNIT_PORT + i, "owner_email": OWNER,
                          "password": password, "reboot_seconds": 1})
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
                    "-o BatchMode=yes -o ControlMaster=auto -o ControlPersist=60s"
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
                # site-c looks for its mesh on the named interface alone.
                f.write("%s ansible_host=%s ansible_user=%s%s\n" % (
                    site.name, site.address, site.name,
                    " mesh_update_interfaces='[\"eth0\"]'" if site.name == "site-c" else ""))
            f.write("[sites:vars]\nansible_port=%d\n" % SSH_PORT +
                    "mesh_update_email=%s\n" % OWNER +
                    "mesh_update_image_dest=~/firmware/k7.bin\n"
                    "mesh_update_retries=0\nmesh_update_parallel=2\n"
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

    def ansible(self, argv, expect=0, limit=START_LIMIT_S):
        done = subprocess.run(argv, env=self.env, cwd=self.dir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=limit,
                              stdin=subprocess.DEVNULL)
        self.outputs.append((argv, done.stdout + done.stderr))
        if expect is not None and done.returncode != expect:
            raise Failure("%s: exit code %d, not %d\n%s%s" % (" ".join(argv), done.returncode,
                                                             expect, done.stdout, done.stderr))
        return done

    def install_collection(self):
        build = os.path.join(self.dir, "build")
        self.ansible(["ansible-galaxy", "collection", "build", self.args.collection,
                      "--output-path", build])
        tarballs = [n for n in os.listdir(build) if n.endswith(".tar.gz")]
        check(tarballs == ["sarn-k7-1.0.0.tar.gz"], "built: %s" % tarballs)
        self.ansible(["ansible-galaxy", "collection", "install", "--offline",
                      os.path.join(build, tarballs[0]), "-p", self.env["ANSIBLE_COLLECTIONS_PATH"]])
        doc = self.ansible(["ansible-doc", "sarn.k7.firmware_update"]).stdout
        for text in ("password", "check mode", "EXAMPLES", "RETURN VALUES", "not_updated"):
            check(text in doc, "ansible-doc shows no %r:\n%s" % (text, doc))

    def play(self, playbook, image, *extra, expect=0):
        argv = ["ansible-playbook", "-v", "-e", "@" + self.secret, "--vault-password-file",
                self.vault_pass, "-e", "mesh_update_image=" + image, playbook, *extra]
        return self.ansible(argv, expect=expect, limit=PLAY_LIMIT_S)

    def summary(self):
        with open(os.path.join(self.reports, "summary.json")) as f:
            return json.load(f)

    def report(self, site):
        with open(os.path.join(self.reports, site + ".json")) as f:
            return json.load(f)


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
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        wrapper = os.path.join(bin_dir, "sarn-k7-update")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n'
                    'log="$HOME/updater-$(date +%s%N)"\n'
                    'printf "%s\\n" "$0" "$@" > "$log.argv"\n'
                    '"$SARN_REAL_UPDATER" "$@" > "$log.out" 2> "$log.err"\n'
                    'status=$?\n'
                    'cat "$log.out"; cat "$log.err" >&2\n'
                    'exit $status\n')
        os.chmod(wrapper, 0o755)
        environment = {"PATH": bin_dir + ":/usr/bin:/bin", "SARN_REAL_UPDATER": args.updater}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if os.environ.get(name):
                environment[name] = os.environ[name]
        host_keys = {}
        for site in sites:
            site.start_network()
            host_keys[site.name] = os.path.join(site.dir, "host_key")
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_keys[site.name]])
            site.start_mesh(PASSWORD)
            site.start_sshd(host_keys[site.name], authorized, environment)
        control.write_settings(host_keys)
        control.install_collection()

        image = os.path.join(control.dir, "firmware.bin")
        data = write_image(image, 3 * 8156 + 100, 7)

        # 1. Check mode, in the example's canary waves: every site planned, nothing uploaded,
        #    no image left on a site host.
        control.play(control.example, image, "--check")
        summary = control.summary()
        check([s["site"] for s in summary["sites"]] == list(SITES) and summary["failed"] == [],
              "check mode summary: %s" % summary)
        for site in sites:
            report = control.report(site.name)
            check(report["dry_run"] is True and
                  [u["outcome"] for u in report["units"]] == ["planned"] * 3,
                  "%s check mode report: %s" % (site.name, report))
            for unit, status in site.statuses().items():
                check(status["outcome"] == "idle" and status["bytes_received"] == 0,
                      "%s %s received an upload in check mode: %s" % (site.name, unit, status))
            check(not os.path.exists(os.path.join(site.home, "firmware")),
                  "check mode left the image on %s" % site.name)

        # 2. site-b's mesh refuses the password: it fails alone, the other two are updated.
        sites[1].start_mesh(WRONG_PASSWORD)
        control.play(control.all_at_once, image, expect=2)
        summary = control.summary()
        check(summary["failed"] == ["site-b"], "summary after site-b failed: %s" % summary)
        check("login_refused" in (summary["sites"][1]["error"] or ""),
              "site-b's error: %s" % summary["sites"][1])
        for site in (sites[0], sites[2]):
            expect_installed(site, ("main", "hall", "attic"), data)
        check(all(s["outcome"] == "idle" for s in sites[1].statuses().values()),
              "site-b's units took an upload: %s" % sites[1].statuses())
        check(sites[1].status("main")["password_attempts"] > 0, "site-b's mesh was never asked")
        before = {s.name: s.statuses() for s in (sites[0], sites[2])}
        copied = os.stat(os.path.join(sites[1].home, "firmware", "k7.bin")).st_mtime_ns

        # 3. The failed list, mended, again: site-b is updated alone.
        sites[1].start_mesh(PASSWORD)
        control.play(control.all_at_once, image, "--limit", ",".join(summary["failed"]))
        expect_installed(sites[1], ("main", "hall", "attic"), data)
        for site in (sites[0], sites[2]):
            check(site.statuses() == before[site.name], "%s was updated again" % site.name)
        check(os.stat(os.path.join(sites[1].home, "firmware", "k7.bin")).st_mtime_ns == copied,
              "the unchanged image was copied again")
        summary = control.summary()
        check(len(summary["sites"]) == 3 and summary["failed"] == [] and
              all(s["updated"] == 3 and s["status"] == "ok" for s in summary["sites"]),
              "summary after the rerun: %s" % summary)
        with open(os.path.join(control.reports, "summary.txt")) as f:
            table = f.read().splitlines()
        check(len(table) == 4 and all(any(line.startswith(n) for line in table) for n in SITES),
              "summary table:\n%s" % "\n".join(table))

        # 4. Canary waves: the first site fails, and no other site is touched.
        sites[0].start_mesh(WRONG_PASSWORD)
        before = {s.name: s.statuses() for s in sites[1:]}
        second = os.path.join(control.dir, "firmware-2.bin")
        write_image(second, 2 * 8156, 11)
        done = control.play(control.example, second, expect=None)
        check(done.returncode != 0, "the canary play succeeded")
        check(control.summary()["failed"] == ["site-a"], "canary summary: %s" % control.summary())
        for site in sites[1:]:
            check(site.statuses() == before[site.name], "%s was updated after the canary failed"
                  % site.name)
            check("[%s]" % site.name not in done.stdout, "%s was in the play:\n%s"
                  % (site.name, done.stdout))

        # The password is in no output, no report, no log and no command line; Ansible masked
        # it nowhere (no "********"), so no result held it either.
        places = [(" ".join(argv), text) for argv, text in control.outputs]
        for argv, text in control.outputs:
            masked = [line for line in text.splitlines() if "********" in line and
                      not line.startswith(("PLAY ", "TASK ", "RUNNING HANDLER "))]
            check(not masked, "Ansible masked the password in %s:\n%s"
                  % (" ".join(argv), "\n".join(masked)[:3000]))
        for name in os.listdir(control.reports):
            with open(os.path.join(control.reports, name)) as f:
                places.append((name, f.read()))
        runs = 0
        for site in sites:
            places += [(site.name + " sshd log", open(site.sshd_log).read()),
                       (site.name + " mesh log", site.log())]
            for name in sorted(os.listdir(site.home)):
                if name.startswith("updater-"):
                    with open(os.path.join(site.home, name)) as f:
                        places.append((site.name + " " + name, f.read()))
                    runs += name.endswith(".argv")
        # Check mode on three sites, two plays of two sites and one, and the canary alone.
        check(runs == 3 + 3 + 1 + 1, "the updater ran %d times" % runs)
        for where, text in places:
            check(PASSWORD not in text and WRONG_PASSWORD not in text,
                  "the password shows in " + where)
        # The role's options reach the updater (0 too), the site's own interface list as well.
        argvs = [(w, t.splitlines()) for w, t in places if w.endswith(".argv")]
        for where, argv in argvs:
            check("--password-stdin" in argv and "--retries\n0" in "\n".join(argv) and
                  "--parallel\n2" in "\n".join(argv) and
                  ("--interface=eth0" in argv) == where.startswith("site-c"),
                  "the updater's command line on %s: %s" % (where, argv))
        print("passed: three sites, check mode, a refused site, a limited rerun, a canary wave")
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
