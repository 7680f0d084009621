"""The service's PKI server for the service double, written from the
protocol with python3-cryptography (never the agent's crypto).

A route {"pki": {...options}} answers GET requests whose query carries
cmd=get_key or cmd=authorize, json, signature, authorization, ident, vaultreed
and crypto. Every signature is checked: RSASSA-PKCS1-v1_5 over a SHA-256
DigestInfo holding HMAC-SHA256(device HMAC key, json), with the device's
public key.

  get_key    a known authorization whose device verifies the signature gets
             200 {"key": <the transfer key blob "KDBM",1,32,key under the
             request's public key, RSA-OAEP SHA-1>, "crypto": "OpenSSL"};
             anything else gets 401 {"token": <new>, "public_key": <the
             server's public key blob>}
  authorize  the hmac_token must be one the double issued; the HMAC key is
             unwrapped with the server's private key; the signature must
             verify with the public_key and HMAC key of the json. Then 200
             {"authorization": <new>} ("omit_authorization": true leaves the
             member out); else 403.

Options: "omit_authorization", "always_401", "server_key" (a PEM file with
the server's pair, read at the first need; without it the double makes a
2048-bit pair, once per start).
Each PKI request appends one JSON line to pki.jsonl in the double's folder:
cmd, verified (bool), status, the decoded json, and for a served key its
hex, so a test can check blocks made with it.
"""
import base64
import hashlib
import hmac
import json
import os
import secrets
import struct
import threading
import urllib.parse

# cryptography is imported by the functions that use it: most doubles never
# serve a PKI request, and the import is much of a start's CPU time.

_lock = threading.Lock()
_server_key = None
_issued_tokens = set()
_devices = {}  # authorization -> (public key, hmac key)


def _server(options):
    global _server_key
    with _lock:
        if _server_key is None:
            if options.get("server_key"):
                from cryptography.hazmat.primitives import serialization
                with open(options["server_key"], "rb") as pem:
                    _server_key = serialization.load_pem_private_key(pem.read(), password=None)
            else:
                from cryptography.hazmat.primitives.asymmetric import rsa
                _server_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        return _server_key


def _int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def public_blob(public_key):
    """"RSA1", bits, exponent length, modulus length, 0, 0 (little-endian
    32-bit words), then exponent and modulus big-endian."""
    numbers = public_key.public_numbers()
    e, m = _int_bytes(numbers.e), _int_bytes(numbers.n)
    return b"RSA1" + struct.pack("<IIIII", public_key.key_size, len(e), len(m), 0, 0) + e + m


def parse_public_blob(blob):
    if len(blob) < 24 or blob[:4] != b"RSA1":
        raise ValueError("not a public key blob")
    _, elen, mlen, _, _ = struct.unpack("<IIIII", blob[4:24])
    if len(blob) != 24 + elen + mlen:
        raise ValueError("bad blob length")
    e = int.from_bytes(blob[24:24 + elen], "big")
    n = int.from_bytes(blob[24 + elen:], "big")
    from cryptography.hazmat.primitives.asymmetric import rsa
    return rsa.RSAPublicNumbers(e, n).public_key()


def _oaep():
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    return padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def verify(public_key, hmac_key, text, signature_b64):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, utils
    try:
        digest = hmac.new(hmac_key, text.encode("utf-8"), hashlib.sha256).digest()
        public_key.verify(base64.b64decode(signature_b64, validate=True), digest,
                          padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
        return True
    except Exception:
        return False


def _log(directory, entry):
    with _lock:
        with open(os.path.join(directory, "pki.jsonl"), "a") as log:
            log.write(json.dumps(entry) + "\n")


def answer(handler, route, directory):
    """Answers one PKI request; True when route is a PKI route."""
    if "pki" not in route:
        return False
    options = route.get("pki") or {}
    params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(handler.path).query,
                                         keep_blank_values=True))
    cmd = params.get("cmd", "")
    text = params.get("json", "")
    entry = {"cmd": cmd, "verified": False, "json": text,
             "authorization": params.get("authorization", ""),
             "ident": params.get("ident", ""), "vaultreed": params.get("vaultreed", ""),
             "crypto": params.get("crypto", "")}
    status, body = 400, {}
    try:
        request = json.loads(text)
    except ValueError:
        request = None
    if cmd == "get_key" and isinstance(request, dict):
        with _lock:
            device = _devices.get(params.get("authorization", ""))
        if device and not options.get("always_401") and \
                verify(device[0], device[1], text, params.get("signature", "")):
            entry["verified"] = True
            key = secrets.token_bytes(32)
            blob = b"KDBM" + struct.pack("<II", 1, 32) + key
            request_key = parse_public_blob(base64.b64decode(request.get("public_key", "")))
            wrapped = request_key.encrypt(blob, _oaep())
            entry["key"] = key.hex()
            status, body = 200, {"key": base64.b64encode(wrapped).decode(), "crypto": "OpenSSL"}
        else:
            token = secrets.token_hex(16)
            with _lock:
                _issued_tokens.add(token)
            server_public = public_blob(_server(options).public_key())
            status, body = 401, {"token": token, "public_key": base64.b64encode(server_public).decode()}
    elif cmd == "authorize" and isinstance(request, dict):
        try:
            with _lock:
                known = request.get("hmac_token", "") in _issued_tokens
            device_key = parse_public_blob(base64.b64decode(request.get("public_key", "")))
            hmac_key = _server(options).decrypt(base64.b64decode(request.get("hmac", "")), _oaep())
            entry["hmac_size"] = len(hmac_key)
            entry["quote"] = request.get("quote")
            if known and verify(device_key, hmac_key, text, params.get("signature", "")):
                entry["verified"] = True
                authorization = "auth-" + secrets.token_hex(8)
                with _lock:
                    _devices[authorization] = (device_key, hmac_key)
                status, body = 200, {} if options.get("omit_authorization") else \
                    {"authorization": authorization}
            else:
                status = 403
        except Exception as failure:  # a malformed request is the agent's fault: report it
            entry["error"] = str(failure)
            status = 400
    entry["status"] = status
    _log(directory, entry)
    data = json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(data)
    handler.wfile.flush()
    handler.close_connection = True
    return True


def gcm_decrypt(key_hex, iv_b64, tag_hex, ciphertext_hex):
    """The plain text of one block, for the tests' checks of the IV rule."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    iv = base64.b64decode(iv_b64)[:12]
    return AESGCM(bytes.fromhex(key_hex)).decrypt(iv, bytes.fromhex(ciphertext_hex) + bytes.fromhex(tag_hex), None)


if __name__ == "__main__":
    import sys
    # pki_routes.py gcm KEY_HEX IV_B64 TAG_HEX CIPHERTEXT_HEX: prints the plain text's hex.
    if len(sys.argv) == 6 and sys.argv[1] == "gcm":
        print(gcm_decrypt(*sys.argv[2:]).hex())
