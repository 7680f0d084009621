#!/usr/bin/env python3
"""The service's side of the credential encryption, for the agent's tests.

Encrypts texts for a device with the public key the device handed out, as
the service does: RSAES-OAEP of RFC 8017 (section 7.1.1) with SHA-1, MGF1
with SHA-1 and an empty label, over the RSA key of an X.509
SubjectPublicKeyInfo PEM block (RFC 5280, RSA key of RFC 8017 appendix A.1).
Written from those standards with the Python standard library only.

  rsa_oaep.py --pem FILE TEXT...

Prints, per TEXT, one line: the base64 of its ciphertext. Exit status 2 when
the key cannot be read or a text is too long for it.
"""
import argparse
import base64
import hashlib
import os
import sys

RSA_ENCRYPTION_OID = "1.2.840.113549.1.1.1"


class DerError(Exception):
    pass


def der_read(data, offset):
    """One DER TLV at offset: (tag, value bytes, offset after it)."""
    if offset + 2 > len(data):
        raise DerError("truncated DER")
    tag = data[offset]
    length = data[offset + 1]
    offset += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or offset + count > len(data):
            raise DerError("bad DER length")
        length = int.from_bytes(data[offset:offset + count], "big")
        offset += count
    if offset + length > len(data):
        raise DerError("truncated DER value")
    return tag, data[offset:offset + length], offset + length


def der_expect(data, offset, tag):
    found, value, after = der_read(data, offset)
    if found != tag:
        raise DerError("expected tag 0x%02x, found 0x%02x" % (tag, found))
    return value, after


def oid_text(value):
    first = value[0]
    parts = [str(min(first // 40, 2)), str(first - 40 * min(first // 40, 2))]
    number = 0
    for byte in value[1:]:
        number = (number << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(str(number))
            number = 0
    return ".".join(parts)


def public_key_from_pem(text):
    """(n, e) of a "PUBLIC KEY" PEM block."""
    begin = "-----BEGIN PUBLIC KEY-----"
    end = "-----END PUBLIC KEY-----"
    start = text.index(begin) + len(begin)
    stop = text.index(end, start)
    der = base64.b64decode("".join(text[start:stop].split()), validate=True)
    spki, _ = der_expect(der, 0, 0x30)
    algorithm, offset = der_expect(spki, 0, 0x30)
    bit_string, _ = der_expect(spki, offset, 0x03)
    oid, _ = der_expect(algorithm, 0, 0x06)
    if oid_text(oid) != RSA_ENCRYPTION_OID:
        raise DerError("not an RSA key: " + oid_text(oid))
    if not bit_string or bit_string[0] != 0:
        raise DerError("public key bit string has unused bits")
    rsa_key, _ = der_expect(bit_string[1:], 0, 0x30)
    modulus, offset = der_expect(rsa_key, 0, 0x02)
    exponent, _ = der_expect(rsa_key, offset, 0x02)
    return int.from_bytes(modulus, "big"), int.from_bytes(exponent, "big")


def mgf1(seed, length, hash_function=hashlib.sha1):
    out = b""
    counter = 0
    while len(out) < length:
        out += hash_function(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def oaep_encrypt(n, e, message, label=b""):
    k = (n.bit_length() + 7) // 8
    h_len = hashlib.sha1().digest_size
    if len(message) > k - 2 * h_len - 2:
        raise ValueError("message too long")
    l_hash = hashlib.sha1(label).digest()
    padding = b"\x00" * (k - len(message) - 2 * h_len - 2)
    data_block = l_hash + padding + b"\x01" + message
    seed = os.urandom(h_len)
    masked_db = xor(data_block, mgf1(seed, k - h_len - 1))
    masked_seed = xor(seed, mgf1(masked_db, h_len))
    encoded = b"\x00" + masked_seed + masked_db
    c = pow(int.from_bytes(encoded, "big"), e, n)
    return c.to_bytes(k, "big")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pem", required=True)
    parser.add_argument("texts", nargs="*")
    args = parser.parse_args()
    try:
        with open(args.pem) as source:
            n, e = public_key_from_pem(source.read())
        lines = [base64.b64encode(oaep_encrypt(n, e, t.encode("utf-8"))).decode("ascii")
                 for t in args.texts]
    except (OSError, ValueError, DerError) as error:
        print("rsa_oaep: %s" % error, file=sys.stderr)
        return 2
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
