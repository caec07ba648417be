"""The GnuCash connector on a PostgreSQL book (the recommended form): a private PostgreSQL server
on a loopback TCP port (GnuCash's addresses cannot name a Unix socket) with a password, the book's
database made beforehand, the password from --password-file. Post, repeat, reverse, a refused
document, a book held by another session; the book read back through the engine."""

import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import gctest
from gctest import attribute, messages

PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
CHART = ["510506-01", "250505-01"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresBook(unittest.TestCase):
    def setUp(self):
        gctest.require_gnucash()
        if not os.path.exists(os.path.join(PG_BIN, "initdb")) or shutil.which("psql") is None:
            self.skipTest("PostgreSQL 15 (initdb, psql) is not installed")
        root = os.getuid() == 0
        self.dir = tempfile.mkdtemp(prefix="orv-gnucash-pg-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.password = secrets.token_hex(16)
        self.password_file = os.path.join(self.dir, "clave-pg")
        with open(self.password_file, "w") as f:
            f.write(self.password + "\n")
        data = os.path.join(self.dir, "data")
        # PostgreSQL refuses to run as root: as root (CI) it runs as the postgres user.
        owner = ["runuser", "-u", "postgres", "--"] if root else []
        if root:
            shutil.chown(self.dir, "postgres", "postgres")
            shutil.chown(self.password_file, "postgres", "postgres")
        os.chmod(self.dir, 0o700)
        subprocess.run(owner + [os.path.join(PG_BIN, "initdb"), "-D", data, "-U", "orv", "-A", "scram-sha-256",
                                "--pwfile", self.password_file, "-E", "UTF8", "--locale=C.UTF-8"],
                       check=True, capture_output=True, timeout=300)
        self.port = free_port()
        subprocess.run(owner + [os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-l", os.path.join(self.dir, "pg.log"),
                                "-w", "-t", "120", "-o", "-k %s -p %d -c listen_addresses=127.0.0.1 -c fsync=off"
                                % (self.dir, self.port), "start"], check=True, capture_output=True, timeout=300)
        self.addCleanup(subprocess.run, owner + [os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-m", "fast", "-w",
                                                 "stop"], capture_output=True, timeout=300)
        env = dict(os.environ, PGPASSWORD=self.password)
        subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "orv", "-d", "postgres", "-qc",
                        "CREATE DATABASE libro"], check=True, capture_output=True, env=env, timeout=120)
        self.uri = "postgres://orv@127.0.0.1:%d/libro" % self.port
        self.work = gctest.scratch_dir("orv-gnucash-pgwork-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def read_book(self):
        import book as gc
        gc.set_transaction_log("off")
        secret = urllib.parse.quote(self.password, safe="")
        with gc.Book.open("postgres://orv:%s@127.0.0.1:%d/libro" % (secret, self.port), read_only=True) as b:
            return b.balances(), sorted(n for n, _ in b.transactions())

    def test_post_repeat_reverse_refuse_and_a_held_book(self):
        chart = os.path.join(self.work, "cuentas.txt")
        with open(chart, "w") as f:
            f.write("\n".join(CHART) + "\n")
        c = gctest.Connector(self.work, self.uri, chart, ["--password-file", self.password_file, "--index",
                                                          os.path.join(self.work, "claves.db")])
        self.addCleanup(c.stop)
        self.assertNotIn(self.password, c.read_log())
        body = gctest.voucher("k-pg", [("510506", "01", "D", "100.00"), ("250505", "01", "C", "100.00")])
        s, r, _ = c.post(body)
        self.assertEqual((s, attribute(r, "numero")), (200, "C-000001"), r)
        self.assertEqual(attribute(c.post(body)[1], "duplicado"), "true")
        self.assertEqual(attribute(c.reverse("C-000001")[1], "numero"), "R-000001")
        unbalanced = gctest.voucher("k-pg-bad", [("510506", "01", "D", "100.00"), ("250505", "01", "C", "99.99")],
                                    totals='debitos="100.00" creditos="99.99" lineas="2"')
        s, r, _ = c.post(unbalanced)
        self.assertIn("no está balanceado", messages(r)[0])

        holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.uri, self.password_file, gctest.CONNECTOR_DIR],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"abierto")
            again = gctest.voucher("k-pg-2", [("510506", "01", "D", "7.00"), ("250505", "01", "C", "7.00")])
            s, r, _ = c.post(again)
            self.assertEqual((s, attribute(r, "estado")), (503, "rechazado"), r)
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        self.assertEqual(attribute(c.post(again)[1], "numero"), "C-000002")

        balances, numbers = self.read_book()
        self.assertEqual(numbers, ["C-000001", "C-000002", "R-000001"])
        self.assertEqual(balances, {"510506:01": 700, "250505:01": -700})
        self.assertNotIn(self.password, c.read_log())


HOLDER = r"""
import sys, urllib.parse
sys.path.insert(0, sys.argv[3])
import book as gc
gc.set_transaction_log("off")
secret = urllib.parse.quote(open(sys.argv[2]).read().strip(), safe="")
parts = urllib.parse.urlsplit(sys.argv[1])
b = gc.Book.open("postgres://%s:%s@%s:%d%s" % (parts.username, secret, parts.hostname, parts.port, parts.path))
print("abierto", flush=True)
sys.stdin.read()
b.close()
"""

if __name__ == "__main__":
    gctest.require_gnucash()
    unittest.main()
