#!/usr/bin/env python3
"""Starts one real Debian proxy daemon on a free loopback port for a test.

  real_proxy.py KIND DIR [--user U] [--password P] [--target-port N ...]

KIND is one of:
  tinyproxy     HTTP CONNECT, Basic authentication (U, P)
  squid-basic   HTTP CONNECT, Basic authentication (basic_ncsa_auth, U, P)
  squid-digest  HTTP CONNECT, Digest authentication (digest_file_auth, U, P)
  microsocks    SOCKS5 with user and password (U, P)
  dante         SOCKS5 "username" method, checked by danted against the
                system's accounts (U must be a local account), and SOCKS4
                without authentication
  stunnel-tinyproxy
                stunnel (TLS, --tls-cert/--tls-key) in front of tinyproxy

--tls-cert and --tls-key make the squid kinds listen with TLS (https_port)
instead of plain HTTP; the stunnel kind needs them.

Everything the daemon needs (configuration, password files, pid file, logs)
is written to DIR, which the test made with mkdtemp. The port is chosen by
binding port 0 and releasing it; the daemon counts as started only once the
listening socket on that port is its own (so a port taken by someone else in
between is retried, at most 3 times, each wait bounded to 15 s).

Prints "PORT <n>" once the daemon listens, or "PORT 0" after writing the
reason to DIR/failure. Then waits until it receives SIGTERM or its parent
ends, stops the daemon (SIGTERM, then SIGKILL after 5 s) and reaps it.
--target-port names the ports squid allows for CONNECT (the other kinds
allow any port on 127.0.0.1).
"""
import argparse
import grp
import hashlib
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

READY_SECONDS = 15
ATTEMPTS = 3
STOP_SECONDS = 5


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text, mode=0o644):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def daemon_user():
    """The unprivileged account daemons switch to ('proxy' as squid's)."""
    for name in ("proxy", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


def nogroup():
    for name in ("nogroup", "nobody"):
        try:
            grp.getgrnam(name)
            return name
        except KeyError:
            continue
    return "nogroup"


def tinyproxy(args, port):
    conf = os.path.join(args.dir, "tinyproxy.conf")
    log = os.path.join(args.dir, "tinyproxy.log")
    # tinyproxy opens its log as the user it switches to.
    write(log, "")
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(log, nobody.pw_uid, nobody.pw_gid)
    write(conf, "Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
          "BasicAuth %s %s\nUser nobody\nGroup %s\nLogFile \"%s\"\nLogLevel Info\n"
          % (port, args.user, args.password, nogroup(), log))
    return ["/usr/bin/tinyproxy", "-d", "-c", conf]


def tls_files(args):
    """The certificate and key copied where the daemon's user can read them."""
    user = daemon_user()
    copies = []
    for source, name in ((args.tls_cert, "proxy-cert.pem"), (args.tls_key, "proxy-key.pem")):
        target = os.path.join(args.dir, name)
        with open(source) as src:
            write(target, src.read(), 0o600)
        if user is not None and os.geteuid() == 0:
            os.chown(target, user.pw_uid, user.pw_gid)
        copies.append(target)
    return copies


# Daemons started in front of the main one (tinyproxy behind stunnel).
helpers = []


def stunnel(args, port):
    inner = free_port()
    helper = subprocess.Popen(tinyproxy(args, inner), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=args.dir)
    helpers.append(helper)
    cert, key = tls_files(args)
    conf = os.path.join(args.dir, "stunnel.conf")
    write(conf, "foreground = yes\npid =\nsetuid = %s\nsetgid = %s\n"
          "output = %s\n[proxy]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
          "cert = %s\nkey = %s\n"
          % ("proxy" if daemon_user() else "nobody", nogroup(),
             os.path.join(args.dir, "stunnel.log"), port, inner, cert, key))
    return ["/usr/bin/stunnel4", conf]


def squid(args, port, digest):
    d = args.dir
    realm = "vessolin test proxy"
    if digest:
        # digest_file_auth -c: "user:realm:HA1" lines.
        ha1 = hashlib.md5(("%s:%s:%s" % (args.user, realm, args.password)).encode()).hexdigest()
        write(os.path.join(d, "digest.passwd"), "%s:%s:%s\n" % (args.user, realm, ha1))
        auth = ("auth_param digest program /usr/lib/squid/digest_file_auth -c %s\n"
                "auth_param digest children 2 startup=1 idle=1\n"
                "auth_param digest realm %s\n"
                "auth_param digest nonce_garbage_interval 5 minutes\n"
                "auth_param digest nonce_max_duration 30 minutes\n"
                "auth_param digest nonce_max_count 50\n" % (os.path.join(d, "digest.passwd"), realm))
    else:
        # basic_ncsa_auth reads an htpasswd file (Apache's MD5 form here).
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=args.password,
                                capture_output=True, text=True, check=True).stdout.strip()
        write(os.path.join(d, "basic.passwd"), "%s:%s\n" % (args.user, hashed))
        auth = ("auth_param basic program /usr/lib/squid/basic_ncsa_auth %s\n"
                "auth_param basic children 2 startup=1 idle=1\n"
                "auth_param basic realm %s\n" % (os.path.join(d, "basic.passwd"), realm))
    ports = " ".join(str(p) for p in args.target_port) or "1-65535"
    if args.tls_cert:
        cert, key = tls_files(args)
        listen = "https_port 127.0.0.1:%d tls-cert=%s tls-key=%s\n" % (port, cert, key)
    else:
        listen = "http_port 127.0.0.1:%d\n" % port
    user = daemon_user()
    conf = os.path.join(d, "squid.conf")
    write(conf, auth +
          "acl localclient src 127.0.0.1/32\n"
          "acl SSL_ports port %s\n"
          "acl CONNECT method CONNECT\n"
          "acl authenticated proxy_auth REQUIRED\n"
          "http_access deny !localclient\n"
          "http_access deny CONNECT !SSL_ports\n"
          "http_access allow localclient authenticated\n"
          "http_access deny all\n"
          "%s"
          "cache deny all\n"
          "cache_mem 8 MB\n"
          "memory_cache_shared off\n"
          "pid_filename %s\n"
          "cache_log %s\n"
          "access_log stdio:%s\n"
          "netdb_filename none\n"
          "coredump_dir %s\n"
          "cache_effective_user %s\n"
          "visible_hostname vessolin-test-proxy\n"
          "dns_nameservers 127.0.0.1\n"
          "pinger_enable off\n"
          "shutdown_lifetime 1 seconds\n"
          "logfile_rotate 0\n"
          % (ports, listen, os.path.join(d, "squid.pid"), os.path.join(d, "cache.log"),
             os.path.join(d, "access.log"), d, user.pw_name if user else "nobody"))
    return ["/usr/sbin/squid", "-f", conf, "-N"]


def microsocks(args, port):
    return ["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", args.user,
            "-P", args.password]


def dante(args, port):
    conf = os.path.join(args.dir, "danted.conf")
    # "username" is checked against the system's password database, which
    # needs the privileged id; SOCKS5 clients offering it get it first,
    # SOCKS4 clients (which have no password step) get "none".
    write(conf,
          "logoutput: %s\n"
          "internal: 127.0.0.1 port = %d\n"
          "external: 127.0.0.1\n"
          "socksmethod: username none\n"
          "clientmethod: none\n"
          "user.privileged: root\n"
          "user.unprivileged: nobody\n"
          "client pass {\n  from: 127.0.0.1/32 to: 0.0.0.0/0\n}\n"
          "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n  command: connect\n"
          "  proxyprotocol: socks_v5\n  socksmethod: username\n  user: %s\n  log: connect error\n}\n"
          "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n  command: connect\n"
          "  proxyprotocol: socks_v4\n  log: connect error\n}\n"
          "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n"
          % (os.path.join(args.dir, "danted.log"), port, args.user))
    return ["/usr/sbin/danted", "-f", conf, "-p", os.path.join(args.dir, "danted.pid"), "-N", "1"]


def listening_inode(port):
    """Inode of the socket listening on 127.0.0.1:port, or None."""
    wanted = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[1] == wanted and fields[3] == "0A":
                    return fields[9]
    except OSError:
        pass
    return None


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def owns_socket(pid, inode):
    target = "socket:[%s]" % inode
    for p in descendants(pid):
        try:
            for fd in os.listdir("/proc/%d/fd" % p):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (p, fd)) == target:
                        return True
                except OSError:
                    continue
        except OSError:
            continue
    return False


def stop(process):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(STOP_SECONDS)
    except subprocess.TimeoutExpired:
        for p in reversed(descendants(process.pid)):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        process.wait()


def start(args):
    """The running daemon and its port, or (None, reason)."""
    reason = "not started"
    for _ in range(ATTEMPTS):
        port = free_port()
        kind = args.kind
        if kind == "tinyproxy":
            argv = tinyproxy(args, port)
        elif kind in ("squid-basic", "squid-digest"):
            argv = squid(args, port, kind == "squid-digest")
        elif kind == "stunnel-tinyproxy":
            argv = stunnel(args, port)
        elif kind == "microsocks":
            argv = microsocks(args, port)
        else:
            argv = dante(args, port)
        if not os.path.exists(argv[0]):
            return None, "%s is not installed" % argv[0]
        log = open(os.path.join(args.dir, "daemon.out"), "ab")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   cwd=args.dir)
        log.close()
        end = time.monotonic() + READY_SECONDS
        while time.monotonic() < end and process.poll() is None:
            inode = listening_inode(port)
            if inode and owns_socket(process.pid, inode):
                return process, port
            time.sleep(0.05)
        for helper in helpers:
            stop(helper)
        del helpers[:]
        reason = ("%s exited with %s" % (argv[0], process.returncode) if process.poll() is not None
                  else "%s did not listen on port %d within %d s" % (argv[0], port, READY_SECONDS))
        stop(process)
    return None, reason


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["tinyproxy", "squid-basic", "squid-digest", "microsocks",
                                         "dante", "stunnel-tinyproxy"])
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    parser.add_argument("dir")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--target-port", type=int, action="append", default=[])
    args = parser.parse_args()

    user = daemon_user()
    if user is not None and os.geteuid() == 0:
        # squid writes its logs and pid file as its effective user.
        os.chown(args.dir, user.pw_uid, user.pw_gid)
    os.chmod(args.dir, 0o755)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *unused: stopping.append(True))
    parent = os.getppid()
    process, port = start(args)
    if process is None:
        write(os.path.join(args.dir, "failure"), port + "\n")
        print("PORT 0", flush=True)
        return 1
    print("PORT %d" % port, flush=True)
    # Bounded by the test: it sends SIGTERM, or ends (the parent changes).
    while not stopping and os.getppid() == parent and process.poll() is None:
        time.sleep(0.1)
    stop(process)
    for helper in helpers:
        stop(helper)
    return 0


if __name__ == "__main__":
    sys.exit(main())
