#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
"""Write the seed corpora under fuzz/corpus/<target>/ from the cases of the
unit tests' tables (and the programs' checks), in each target's input format
(see the comment at the top of each fuzz_<target>.cpp). Run it after changing
a table; the seeds are committed. Files it did not write (inputs a longer
fuzzing run found worth keeping) are left alone, so after a change of an input
format delete the target's folder first."""
import ipaddress
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def v4(text):
    return ipaddress.IPv4Address(text).packed


def v6(text):
    return ipaddress.IPv6Address(text).packed


def addr16(text):
    if ":" in text:
        return v6(text)
    return v4(text) + bytes(12)


# --- End User Address, decoder: [even byte] [l or 0xff + 32-bit l] [v...] ----
F1 = b"\xf1"
eua = [
    ("v4-10.11.12.13", bytes([6]) + F1 + b"\x21" + v4("10.11.12.13")),
    ("v6-2001db8-1", bytes([18]) + F1 + b"\x57" + v6("2001:db8::1")),
    ("v4v6-full", bytes([22]) + F1 + b"\x8d" + v4("10.11.12.13") + v6("2001:db8::1")),
    ("l0-junk", bytes([0]) + b"\x12\x34\x56"),
    ("l1", bytes([1]) + F1),
    ("org-0x23", bytes([6]) + b"\x23\x21" + v4("1.2.3.4")),
    ("type-0x23", bytes([6]) + F1 + b"\x23" + v4("1.2.3.4")),
    ("org-0x01", bytes([6]) + b"\x01\x21" + v4("1.2.3.4")),
    ("v4-l2", bytes([2]) + F1 + b"\x21"),
    ("v4-l5-short", bytes([5]) + F1 + b"\x21\x01\x02\x03"),
    ("v4-1.2.3.4", bytes([6]) + F1 + b"\x21" + v4("1.2.3.4")),
    ("v6-l2", bytes([2]) + F1 + b"\x57"),
    ("v6-l17-short", bytes([17]) + F1 + b"\x57" + bytes(range(1, 16))),
    ("v4v6-l2", bytes([2]) + F1 + b"\x8d"),
    ("v4v6-l6", bytes([6]) + F1 + b"\x8d" + v4("1.2.3.4")),
    ("v4v6-l18", bytes([18]) + F1 + b"\x8d" + v6("2001:db8::2")),
    ("v4v6-l10", bytes([10]) + F1 + b"\x8d" + bytes(8)),
    ("l-beyond-bytes", bytes([72]) + F1 + b"\x21"),
    ("l-32bit-max", b"\xff" + struct.pack(">I", 0xFFFFFFFF) + F1 + b"\x57" + v6("::1")),
]
# encoder: [odd byte] [count: 0 pair, 1 single, 2 count 0, 3 + 32-bit count]
# then per address [length: 0 IPv4, 1 /64, 2 IPv6; top bit + byte: any] [16 bytes]
def enc_addr(text, length=None):
    sel = {4: 0, 8: 1, 16: 2}
    a = addr16(text)
    if length is None:
        length = 4 if ":" not in text else 16
    if length in sel:
        return bytes([sel[length]]) + a
    return bytes([0x80, length]) + a


def encode(count_sel, *addrs, count32=None):
    out = bytes([1, count_sel]) + (struct.pack(">I", count32) if count32 is not None else b"")
    return out + b"".join(addrs)


eua = [(name, b"\0" + data) for name, data in eua] + [
    ("enc-v4", encode(1, enc_addr("10.11.12.13"))),
    ("enc-v6", encode(1, enc_addr("2001:db8::1"))),
    ("enc-64", encode(1, enc_addr("2001:db8:0:7::", 8))),
    ("enc-pair-v6-v4", encode(0, enc_addr("2001:db8::1"), enc_addr("10.11.12.13"))),
    ("enc-pair-v4-v6", encode(0, enc_addr("10.11.12.13"), enc_addr("2001:db8::1"))),
    ("enc-pair-v4-64", encode(2, enc_addr("10.11.12.13"), enc_addr("2001:db8:0:7::", 8))),
    ("enc-pair-two-v4", encode(0, enc_addr("10.11.12.13"), enc_addr("1.2.3.4"))),
    ("enc-pair-two-v6", encode(0, enc_addr("2001:db8::1"), enc_addr("2001:db8:0:7::", 8))),
    ("enc-pair-blank-v4", encode(0, enc_addr("0.0.0.0", 0), enc_addr("1.2.3.4"))),
    ("enc-pair-count-max", encode(3, enc_addr("1.2.3.4"), enc_addr("2001:db8::1"), count32=0xFFFFFFFF)),
]
write("eua", eua)

# --- GSN Address: [l or 0xff + 32-bit l] [v, 16 bytes] [text buffer size] --
def gsna_seed(l, addr, bufsize):
    return bytes([l]) + addr.ljust(16, b"\0")[:16] + bytes([bufsize])


gsna = [
    ("v4", gsna_seed(4, v4("192.168.23.1"), 63)),
    ("v4-tight", gsna_seed(4, v4("192.168.23.1"), 13)),
    ("v6", gsna_seed(16, v6("2001:db8::1"), 63)),
    ("v6-short-buffer", gsna_seed(16, v6("2001:db8:1:2:3:4:5:6"), 20)),
    ("l8", gsna_seed(8, v6("2001:db8::"), 63)),
    ("l0", gsna_seed(0, b"", 10)),
    ("l0-short-buffer", gsna_seed(0, b"", 9)),
    ("l17", gsna_seed(17, bytes(range(16)), 63)),
    ("l-32bit", b"\xff" + struct.pack(">I", 0x80000004) + bytes(16) + b"\x3f"),
]
write("gsna", gsna)

# --- Pool prefix text --------------------------------------------------------
aton = [
    "192.168.23.0/24", "192.168.0.0/16", "2001:DB8::/56", "10.0.0.1", "::1",
    "192.168.23.0/", "192.168.23.0/0", "192.168.23.0/+24", "192.168.23.0/024",
    "192.168.23.0/ 24", "192.168.23.0/24 ", "192.168.23.0/0x18", "192.168.23.0/24/9",
    "192.168.23.0/33", "2001:db8::/129", "192.168.23.0/-1",
    "192.168.23.0/99999999999999999999", "176.16.222.10/24", "192.168.23.1/24",
    "192.168.38.2/24", "127.1/8", "::ffff:1.2.3.4/96", "fe80::1%lo/64",
    "localhost/24", "gateway.example", "", "/24", "10.0.0.1/\t-9223372036854775808",
    "10.0.0.1/+", "10.0.0.1/ ", "10.0.0.1/9223372036854775807", "::/18446744073709551615",
]
write("aton", [("%02d-%s" % (i, "".join(c if c.isalnum() or c in ".-+" else "_" for c in t)),
                t.encode()) for i, t in enumerate(aton)])

# --- Information elements ----------------------------------------------------
# encoder: [op] [size form + value] [length form + value] [value-length form +
# value, tlv and tv0 only] [type] [fixed value, 8 bytes] [value bytes]
TLV, TV0, TV1, TV2, TV4, TV8, GETIE, SEQUENCE = range(8)


def size_small(n):
    return bytes([0, n])


def size_16(n):
    return bytes([1]) + struct.pack(">H", n) + b"\0"


def size_32(n):
    return bytes([2]) + struct.pack(">i", n)


def len_zero():
    return bytes([0])


def len_small(n):
    return bytes([1, n])


def len_near_end(back):
    return bytes([2, back])


def len_32(n):
    return bytes([3]) + struct.pack(">i", n)


def vlen_small(n):
    return bytes([0, n])


def vlen_16(n):
    return bytes([1]) + struct.pack(">H", n)


def vlen_32(n):
    return bytes([2]) + struct.pack(">i", n)


IN = bytes([1, 2, 3, 4, 5, 6])


def enc(op, size, length, t, fixed=0, vlen=b"", value=b""):
    return bytes([op]) + size + length + vlen + bytes([t]) + struct.pack(">Q", fixed) + value


def getie(slots, type_, instance):
    out = bytes([GETIE, len(slots)])
    for s, t in slots:
        out += bytes([s, t])
    return out + struct.pack(">h", type_) + struct.pack(">h", instance)


def sequence(size, *calls):
    """A message of consecutive elements: [size form] then [op][type][value]."""
    head = bytes([SEQUENCE]) + (bytes([1]) + struct.pack(">H", size) if size > 255 else bytes([0, size]))
    return head + b"".join(calls)


def s_var(op, t, value):
    return bytes([op, t, len(value)]) + value


def s_fixed(op, t, v):
    return bytes([op, t]) + struct.pack(">Q", v)


ie = [
    ("tlv", enc(TLV, size_16(256), len_zero(), 23, vlen=vlen_small(6), value=IN)),
    ("tlv-len9-size4", enc(TLV, size_small(4), len_small(9), 23, vlen=vlen_small(6), value=IN)),
    ("tlv-exact-fit", enc(TLV, size_small(12), len_small(3), 23, vlen=vlen_small(6), value=IN)),
    ("tlv-one-short", enc(TLV, size_small(11), len_small(3), 23, vlen=vlen_small(6), value=IN)),
    ("tlv-max-value", enc(TLV, size_16(65535), len_zero(), 1, vlen=vlen_16(65532))),
    ("tlv-above-max", enc(TLV, size_32(70000), len_zero(), 1, vlen=vlen_32(65536))),
    ("tlv-negative-l", enc(TLV, size_small(200), len_zero(), 1, vlen=vlen_32(-1))),
    ("tlv-negative-len", enc(TLV, size_small(200), len_32(-3), 1, vlen=vlen_small(2), value=b"ab")),
    ("tlv-negative-size", enc(TLV, size_32(-1), len_zero(), 1, vlen=vlen_small(0))),
    ("tlv-len-near-max", enc(TLV, size_32(0x7FFFFFFF), len_32(0x7FFFFFFE), 1, vlen=vlen_small(1), value=b"x")),
    ("tv0", enc(TV0, size_16(256), len_zero(), 42, vlen=vlen_small(6), value=IN)),
    ("tv0-empty", enc(TV0, size_small(1), len_zero(), 42, vlen=vlen_small(0))),
    ("tv1", enc(TV1, size_16(256), len_zero(), 42, fixed=0xAD)),
    ("tv1-at-end", enc(TV1, size_small(10), len_near_end(2), 42, fixed=0xAD)),
    ("tv2", enc(TV2, size_16(256), len_zero(), 42, fixed=0xABCD)),
    ("tv4", enc(TV4, size_16(256), len_zero(), 42, fixed=0xABCD0123)),
    ("tv8", enc(TV8, size_16(256), len_zero(), 42, fixed=0x0001020304050607)),
    ("tv8-one-short", enc(TV8, size_small(8), len_zero(), 42, fixed=0x0001020304050607)),
    ("tv8-huge-buffer", enc(TV8, size_32(0x7FFFFFFF), len_small(7), 42, fixed=1)),
    ("getie-empty", getie([], 0, 0)),
    ("getie-empty-enodeb", getie([], 212, 1)),
    ("getie-slot0", getie([(0, 1)], 1, 0)),
    ("getie-slot0-second", getie([(0, 1)], 1, 1)),
    ("getie-slots-0-2", getie([(0, 1), (2, 1)], 1, 1)),
    ("getie-slot255", getie([(0, 1), (2, 1), (255, 1)], 1, 2)),
    ("getie-negative", getie([(0, 1)], 1, -1)),
    ("getie-type-256", getie([(0, 0)], 256, 0)),
    ("getie-instance-200", getie([(i, 7) for i in range(210)], 7, 200)),
    ("getie-instance-254", getie([(i + 1, 7) for i in range(255)], 7, 254)),
    ("getie-instance-255", getie([(i, 7) for i in range(255)], 7, 255)),
    ("sequence-message", sequence(27, s_var(TLV, 23, IN), s_fixed(TV1, 1, 0x80), s_fixed(TV2, 2, 0x1234),
                                  s_fixed(TV4, 4, 0xDEADBEEF), s_fixed(TV8, 8, 0x8877665544332211),
                                  s_var(TV0, 9, b""))),
    ("sequence-refused-middle", sequence(12, s_fixed(TV8, 8, 0xF1E2D3C4B5A69788), s_fixed(TV4, 4, 1),
                                         s_fixed(TV2, 2, 0xABCD), s_var(TV0, 3, b"x"))),
    ("sequence-large", sequence(600, *[s_var(TLV, i, bytes(range(i, i + 40))) for i in range(16)])),
]
write("ie", ie)

# --- Pool operation sequences --------------------------------------------------
# pool: [dynamic kind][16 address bytes][(kind 7: length)][prefix byte]
#       [static kind][16 address bytes][(kind 4: length)][prefix byte]
#       [flags][blacklist count][entries...]
# then operations: [op][arguments]; see fuzz_pool.cpp.
D_NONE, D_BLANK, D_V4, D_V6, D_V6_64, D_RAW = 0, 1, 2, 4, 6, 7
S_NONE, S_BLANK, S_V4, S_V6, S_RAW, S_OVER = 0, 1, 2, 3, 4, 5


def dyn(kind, text="0.0.0.0", host_bits=0, raw=None, length=None):
    out = bytes([kind]) + addr16(text)
    if length is not None:
        out += bytes([length])
    return out + bytes([0x80 | raw if raw is not None else host_bits])


stat = dyn  # same layout, static kinds


def bl(*entries, null=False):
    return bytes([len(entries) | (0x80 if null else 0)]) + b"".join(entries)


def bl_run(entries, count, step=1, descending=True, start=0):
    """eight entries, then a run of count (256 to 511) entries of the pool's family."""
    assert len(entries) == 8
    return (bytes([len(entries) | 0x80]) + b"".join(entries)
            + bytes([count - 256, (0x80 if descending else 0) | (step - 1), start + 64]))


def bl_near_v4(offset, plen=24):
    return bytes([0, offset, plen])


def bl_v4(text, plen=24):
    return bytes([3]) + v4(text) + bytes([plen])


def bl_v6(text, plen=64):
    return bytes([0x83]) + v6(text) + bytes([plen])


def bl_raw(length, plen=0):
    return bytes([2, length]) + bytes(16) + bytes([plen])


# requests
def r_zero():
    return bytes([0])


def r_v4(off):
    return bytes([1, off])


def r_v6(off, low=None):
    return bytes([2 | (0x80 if low is not None else 0), off]) + (low or b"")


def r_64(off):
    return bytes([3, off])


def r_blank():
    return bytes([4])


def r_stat(off):
    return bytes([5]) + struct.pack(">H", off)


def r_raw(length, text):
    return bytes([6, length]) + addr16(text)


def r_lookup(length, text):
    """A raw request for ippool_getip, which takes the lengths 0, 4, 8 and 16."""
    return bytes([6, [0, 4, 8, 16].index(length)]) + addr16(text)


def r_null():
    return bytes([7])


def newip(req):
    return bytes([0]) + req


def newip_static(req):
    return bytes([1]) + req


def free_slot(i):
    return bytes([2]) + struct.pack(">I", i)


def getip(req):
    return bytes([3]) + req


def free_held(i):
    return bytes([4, i])


def run_dynamic(count=0xFFFF):
    return bytes([5]) + struct.pack(">H", count)


def run_static(req, count=0xFFFF):
    return bytes([6]) + struct.pack(">H", count) + req


def release_all(by_slot=False):
    # op 7; bit 0x10 releases from the end of the held list first
    return bytes([7 if by_slot else 17])


def free_bad_inuse(slot, inuse=3):
    # op 8; the inuse forced on the member is 3 + (op >> 4)
    op = next(o for o in range(256) if o % 10 == 8 and 3 + (o >> 4) == inuse)
    return bytes([op]) + struct.pack(">I", slot)


def free_moved(held, req):
    return bytes([9, held]) + req


def pool(d, s, flags=0, blacklist=bl(), ops=b""):
    return d + s + bytes([flags]) + blacklist + ops


V4_29 = dyn(D_V4, "192.168.23.0", host_bits=3)
fill8 = newip(r_zero()) * 9
pools = [
    ("v4-fill-exhaust", pool(V4_29, stat(S_NONE), ops=fill8 + free_held(3) + free_held(0) + newip(r_zero()) * 3)),
    ("v4-skip-network", pool(V4_29, stat(S_NONE), flags=1, ops=fill8)),
    ("v4-skip-both", pool(V4_29, stat(S_NONE), flags=3, ops=fill8)),
    ("v4-24-skip-both", pool(dyn(D_V4, "192.168.23.0", host_bits=8), stat(S_NONE), flags=3, ops=newip(r_zero()) * 40)),
    ("v4-blacklist", pool(dyn(D_V4, "192.168.23.0", host_bits=8), stat(S_NONE), flags=3,
                          blacklist=bl(bl_v4("176.16.222.10"), bl_near_v4(1), bl_v4("192.168.38.2")),
                          ops=newip(r_zero()) * 3 + getip(r_v4(1)))),
    ("v4-release-order", pool(V4_29, stat(S_NONE), ops=newip(r_zero()) * 8 + free_slot(5) + free_slot(3) + newip(r_zero()) * 3)),
    ("v4-named-free-and-in-use", pool(V4_29, stat(S_NONE), ops=newip(r_v4(7)) + newip(r_v4(7)) + getip(r_v4(7)))),
    ("v4-unmasked-start", pool(dyn(D_V4, "192.168.23.10", host_bits=3), stat(S_NONE), ops=fill8)),
    ("v4-wrong-family", pool(V4_29, stat(S_NONE), ops=newip(r_blank()) + newip(r_v6(0)) + newip(r_64(0)) + newip(r_null()))),
    ("v4-free-free-member", pool(V4_29, stat(S_NONE), ops=free_slot(2) + newip(r_zero()) + free_held(0) + free_slot(0))),
    ("v4-static", pool(V4_29, stat(S_V4, "10.1.0.0", host_bits=8),
                       ops=newip_static(r_stat(9)) + newip_static(r_stat(9)) + newip_static(r_raw(4, "10.2.0.9"))
                       + getip(r_stat(9)) + free_held(0) + getip(r_stat(9)))),
    ("v4-no-static", pool(V4_29, stat(S_NONE), ops=newip_static(r_v4(3)) + newip_static(r_zero()))),
    ("static-only", pool(dyn(D_NONE), stat(S_V4, "10.1.0.0", host_bits=2),
                         ops=newip_static(r_stat(1)) + newip_static(r_zero()) + newip(r_zero()))),
    ("static-chain", pool(dyn(D_NONE), stat(S_V4, "10.1.0.0", host_bits=2),
                          ops=newip_static(r_stat(0)) + newip_static(r_stat(1)) + newip_static(r_stat(2))
                          + newip_static(r_stat(3)) + free_held(1) + free_held(0) + newip_static(r_stat(1))
                          + free_held(0) + newip_static(r_stat(0)))),
    ("dump-31-31", pool(dyn(D_V4, "10.0.0.0", host_bits=1), stat(S_V4, "10.1.0.0", host_bits=1),
                        ops=newip(r_zero()) + newip_static(r_stat(1)))),
    ("static-over-dynamic", pool(V4_29, stat(S_OVER, host_bits=3),
                                 ops=newip_static(r_v4(2)) + newip_static(r_v4(2)) + newip(r_v4(2)))),
    ("blank-dynamic", pool(dyn(D_BLANK), stat(S_BLANK), ops=newip(r_zero()) + newip_static(r_v4(1)))),
    ("empty-pool", pool(dyn(D_NONE), stat(S_NONE), ops=newip(r_zero()) + getip(r_zero()))),
    ("v6-56", pool(dyn(D_V6, "2001:db8::", host_bits=8), stat(S_NONE),
                   ops=newip(r_zero()) * 3 + newip(r_raw(16, "::")) + newip(r_v6(7, bytes(range(8))))
                   + getip(r_v6(1, bytes(8))) + getip(r_64(2)) + getip(r_lookup(16, "2001:db8:0:3::9")))),
    ("v6-64-value", pool(dyn(D_V6_64, "2001:db8::", host_bits=2), stat(S_NONE), ops=newip(r_zero()) * 5)),
    ("v6-static", pool(dyn(D_V6, "2001:db8::", host_bits=2), stat(S_V6, "2001:db8:1::", host_bits=8),
                       ops=newip_static(r_stat(5)) + getip(r_stat(5)) + newip_static(r_v6(1, bytes(8)))
                       + free_held(0) + newip(r_v4(0)))),
    ("v6-blacklist", pool(dyn(D_V6, "2001:db8::", host_bits=3), stat(S_NONE), flags=3,
                          blacklist=bl(bl_v6("2001:db8:0:2::1"), bl_v6("2001:db8:0:2::2"), bl_v4("1.2.3.4")),
                          ops=newip(r_zero()) * 7)),
    ("refuse-32-both-flags", pool(dyn(D_V4, "10.0.0.1", host_bits=0), stat(S_NONE), flags=3)),
    ("refuse-v4-slash1", pool(dyn(D_V4, "10.0.0.0", raw=1), stat(S_NONE))),
    ("refuse-v4-slash33", pool(dyn(D_V4, "10.0.0.0", raw=33), stat(S_NONE))),
    ("refuse-v6-slash33", pool(dyn(D_V6, "2001:db8::", raw=33), stat(S_NONE))),
    ("refuse-v6-slash65", pool(dyn(D_V6, "2001:db8::", raw=65), stat(S_NONE))),
    ("refuse-dynamic-length", pool(dyn(D_RAW, "10.0.0.0", host_bits=2, length=5), stat(S_NONE))),
    ("refuse-static-length", pool(V4_29, stat(S_RAW, "10.0.0.0", host_bits=2, length=8))),
    ("refuse-static-slash33", pool(V4_29, stat(S_V4, "10.1.0.0", raw=33))),
    ("refuse-blacklist-length", pool(V4_29, stat(S_NONE), blacklist=bl(bl_raw(0)))),
    ("blacklist-null", pool(V4_29, stat(S_NONE), blacklist=bl(null=True), ops=newip(r_zero()))),
    # larger parts: a kind byte with both top bits set
    ("static-cap-exhausted", pool(dyn(D_NONE), stat(0xC0 | S_V4, "10.0.0.0", host_bits=17),
                                  ops=run_static(r_stat(0)) + free_held(7) + newip_static(r_stat(9)) + release_all())),
    ("static-cap-v6", pool(dyn(D_V6, "2001:db8::", host_bits=1), stat(0xC0 | S_V6, "2001:db8:1::", host_bits=20),
                           ops=run_static(r_stat(1), count=300) + release_all(by_slot=True))),
    ("dynamic-4096-exhausted", pool(dyn(0xC0 | D_V4, "10.0.0.0", host_bits=12), stat(S_NONE), flags=3,
                                    ops=run_dynamic() + free_slot(4000) + free_slot(17) + newip(r_zero()) * 2 + release_all())),
    ("v6-static-interface-bits-only", pool(dyn(D_V6, "2001:db8::", host_bits=2), stat(S_V6, "2001:db8:1::", host_bits=8),
                                           ops=newip_static(r_raw(16, "::5")) + newip_static(r_raw(16, "2001:db8:1::5")))),
    ("v6-blacklist-repeats", pool(dyn(D_V6, "2001:db8::", host_bits=3), stat(S_NONE),
                                  blacklist=bl(bl_v6("2001:db8:0:2::1"), bl_v6("2001:db8:0:2::2"), bl_v6("2001:db8:0:9::1"),
                                               bl_v6("2001:db8::"), bl_v4("32.1.13.184")),
                                  ops=run_dynamic())),
    ("v4-blacklist-repeats", pool(dyn(D_V4, "192.168.23.0", host_bits=3), stat(S_NONE), flags=1,
                                  blacklist=bl(bl_near_v4(0), bl_near_v4(3), bl_near_v4(3), bl_v6("c0a8:1703::")),
                                  ops=run_dynamic())),
    # the sorted view's single pass: long blacklists, half inside the prefix
    ("v4-blacklist-long-run", pool(dyn(D_V4, "192.168.23.0", host_bits=8), stat(S_NONE),
                                   blacklist=bl_run([bl_near_v4(1)] * 8, 300, start=106), ops=run_dynamic())),
    ("v6-blacklist-long-run", pool(dyn(D_V6, "2001:db8::", host_bits=8), stat(S_NONE), flags=1,
                                   blacklist=bl_run([bl_v6("2001:db8:0:3::1")] * 8, 400, step=2, descending=False,
                                                    start=-60),
                                   ops=run_dynamic())),
    ("free-bad-inuse", pool(V4_29, stat(S_V4, "10.1.0.0", host_bits=2),
                            ops=newip(r_zero()) + free_bad_inuse(0) + free_bad_inuse(3, 5) + newip_static(r_stat(1))
                            + free_bad_inuse(8))),
    ("free-moved-static", pool(V4_29, stat(S_V4, "10.1.0.0", host_bits=3),
                               ops=newip_static(r_stat(1)) + newip_static(r_stat(2)) + free_moved(0, r_lookup(4, "10.1.0.5"))
                               + free_moved(1, r_lookup(4, "10.1.0.2")) + free_moved(0, r_lookup(0, "0.0.0.0")))),
]
write("pool", pools)
