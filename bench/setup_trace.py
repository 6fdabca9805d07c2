#!/usr/bin/env python3
"""Prints the packets of one tunnel set-up as the relay host saw them, one line each.

    setup_trace.py FILE.pcap -relay IP:PORT -client IP -agent IP [-secure yes] [-link-ms MS] [-until-ms MS]

FILE is a tcpdump capture (Ethernet) of the relay's port. Each line gives the time since the
client's first SYN (in ms and, with -link-ms, in round trips of one link), who sent it to whom, the
TCP flags that matter, the payload size and what it carries: the upgrade request's path (never
its headers), the answer's status line, WebSocket frames with their control messages, and the
kinds of the TLS records inside (end to end on ws; with -secure yes, the relay link's own). Pure ACKs are
left out, and so is what comes after -until-ms.
"""
import struct
import sys

HANDSHAKE = {1: "ClientHello", 2: "ServerHello", 4: "NewSessionTicket", 8: "EncryptedExtensions",
             11: "Certificate", 15: "CertificateVerify", 20: "Finished"}
RECORD = {20: "ccs", 21: "alert", 22: "handshake", 23: "data"}


def records(p):
    """The kinds of the TLS records in p (as far as they go)."""
    out = []
    i = 0
    while i + 5 <= len(p):
        kind, length = p[i], struct.unpack(">H", p[i + 3:i + 5])[0]
        if kind not in RECORD or p[i + 1] != 3:
            return None
        name = RECORD[kind]
        if kind == 22 and i + 5 < len(p):
            name = HANDSHAKE.get(p[i + 5], "handshake")
        out.append(f"{name}({length})")
        i += 5 + length
    return out or None


def tls_text(p):
    r = records(p)
    if r is None:
        return f"{len(p)} bytes"
    # Runs of the same record kind are counted, not repeated.
    parts, last, count = [], None, 0
    for x in r + [None]:
        k = x.split("(")[0] if x else None
        if k == last:
            count += 1
            continue
        if last is not None:
            parts.append(last if count == 1 else f"{last} x{count}")
        last, count = k, 1
    return "TLS " + ", ".join(parts)


def ws_frames(p):
    out = []
    i = 0
    while i + 2 <= len(p):
        b0, b1 = p[i], p[i + 1]
        op, masked, n = b0 & 15, b1 & 128, b1 & 127
        i += 2
        if n == 126:
            n = struct.unpack(">H", p[i:i + 2])[0]
            i += 2
        elif n == 127:
            n = struct.unpack(">Q", p[i:i + 8])[0]
            i += 8
        key = None
        if masked:
            key = p[i:i + 4]
            i += 4
        body = bytearray(p[i:i + n])
        if key:
            for j in range(len(body)):
                body[j] ^= key[j % 4]
        i += n
        if op == 1:
            out.append("text " + body.decode("utf-8", "replace")[:70])
        elif op == 2:
            out.append("binary[" + tls_text(bytes(body)) + "]")
        elif op == 8:
            out.append("close")
        elif op == 9:
            out.append("ping")
        elif op == 10:
            out.append("pong")
        elif op == 0:
            out.append(f"continuation({n})")
        else:
            return None
    return out or None


def describe(p, secure):
    if not p:
        return ""
    if secure:
        return tls_text(p)
    if p.startswith(b"GET "):
        line = p.split(b"\r\n", 1)[0].decode("latin-1")
        path = line.split(" ")[1] if " " in line else line
        # IDs shortened: the trace shows the kind of request, not whom it names.
        parts = [x if len(x) < 20 else x[:8] + "…" for x in path.split("/")]
        return "upgrade request GET " + "/".join(parts)
    if p.startswith(b"HTTP/1."):
        return "answer " + p.split(b"\r\n", 1)[0].decode("latin-1")
    frames = ws_frames(p)
    if frames is None:
        return f"{len(p)} bytes"
    return "; ".join(frames)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = argv[1]
    opts = {}
    rest = argv[2:]
    while rest:
        if len(rest) < 2 or not rest[0].startswith("-"):
            print(__doc__, file=sys.stderr)
            return 2
        opts[rest[0][1:]] = rest[1]
        rest = rest[2:]
    relay_ip, relay_port = opts["relay"].rsplit(":", 1)
    relay_port = int(relay_port)
    link = float(opts["link-ms"]) if opts.get("link-ms") else 0.0
    secure = opts.get("secure") == "yes"
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    nano = magic == 0xA1B23C4D
    linktype = struct.unpack("<I", data[20:24])[0]
    if linktype != 1:
        print(f"setup_trace: link type {linktype}, not Ethernet", file=sys.stderr)
        return 1
    i = 24
    t0 = None
    seen_syn = set()
    names = {}
    rows = []
    while i + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[i:i + 16])
        pkt = data[i + 16:i + 16 + incl]
        i += 16 + incl
        t = sec + frac / (1e9 if nano else 1e6)
        if len(pkt) < 14 + 20 or struct.unpack(">H", pkt[12:14])[0] != 0x0800:
            continue
        ip = pkt[14:]
        ihl = (ip[0] & 15) * 4
        if ip[9] != 6:
            continue
        total = struct.unpack(">H", ip[2:4])[0]
        src = ".".join(str(b) for b in ip[12:16])
        dst = ".".join(str(b) for b in ip[16:20])
        tcp = ip[ihl:total]
        sport, dport = struct.unpack(">HH", tcp[:4])
        off = (tcp[12] >> 4) * 4
        flags = tcp[13]
        payload = bytes(tcp[off:])
        to_relay = dst == relay_ip and dport == relay_port
        peer = (src, sport) if to_relay else (dst, dport)
        syn, fin, rst = flags & 2, flags & 1, flags & 4
        if syn and to_relay:
            seen_syn.add(peer)
        if peer not in names:
            who = "client" if peer[0] == opts.get("client") else "agent" if peer[0] == opts.get("agent") else peer[0]
            if who == "agent":
                who = "agent session" if peer in seen_syn else "agent control"
            names[peer] = who
        if not payload and not (syn or fin or rst):
            continue
        # The set-up starts with the client's SYN; keep-alives before it are not part of it.
        if t0 is None:
            if not (syn and to_relay and names[peer] == "client"):
                continue
            t0 = t
        f = ("SYN" if syn else "") + ("-ACK" if syn and flags & 16 else "") + (" FIN" if fin else "") + (" RST" if rst else "")
        who = names[peer]
        arrow = f"{who:>13} -> relay" if to_relay else f"relay -> {who:<13}"
        rows.append((t - t0, arrow, f.strip(), len(payload), describe(payload, secure)))
    print(f"{'ms':>8} {'RT':>6}  {'':<22} {'flags':<8} {'bytes':>6}  what")
    until = float(opts["until-ms"]) if opts.get("until-ms") else None
    for dt, arrow, f, n, what in rows:
        ms = dt * 1e3
        if until is not None and ms > until:
            break
        rt = f"{ms / link:6.2f}" if link > 0 else "     -"
        print(f"{ms:8.1f} {rt}  {arrow:<22} {f:<8} {n:>6}  {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
