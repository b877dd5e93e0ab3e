#!/usr/bin/env python3
"""Writes the starting inputs of each fuzz target into corpus/<target>/seed-*: well-formed
exchanges the fuzzers mutate from. The corpus that the fuzzers grew from them sits beside."""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

DATA, ASSOC_ACC = 5, 2
PUSH_ACK, PULL_ACK = 3, 5
C407, TOKEN_NEW = 0xC407, 1
CAPACITY_LARGE = 8156


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def reply(role="master", model="K7", hw="1.0", **more):
    result = {"ip": "10.0.0.2", "device_model": model, "hardware_version": hw, "role": role,
              "owner": "0123456789abcdef0123456789abcdef"}
    result.update(more)
    return json.dumps({"error_code": 0, "result": result}).encode()


def ctrl(code):
    return bytes([1, 1, code, 0])


def data_packet(opcode, flags, tid, total_checksum=0, total_size=0, cursor=0, payload=b""):
    # The checksum is left 0: the targets put the right one in (their "repair" option).
    return (ctrl(DATA) + struct.pack(">HBBII", 20 + len(payload), 0, 0, 0, 0) +
            struct.pack(">BBHBBHIII", 1, 2, opcode, flags, 0, tid, total_checksum, total_size,
                        cursor) + payload)


def pull_answer(opcode, tid, body, cursor=0, chunk=None):
    piece = body[cursor:cursor + (chunk or len(body))]
    return data_packet(opcode, PULL_ACK, tid, zlib.crc32(body), len(body), cursor, piece)


def seeds_unit_info():
    write("unit_info", "master", reply())
    write("unit_info", "port-text", reply("slave", qrx_port=["10022", "x"]))
    write("unit_info", "port-fraction", reply(qrx_port=[22.75]))
    write("unit_info", "port-empty", reply(qrx_port=[]))
    write("unit_info", "port-object", reply(qrx_port={"a": 1}))
    write("unit_info", "ip-null", reply(ip=None))
    write("unit_info", "error", json.dumps({"error_code": 3, "result": {}}).encode())


def seeds_qsn_receive():
    def framed(payloads):
        return b"".join(struct.pack(">H", len(p)) + p for p in payloads)
    # options bit 0: collect mode; bit 1: payloads wrapped into well-formed packets.
    write("qsn_receive", "find-master", bytes([2]) + framed([reply("slave"), reply()]))
    write("qsn_receive", "fallback-then-master",
          bytes([2]) + framed([reply(model="K5"), reply(hw="2.0")]))
    write("qsn_receive", "collect", bytes([3]) + framed([reply(), reply("slave"), reply()]))
    header = bytes([2, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) + b"[]"
    write("qsn_receive", "raw-header", bytes([0]) + framed([header]))


def seeds_qrx_receive():
    # packet class, delivery piece, options (bit 0: repair checksums, bit 1: associate first)
    stream = ctrl(ASSOC_ACC) + pull_answer(TOKEN_NEW, 0, b"token") + data_packet(1, PUSH_ACK, 0)
    write("qrx_receive", "assoc-then-packets", bytes([0, 0, 3]) + stream)
    write("qrx_receive", "large-in-pieces",
          bytes([2, 7, 1]) + pull_answer(C407, 1, bytes(range(256)) * 31))


def seeds_qrx_session():
    token = b"session-token"
    handshake = (ctrl(ASSOC_ACC) + data_packet(TOKEN_NEW, PUSH_ACK, 0) +
                 pull_answer(TOKEN_NEW, 0, token))
    # opcode choice, size choice, piece, options (bit 0: keep checksums as given; bit 1: assoc
    # and token first)
    answer = json.dumps({"error_code": 0, "message": "firmware installed, rebooting"}).encode()
    upload = (data_packet(C407, PUSH_ACK, 1, cursor=CAPACITY_LARGE) +
              data_packet(C407, PUSH_ACK, 1, cursor=CAPACITY_LARGE + 1) +
              pull_answer(C407, 1, answer))
    write("qrx_session", "upload-two-chunks", bytes([1, 4, 0, 2]) + handshake + upload)
    write("qrx_session", "token-only", bytes([0, 0, 0, 0]) + data_packet(TOKEN_NEW, PUSH_ACK, 0) +
          pull_answer(TOKEN_NEW, 0, token))
    early = pull_answer(C407, 0, answer)
    write("qrx_session", "early-reply", bytes([1, 1, 0, 0]) + early)
    long_reply = bytes(range(256)) * 12
    write("qrx_session", "reply-in-two-pulls", bytes([3, 0, 5, 0]) +
          data_packet(0x0123, PUSH_ACK, 0) + pull_answer(0x0123, 0, long_reply, 0, 988) +
          pull_answer(0x0123, 0, long_reply, 988, 988) +
          pull_answer(0x0123, 0, long_reply, 1976, 988) +
          pull_answer(0x0123, 0, long_reply, 2964, 988))


if __name__ == "__main__":
    seeds_unit_info()
    seeds_qsn_receive()
    seeds_qrx_receive()
    seeds_qrx_session()
