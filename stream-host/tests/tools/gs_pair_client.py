#!/usr/bin/python3
"""A GameStream pairing client for the tests, written from the protocol alone (no host code).

Runs getservercert, clientchallenge, serverchallengeresp and clientpairingsecret over plain HTTP,
then asks /pair over HTTPS with its new certificate. Prints one JSON object per step on stdout.
"""
import argparse
import datetime
import hashlib
import http.client
import json
import urllib.parse
import os
import ssl
import struct
import sys
import time
import xml.etree.ElementTree as ET

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID


def aes_ecb(key, data, encrypt):
    data = data + b"\0" * (-len(data) % 16)
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def make_identity(workdir):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "NVIDIA GameStream Client")])
    now = datetime.datetime(2020, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=7300)).sign(key, hashes.SHA256()))
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    with open(os.path.join(workdir, "client.pem"), "wb") as f:
        f.write(cert_pem)
    with open(os.path.join(workdir, "client.key"), "wb") as f:
        f.write(key_pem)
    return key, cert, cert_pem


def comparison_code(host_der, client_der, salt_text):
    """The six digits the phone app and the host both compute for the owner to compare."""
    data = b"quorblend-compare-v1"
    for field in (host_der, client_der, salt_text.encode()):
        data += struct.pack(">I", len(field)) + field
    return "%06u" % (struct.unpack(">I", hashlib.sha256(data).digest()[:4])[0] % 1000000)


def wait_for_file(path, limit_s=60):
    deadline = time.monotonic() + limit_s
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.02)


def get(conn_factory, target):
    conn = conn_factory()
    conn.request("GET", target)
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    root = ET.fromstring(body)
    return resp.status, root


def report(step, http_status, root, **extra):
    out = {"step": step, "http": http_status, "status_code": int(root.get("status_code")),
           "status_message": root.get("status_message"), "paired": root.findtext("paired")}
    out.update(extra)
    print(json.dumps(out), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--http-port", type=int, required=True)
    ap.add_argument("--https-port", type=int, required=True)
    ap.add_argument("--pin", help="the PIN the owner types (not used with --native)")
    ap.add_argument("--native", action="store_true",
                    help="pair as the phone app (quorblend=1): the PIN is the code both ends compute")
    ap.add_argument("--device-key", help="the phone app's device key (quorbid)")
    ap.add_argument("--devicename", default="roth")
    ap.add_argument("--source", help="the local address to call from")
    ap.add_argument("--pause-after-challenge", metavar="DIR",
                    help="after clientchallenge, create DIR/paused and wait until DIR/go exists")
    ap.add_argument("--uniqueid", default="0123456789ABCDEF")
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--use-existing", action="store_true",
                    help="skip pairing: use the identity an earlier run left in the workdir")
    ap.add_argument("--unpair", action="store_true",
                    help="ask /unpair over plain HTTP with the uniqueid, as a client unpairing itself does, and stop")
    ap.add_argument("--get", action="append", default=[],
                    help="after pairing, ask this target over HTTPS with the client certificate (repeatable)")
    args = ap.parse_args()

    if args.use_existing:
        return ask_secure(args)
    source = (args.source, 0) if args.source else None
    plain = lambda: http.client.HTTPConnection(args.host, args.http_port, timeout=150, source_address=source)
    if args.unpair:
        status, root = get(plain, "/unpair?uniqueid=%s" % args.uniqueid)
        report("unpair", status, root)
        return 0 if int(root.get("status_code")) == 200 else 1
    key, cert, cert_pem = make_identity(args.workdir)
    salt = os.urandom(16)
    base = "/pair?uniqueid=%s&devicename=%s&updateState=1" % (args.uniqueid, urllib.parse.quote(args.devicename))
    extra = ""
    if args.native:
        extra += "&quorblend=1"
    if args.device_key:
        extra += "&quorbid=" + urllib.parse.quote(args.device_key)

    status, root = get(plain, base + "&phrase=getservercert&salt=%s&clientcert=%s%s" % (salt.hex(), cert_pem.hex(), extra))
    report("getservercert", status, root, rebound=root.findtext("QbRebound"))
    if root.findtext("paired") != "1":
        return 1
    host_cert = x509.load_pem_x509_certificate(bytes.fromhex(root.findtext("plaincert")))
    host_der = host_cert.public_bytes(serialization.Encoding.DER)
    client_der = cert.public_bytes(serialization.Encoding.DER)
    pin = comparison_code(host_der, client_der, salt.hex()) if args.native else args.pin

    aes_key = hashlib.sha256(salt + pin.encode()).digest()[:16]
    challenge = os.urandom(16)
    status, root = get(plain, base + "&clientchallenge=%s" % aes_ecb(aes_key, challenge, True).hex())
    report("clientchallenge", status, root)
    if root.findtext("paired") != "1":
        return 1
    if args.pause_after_challenge:
        open(os.path.join(args.pause_after_challenge, "paused"), "w").close()
        wait_for_file(os.path.join(args.pause_after_challenge, "go"))
    response = aes_ecb(aes_key, bytes.fromhex(root.findtext("challengeresponse")), False)
    server_hash, server_challenge = response[:32], response[32:48]

    client_secret = os.urandom(16)
    client_hash = hashlib.sha256(server_challenge + cert.signature + client_secret).digest()
    status, root = get(plain, base + "&serverchallengeresp=%s" % aes_ecb(aes_key, client_hash, True).hex())
    report("serverchallengeresp", status, root)
    if root.findtext("paired") != "1":
        return 1
    pairing_secret = bytes.fromhex(root.findtext("pairingsecret"))
    server_secret, server_sig = pairing_secret[:16], pairing_secret[16:]
    sig_ok = True
    try:
        host_cert.public_key().verify(server_sig, server_secret, padding.PKCS1v15(), hashes.SHA256())
    except Exception:
        sig_ok = False
    pin_ok = hashlib.sha256(challenge + host_cert.signature + server_secret).digest() == server_hash

    signature = key.sign(client_secret, padding.PKCS1v15(), hashes.SHA256())
    status, root = get(plain, base + "&clientpairingsecret=%s" % (client_secret + signature).hex())
    report("clientpairingsecret", status, root, host_signature_ok=sig_ok, host_hash_ok=pin_ok)
    if root.findtext("paired") != "1":
        return 2

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(os.path.join(args.workdir, "client.pem"), os.path.join(args.workdir, "client.key"))
    secure = lambda: http.client.HTTPSConnection(args.host, args.https_port, timeout=30, context=ctx)
    status, root = get(secure, base + "&phrase=pairchallenge")
    report("https-pair", status, root)
    if root.findtext("paired") != "1":
        return 3
    return ask_secure(args)


def ask_secure(args):
    """Each --get target over HTTPS with the workdir's certificate; one JSON line each."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(os.path.join(args.workdir, "client.pem"), os.path.join(args.workdir, "client.key"))
    for target in args.get:
        try:
            conn = http.client.HTTPSConnection(args.host, args.https_port, timeout=30, context=ctx)
            status, root = get(lambda: conn, target)
        except (OSError, ssl.SSLError) as e:
            print(json.dumps({"step": "get", "target": target, "error": type(e).__name__}), flush=True)
            continue
        values = {name: root.findtext(name) for name in ("PairStatus", "gamesession", "cancel", "paired", "QbKnownDevice")}
        titles = [a.findtext("AppTitle") for a in root.findall("App")]
        if titles:
            values["titles"] = titles
        report("get", status, root, target=target, apps=len(titles),
               **{k: v for k, v in values.items() if v is not None})
    return 0


if __name__ == "__main__":
    sys.exit(main())
