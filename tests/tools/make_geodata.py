#!/usr/bin/python3
"""Writes GeoSite/GeoIP data-file fixtures with python3-protobuf.

    make_geodata.py <repo root> <out dir>

The schema is compiled from the repository's geodata.proto with protoc into a
temporary directory, so the fixtures always follow the reader's schema.
"""
import os
import subprocess
import sys
import tempfile

root, out = sys.argv[1], sys.argv[2]
proto = "proxycore/component/geodata/router/geodata.proto"
with tempfile.TemporaryDirectory() as gen:
    subprocess.run(["protoc", "-I", root, "--python_out", gen, os.path.join(root, proto)],
                   check=True)
    sys.path.insert(0, os.path.join(gen, os.path.dirname(proto)))
    import geodata_pb2 as pb  # noqa: E402

D = pb.Domain


def dom(t, v, *attrs):
    return D(type=t, value=v, attribute=[D.Attribute(key=a, bool_value=True) for a in attrs])


site = pb.GeoSiteList()
site.entry.add(country_code="cn", domain=[
    dom(D.RootDomain, "example.cn"), dom(D.Full, "exact.cn", "ads"), dom(D.Plain, "baidu"),
    dom(D.Regex, r"^cn[0-9]+\.test$", "ads", "Extra")])
# Long enough that its length takes two varint bytes.
site.entry.add(country_code="GOOGLE", domain=[dom(D.RootDomain, "google%d.com" % i) for i in range(40)])
site.entry.add(country_code="geolocation-!cn", domain=[dom(D.RootDomain, "abroad.example")])
site.entry.add(country_code="badregex", domain=[dom(D.Regex, "(")])
with open(os.path.join(out, "GeoSite.dat"), "wb") as f:
    f.write(site.SerializeToString())

# An entry whose first field is not the code: a scan cannot follow it, a full
# decode can (repeated fields of one message may come in any order).
odd = pb.GeoSite(domain=[dom(D.Full, "odd.cn")]).SerializeToString() + \
    pb.GeoSite(country_code="cn").SerializeToString()
with open(os.path.join(out, "GeoSite-reordered.dat"), "wb") as f:
    f.write(b"\x0a" + bytes([len(odd)]) + odd)

ip = pb.GeoIPList()
ip.entry.add(country_code="CN", cidr=[pb.CIDR(ip=bytes([1, 0, 1, 0]), prefix=24),
                                      pb.CIDR(ip=bytes.fromhex("20010db8" + "00" * 12), prefix=32)])
ip.entry.add(country_code="private", cidr=[pb.CIDR(ip=bytes([10, 0, 0, 0]), prefix=8)])
ip.entry.add(country_code="bad5", cidr=[pb.CIDR(ip=bytes([1, 2, 3, 4, 5]), prefix=8)])
ip.entry.add(country_code="bad33", cidr=[pb.CIDR(ip=bytes([1, 2, 3, 4]), prefix=33)])
with open(os.path.join(out, "GeoIP.dat"), "wb") as f:
    f.write(ip.SerializeToString())
