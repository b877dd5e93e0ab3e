"""The runs of scripts/soak.sh, inside its private network namespace.

Each run: a mesh of one main unit and up to five satellites, each with a fault drawn at random
and the outcome that fault must give, and the network's faults (units that miss the first
discovery query, a datagram that is not a reply before the replies), which must change none;
the simulator; one `sarn-k7-update update --json` bounded
in time (with no upload limit or --parallel 1 to 3, drawn too); then the report is checked
against the faults, and the stored images against the image.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import time
import zlib

OWNER = "owner@example.com"
PASSWORD = "soak-mesh-password"
RUN_LIMIT_S = 150  # a whole run with retries of failing units ends well within this
RETRIES = 1

MISSED_QUERY_CHANCE = 0.25
DISCOVERY_NOISE_CHANCE = 0.3
DISCOVERY_NOISE_KINDS = ["too_short", "other_version", "length_mismatch", "header_error",
                         "bad_checksum", "not_utf8", "not_json", "no_reply_fields"]

# fault name -> (the unit's "faults", outcome as a satellite, attempts or None)
SATELLITE_FAULTS = {
    "none": ({}, "updated", 1),
    "slow": ({"slow_answer_ms": 3}, "updated", 1),
    "refuses_image": ({"upgrade_error": 12}, "refused", 1),
    "closes_every_time": ({"close_after_chunk": 2}, "failed", RETRIES + 1),
    "closes_once": ({"close_after_chunk": 2, "times": 1}, "updated", 2),
    "wrong_checksum": ({"wrong_checksum": 3}, "failed", RETRIES + 1),
    "wrong_tid_once": ({"wrong_tid": {"answer": 2, "opcode": 50183}, "times": 1}, "updated", 2),
    "refuses_login": ({"refuse_login": True}, "failed", 1),
    "other_model": ({}, "not_updatable", None),
}
# The main unit's first connection is the login check, so a fault meant for its first upload
# counts two connections.
MAIN_FAULTS = {
    "none": ({}, "updated", 1),
    "refuses_image": ({"upgrade_error": 7}, "refused", 1),
    "closes_every_time": ({"close_after_chunk": 2}, "failed", RETRIES + 1),
    "closes_once": ({"close_after_chunk": 2, "times": 2}, "updated", 2),
    "refuses_login": ({"refuse_login": True}, None, None),  # the account cannot be proven
}


def make_mesh(rng):
    main_fault = rng.choice(list(MAIN_FAULTS))
    units = [("main", "master", "K7", "1.0", main_fault, MAIN_FAULTS[main_fault])]
    for i in range(rng.randint(0, 5)):
        fault = rng.choice(list(SATELLITE_FAULTS))
        model = "K5" if fault == "other_model" else "K7"
        units.append((f"sat{i}", "slave", model, rng.choice(["1.0", "2.0", "3.0"]), fault,
                      SATELLITE_FAULTS[fault]))
    return units


def expected(units):
    """The outcome of every unit by name (absent: no report), and the exit code."""
    main = units[0]
    if main[4] == "refuses_login":
        return {}, 3
    outcomes = {u[0]: (u[5][1], u[5][2]) for u in units[1:]}
    satellites_done = all(o in ("updated", "refused", "not_updatable") for o, _ in outcomes.values())
    outcomes["main"] = (main[5][1], main[5][2]) if satellites_done else ("held_back", None)
    updatable = [o for o, _ in outcomes.values() if o != "not_updatable"]
    code = 0 if all(o == "updated" for o in updatable) else 1
    return outcomes, code


def start_simulator(args, mesh_path, state_dir):
    # In the soak's network of its own: the units on loopback, their discovery responder on
    # every address, where the updater's broadcast arrives.
    proc = subprocess.Popen([args.unitsim, "--mesh", mesh_path, "--state-dir", state_dir,
                             "--bind", "127.0.0.1", "--discovery-bind", "0.0.0.0"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 30
    for line in proc.stdout:
        if "sarn-k7-unitsim ready" in line:
            return proc
        if time.monotonic() > deadline:
            break
    proc.kill()
    raise RuntimeError("the simulator did not get ready")


def stop_simulator(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(args, rng, number):
    run_dir = os.path.join(args.work, f"run{number}")
    os.makedirs(run_dir)
    units = make_mesh(rng)
    mesh = {"units": []}
    # The network's own faults, which must change no outcome: a datagram that is not a reply
    # before the units answer, and units that miss the first query (a lost broadcast).
    if rng.random() < DISCOVERY_NOISE_CHANCE:
        mesh["discovery_noise"] = rng.choice(DISCOVERY_NOISE_KINDS)
    for index, (name, role, model, hw, _, (faults, _, _)) in enumerate(units):
        faults = dict(faults)
        if rng.random() < MISSED_QUERY_CHANCE:
            faults["discovery_ignore_first"] = 1
        mesh["units"].append({"name": name, "role": role, "device_model": model,
                              "hardware_version": hw, "ip": "127.0.0.1",
                              "qrx_port": 10022 + index, "owner_email": OWNER,
                              "password": PASSWORD, "reboot_seconds": 0, "faults": faults})
    mesh_path = os.path.join(run_dir, "mesh.json")
    with open(mesh_path, "w") as f:
        json.dump(mesh, f)
    image = os.urandom(rng.randint(1, 5 * 8156 + 17))
    image_path = os.path.join(run_dir, "image.bin")
    with open(image_path, "wb") as f:
        f.write(image)

    state_dir = os.path.join(run_dir, "state")
    sim = start_simulator(args, mesh_path, state_dir)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(run_dir, "data"))
    started = time.monotonic()
    try:
        parallel = rng.choice([None, 1, 2, 3])  # no limit, or uploads a few at a time
        # Every run starts with an empty roster: its units are accepted as the run finds them,
        # since what is soaked is the run's faults, not the question.
        command = [args.cli, "update", image_path, "--email", OWNER, "--password-stdin", "--json",
                   "--accept-new-units", "--retries", str(RETRIES)] + (["--parallel", str(parallel)] if parallel else [])
        done = subprocess.run(command,
                              input=PASSWORD + "\n", capture_output=True, text=True, env=env,
                              timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        stop_simulator(sim)
        return [f"did not end within {RUN_LIMIT_S} s"], units
    finally:
        seconds = time.monotonic() - started
    stop_simulator(sim)

    problems = []
    want, want_code = expected(units)
    if done.returncode != want_code:
        problems.append(f"exit code {done.returncode}, expected {want_code}")
    if done.returncode < 0:
        problems.append(f"ended by signal {-done.returncode}")
    if PASSWORD in done.stdout or PASSWORD in done.stderr:
        problems.append("the password was printed")
    if "Sanitizer" in done.stderr or "runtime error:" in done.stderr:
        problems.append("a sanitizer report: " + done.stderr[-2000:])
    try:
        report = json.loads(done.stdout)
    except ValueError:
        return problems + ["standard output is not one JSON document"], units
    if report["image"]["size"] != len(image) or \
            report["image"]["crc32"] != "%08X" % (zlib.crc32(image) & 0xFFFFFFFF):
        problems.append("the report's image is not the image")
    by_port = {u["port"]: u for u in report["units"]}
    names = {10022 + i: u[0] for i, u in enumerate(units)}
    got = {names.get(port, f"port {port}"): u for port, u in by_port.items()}
    if set(got) != set(want):
        problems.append(f"units reported {sorted(got)}, expected {sorted(want)}")
    for name, (outcome, attempts) in want.items():
        unit = got.get(name)
        if unit is None:
            continue
        if unit["outcome"] != outcome:
            problems.append(f"{name}: {unit['outcome']}, expected {outcome} "
                            f"({unit.get('error', '')})")
        if attempts is not None and unit.get("attempts") != attempts:
            problems.append(f"{name}: {unit.get('attempts')} attempts, expected {attempts}")
        stored_path = os.path.join(state_dir, name, "firmware.bin")
        stored = open(stored_path, "rb").read() if os.path.exists(stored_path) else None
        if (unit["outcome"] == "updated") != (stored == image):
            problems.append(f"{name}: reported {unit['outcome']}, but the stored image "
                            f"{'is' if stored == image else 'is not'} the image")
    return problems, units, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--unitsim", required=True)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    failed = 0
    longest = 0.0
    for number in range(1, args.runs + 1):
        result = one_run(args, rng, number)
        problems, units = result[0], result[1]
        if len(result) > 2:
            longest = max(longest, result[2])
        faults = ", ".join(f"{u[0]}:{u[4]}" for u in units)
        if problems:
            failed += 1
            print(f"run {number}: FAILED [{faults}]")
            for p in problems:
                print(f"    {p}")
        elif number % 10 == 0 or number == args.runs:
            print(f"run {number}: ok")
        sys.stdout.flush()
    print(f"soak: {args.runs - failed} of {args.runs} runs as expected, longest run {longest:.1f} s, "
          f"seed {args.seed}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
