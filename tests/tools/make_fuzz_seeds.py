#!/usr/bin/python3
"""Writes the binary seed inputs of the fuzz targets under tests/fuzz/corpus.

    make_fuzz_seeds.py <repo root> <prs_write binary>

Text seeds (YAML profiles, links, HTTP requests) are checked in by hand; this
script makes the binary ones with the project's own writers (prs_write, the
geodata fixture writer) or from their wire formats, and its outputs are
checked in too, so CI never needs to run it. Run it again after a format
change: `cmake --build --preset default --target prs_write &&
tests/tools/make_fuzz_seeds.py . build/default/tests/tools/prs_write`.
"""
import os
import struct
import subprocess
import sys
import tempfile

root, prs_write = sys.argv[1], os.path.abspath(sys.argv[2])
corpus = os.path.join(root, "tests", "fuzz", "corpus")


def put(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- rule sets: prs files, and the bare sets inside them -------------------
DOMAINS = "+.example.com\nexact.org\n*.wild.net\nxn--fiqs8s.cn\n.suffix.io\n"
CIDRS = "10.0.0.0/8\n192.168.1.0/24\n1.2.3.4/32\n2001:db8::/32\n::ffff:0:0/96\nfe80::/10\n"
PRS_HEADER = 4 + 1 + 8 + 8  # magic, behaviour, count, extra length (no extra)

with tempfile.TemporaryDirectory() as tmp:
    for kind, lines in (("domain", DOMAINS), ("ipcidr", CIDRS)):
        path = os.path.join(tmp, kind + ".prs")
        subprocess.run([prs_write, kind, path], input=lines.encode(), check=True)
        packed = open(path, "rb").read()
        raw = subprocess.run(["zstd", "-q", "-dc", path], capture_output=True,
                             check=True).stdout
        # The fuzzer compresses what follows an odd first byte itself, so the
        # raw form reaches the parser as well as the decoder.
        put("proxycore_component_ruleset_prs_fuzzer", kind + ".prs", b"\x00" + packed)
        put("proxycore_component_ruleset_prs_fuzzer", kind + "-raw.prs", b"\x01" + raw)
        bare = raw[PRS_HEADER:]
        if kind == "domain":
            put("proxycore_component_trie_domain_set_fuzzer", "rules.bin", bare)
        else:
            put("proxycore_component_cidr_ipcidr_set_fuzzer", "v4-v6.bin", bare)

    # --- geodata: GeoSite and GeoIP files with a "cn" entry --------------------
    subprocess.run([sys.executable, os.path.join(root, "tests/tools/make_geodata.py"), root, tmp],
                   check=True)
    for name in ("GeoSite.dat", "GeoIP.dat"):
        put("proxycore_component_geodata_loader_fuzzer", name,
            open(os.path.join(tmp, name), "rb").read())


# --- DNS messages ----------------------------------------------------------
def name(n):
    out = b""
    for label in n.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def header(id_, flags, qd, an, ns, ar):
    return struct.pack(">HHHHHH", id_, flags, qd, an, ns, ar)


def rr(owner, type_, ttl, rdata, class_=1):
    return owner + struct.pack(">HHIH", type_, class_, ttl, len(rdata)) + rdata


OPT = rr(b"\x00", 41, 0, b"", class_=1232)  # EDNS0, 1232-byte payload
q = name("example.com") + struct.pack(">HH", 1, 1)
put("proxycore_dns_msg_fuzzer", "a_query_edns.bin", header(0x1234, 0x0120, 1, 0, 0, 1) + q + OPT)
# Answers point back at the question name (0xc00c) as servers do.
ans = (rr(b"\xc0\x0c", 1, 300, bytes([93, 184, 216, 34])) +
       rr(b"\xc0\x0c", 28, 60, bytes.fromhex("20010db8000000000000000000000001")))
put("proxycore_dns_msg_fuzzer", "a_aaaa_answer.bin",
    header(0x1234, 0x8180, 1, 2, 0, 1) + q + ans + OPT)
soa = (name("ns.example.com") + b"\x05admin\xc0\x0c" +
       struct.pack(">IIIII", 2024010101, 7200, 3600, 1209600, 300))
put("proxycore_dns_msg_fuzzer", "nxdomain_soa.bin",
    header(0x0001, 0x8183, 1, 0, 1, 0) + q + rr(b"\xc0\x0c", 6, 300, soa))
txt = b"\x0bhello world\x00"
mx = struct.pack(">H", 10) + b"\x04mail\xc0\x0c"
put("proxycore_dns_msg_fuzzer", "txt_mx_answer.bin",
    header(0x0002, 0x8180, 1, 2, 0, 0) + name("example.com") + struct.pack(">HH", 255, 1) +
    rr(b"\xc0\x0c", 16, 30, txt) + rr(b"\xc0\x0c", 15, 30, mx))


# --- TLS ClientHello with SNI, ALPN and supported versions -----------------
def ext(type_, body):
    return struct.pack(">HH", type_, len(body)) + body


host = b"fuzz.example.org"
sni = struct.pack(">H", len(host) + 3) + b"\x00" + struct.pack(">H", len(host)) + host
alpn_list = b"\x02h2\x08http/1.1"
exts = (ext(0, sni) + ext(16, struct.pack(">H", len(alpn_list)) + alpn_list) +
        ext(43, b"\x04\x03\x04\x03\x03") + ext(10, b"\x00\x04\x00\x1d\x00\x17") +
        ext(13, b"\x00\x04\x04\x03\x08\x04"))
body = (b"\x03\x03" + bytes(range(32)) + b"\x20" + bytes(range(32, 64)) +
        b"\x00\x04\x13\x01\xc0\x2f" + b"\x01\x00" + struct.pack(">H", len(exts)) + exts)
hs = b"\x01" + len(body).to_bytes(3, "big") + body
put("proxycore_component_sniffer_tls_fuzzer", "client_hello_alpn.bin",
    b"\x16\x03\x01" + struct.pack(">H", len(hs)) + hs)
put("proxycore_component_sniffer_tls_fuzzer", "handshake_only.bin", hs)

# --- QUIC: the RFC 9001 client Initial framed as two datagrams --------------
# The fuzzer cuts its input at 2-byte lengths; the same Initial twice makes the
# sender see a repeated CRYPTO frame, so reassembly paths start out reachable.
initial = open(os.path.join(root, "proxycore/component/sniffer/testdata/quic_corpus/"
                            "rfc9001_client_initial.bin"), "rb").read()
framed = struct.pack(">H", len(initial)) + initial
put("proxycore_component_sniffer_quic_fuzzer", "initial_twice.bin", framed + framed)

# --- Shadowsocks: AEAD chunks and 2022 answers (plaintext the harness seals) -
SS_AEAD = "proxycore_transport_shadowsocks_shadowaead_chunk_fuzzer"
put(SS_AEAD, "two_chunks", b"\x01\x00\x05hello\x40\x03abc")
put(SS_AEAD, "zero_marker", b"\x01\x00\x02hi\x00\x00\x00\x01x")
put(SS_AEAD, "short_payload", b"\x01\x00\x50short")
put(SS_AEAD, "raw", b"\x00" + bytes(range(60)))
SS_2022 = "proxycore_transport_shadowsocks_method_2022_fuzzer"
put(SS_2022, "tcp_sealed_good", b"\x01\x01\x00\x01" + b"\x00\x05hello" + b"\x00\x06world!")
put(SS_2022, "tcp_sealed_skewed", b"\x01\x01\x20\x01" + b"\x00\x02hi")
put(SS_2022, "tcp_raw", b"\x00" + bytes(range(80)))
ss_body = (b"\x01" + struct.pack(">Q", 1700000000) + b"\x00" * 8 + b"\x00\x00" +
           b"\x01\x08\x08\x08\x08\x00\x35" + b"pong")
put(SS_2022, "udp_sealed", b"\x03\x00" + b"\xa1" * 8 + struct.pack(">Q", 0) + ss_body)
put(SS_2022, "udp_sealed_chacha", b"\x03\x80" + b"\xa1" * 8 + struct.pack(">Q", 0) + ss_body)
put(SS_2022, "udp_raw", b"\x02" + bytes(range(64)))

# --- Shadowsocks datagrams (plaintexts the harness seals) and UDP over TCP --
def dgrams(*bodies):
    return b"".join(struct.pack(">H", len(b)) + b for b in bodies)


v4 = b"\x01\x08\x08\x08\x08\x00\x35"
v6 = b"\x04" + bytes(15) + b"\x01" + b"\x01\xbb"
fqdn = b"\x03\x0bexample.com\x00\x50"
SS_PACKET = "proxycore_transport_shadowsocks_method_packet_fuzzer"
put(SS_PACKET, "sealed_v4_v6_fqdn", b"\x01" + dgrams(v4 + b"pong", v6 + b"six", fqdn + b"name"))
put(SS_PACKET, "sealed_small_buffer", b"\x09" + dgrams(v4 + b"0123456789abcdef"))
put(SS_PACKET, "sealed_bad_addrs", b"\x01" + dgrams(b"\x05\x00", b"\x03\x05ab", b"\x01\x01\x02"))
put(SS_PACKET, "raw", b"\x00" + dgrams(bytes(range(40)), b"\x00" * 20))
UOT = "proxycore_transport_uot_frame_fuzzer"
def uot(addr, data):
    return addr + struct.pack(">H", len(data)) + data
put(UOT, "frames_read", b"\x00" + uot(v4, b"hello") + uot(fqdn, b"") + uot(v6, b"x" * 20))
put(UOT, "frames_conn", b"\x01" + uot(v4, b"hello") + uot(fqdn, b"name"))
put(UOT, "frames_cut", b"\x02" + uot(v4, b"0123456789abcdef") + uot(v4, b"ab")[:6])
put(UOT, "bad_addr", b"\x03" + b"\x07\x00\x00" + uot(v4, b"z"))

# --- VLESS datagrams, Vision blocks and XUDP frames -------------------------
# First byte: bytes per stream read (low 7 bits + 1) and ReadFrom or
# WaitReadFrom (high bit); second byte: the reader's buffer size.
VLESS = "proxycore_transport_vless_response_fuzzer"
put(VLESS, "frames", b"\x07\x01" + b"\x00\x02ab" + b"\x00\x03xyz\x00\x00")
put(VLESS, "wait", b"\x80\x00" + b"\x00\x00" + b"\x01\x2c" + b"a" * 300)
def vblock(first, cmd, content, pad):
    return ((bytes(16) if first else b"") + bytes([cmd]) + struct.pack(">HH", len(content), pad)
            + content + bytes(pad))
VISION = "proxycore_transport_vless_vision_fuzzer"
put(VISION, "direct", b"\x05\x00" + vblock(True, 0, b"hello", 7) + vblock(False, 2, b"abc", 1))
put(VISION, "end", b"\x7f\x03" + vblock(True, 0, b"\x16\x03\x03\x00\x10\x02" + bytes(20), 30)
    + vblock(False, 1, b"x", 0) + b"plain")
XUDP = "proxycore_transport_vmess_xudp_fuzzer"
h = bytes.fromhex
put(XUDP, "keep", b"\x03\x01" + h("000c000002010200350101010101000378797a")
    + h("0004000004010002ffff") + h("000400000300"))
put(XUDP, "wait_noaddr", b"\x85\x00" + h("0004000002010003616263")
    + h("000c000002010200350203612e62000161"))
