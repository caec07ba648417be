"""The 2 000-entry demo through the real application server and host shell into each book — the
reference receiver with its journal, and a GnuCash book through the connector: post, the same run
again, reverse, post again (the GnuCash book once held by another session on the way). Then the
journal passes hledger check --strict and ledger --pedantic bal, the per-account balances of
hledger, of GnuCash (read through its engine, read-only) and of the receiver's ledger are equal,
and each book holds C-000001, R-000001 and C-000002 once."""

import csv
import io
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import unittest

import gctest

DATE_ISO, DATE = "2026-11-30", "30/11/2026"
NOTE = "Nómina noviembre 2026"


def exe(*parts):
    return os.path.join(gctest.BUILD, *parts)


class Service:
    """A program that writes its port to a file once it listens; stopped with SIGTERM."""

    def __init__(self, args, folder, name, env):
        self.port_file = os.path.join(folder, name + ".port")
        self.log = open(os.path.join(folder, name + ".log"), "ab")
        self.proc = subprocess.Popen(args + ["--port", "0", "--port-file", self.port_file], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)
        self.port = self._await_port()

    def _await_port(self):
        import select
        while self.proc.poll() is None:
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            select.select([], [], [], 0.05)  # the port file appears once the program listens
        raise RuntimeError("exited with %s before listening" % self.proc.returncode)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class CrossBook(unittest.TestCase):
    def setUp(self):
        gctest.require_gnucash()
        for tool in ("hledger", "ledger"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        if not os.path.exists(exe("src", "shell", "host-shell")):
            self.skipTest("host-shell is not built")
        self.dir = gctest.scratch_dir("orv-crossbook-")
        if not os.environ.get("ORV_KEEP"):
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, ORVALO_ROOT=os.path.join(self.dir, "root"), QT_QPA_PLATFORM="offscreen",
                        LANG="es_CO.UTF-8", LC_ALL="")
        with open(exe("src", "server", "onmixtal-server.ini"), encoding="utf-8") as f:
            password = re.search(r"^AdminPassword=(.*)$", f.read(), re.M).group(1).strip()
        self.password_file = os.path.join(self.dir, "password")
        with open(self.password_file, "w") as f:
            f.write(password + "\n")

    def run_tool(self, args):
        r = subprocess.run(args, env=self.env, capture_output=True, timeout=600)
        self.assertEqual(r.returncode, 0, (args, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")))
        return r.stdout.decode("utf-8", errors="replace")

    def database(self, name):
        """A demonstration database of 2 000 entries with its user ADMIN (one per application server:
        each keeps the runs of its own books)."""
        db = os.path.join(self.dir, name)
        tool = exe("db", "tool", "orv-db")
        self.run_tool([tool, "create", "--driver", "SQLite", "--database", db])
        self.run_tool([tool, "demo", "--driver", "SQLite", "--database", db, "--entries", "2000", "--date", DATE_ISO])
        self.run_tool([exe("src", "server", "onmixtal-server"), "--database", db, "--demo-user"])
        return db

    def service(self, args, name):
        s = Service(args, self.dir, name, self.env)
        self.addCleanup(s.stop)
        return s

    def shell(self, port, *args):
        """host-shell --batch against the server on `port`: (exit code, output)."""
        r = subprocess.run([exe("src", "shell", "host-shell"), "--batch", "--server", "127.0.0.1:%d" % port,
                            "--user", "ADMIN", "--company", "1", "--password-file", self.password_file,
                            "--plugin-path", exe("src", "plugin", "libnmixtal.so")] + list(args),
                           env=self.env, capture_output=True, timeout=900)
        return r.returncode, (r.stdout + r.stderr).decode("utf-8", errors="replace")

    def run_period(self, port):
        return self.shell(port, "--date", DATE, "--kind", "contable", "--note", NOTE, "--xml")

    def cycle(self, port, between=None):
        """Post, the same run again, reverse, post again; `between` runs before the last posting."""
        for what, run in (("post", lambda: self.run_period(port)),
                          ("same run again", lambda: self.run_period(port)),
                          ("reverse", lambda: self.shell(port, "--reverse", "C-000001", "--reason", "Nota equivocada"))):
            code, out = run()
            self.assertEqual(code, 0, "%s: %s" % (what, out[-3000:]))
        if between:
            between()
        code, out = self.run_period(port)
        self.assertEqual(code, 0, "post again: %s" % out[-3000:])

    def test_demo_into_each_book(self):
        db_receiver = self.database("receptor.db")
        db_gnucash = self.database("gnucash.db")
        chart = os.path.join(self.dir, "cuentas.txt")
        con = sqlite3.connect(db_receiver)
        rows = con.execute("SELECT DISTINCT TRIM(COD_CUEN) || CASE WHEN TRIM(SUB_CUE1) = '' THEN '' ELSE '-' ||"
                           " TRIM(SUB_CUE1) END FROM NM_NCMCO ORDER BY 1").fetchall()
        con.close()
        with open(chart, "w") as f:
            f.write("".join(r[0] + "\n" for r in rows))
        ledger = os.path.join(self.dir, "ledger.db")
        journal = os.path.join(self.dir, "books.journal")
        book = os.path.join(self.dir, "libro.gnucash")

        receiver = self.service([exe("src", "accounting", "accounting-receiver"), "--ledger", ledger, "--accounts",
                                 chart, "--journal", journal], "receiver")
        connector = self.service([sys.executable, gctest.CONNECTOR, "--book", book, "--create", "--accounts", chart],
                                 "connector")
        servers = {}
        for name, db, port in (("receptor", db_receiver, receiver.port), ("gnucash", db_gnucash, connector.port)):
            servers[name] = self.service([exe("src", "server", "onmixtal-server"), "--database", db,
                                          "--accounting-url", "http://127.0.0.1:%d/documents" % port],
                                         "server-" + name).port

        self.cycle(servers["receptor"])

        def held_book():
            # The book open in another session: the run is refused as busy and posts nothing.
            holder = subprocess.Popen([sys.executable, "-c", HOLDER, book, gctest.CONNECTOR_DIR],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(holder.stdout.readline().strip(), b"abierto")
                code, out = self.run_period(servers["gnucash"])
                self.assertEqual(code, 1, out[-2000:])
                self.assertIn("HTTP 503", out)
                self.assertIn("abierto en otra sesión", out)
            finally:
                holder.stdin.close()
                holder.wait(timeout=60)
                holder.stdout.close()
        self.cycle(servers["gnucash"], between=held_book)

        # The journal, checked by both tools.
        for args in (["hledger", "-f", journal, "check", "--strict"], ["ledger", "-f", journal, "--pedantic", "bal"]):
            r = subprocess.run(args, capture_output=True, timeout=300)
            self.assertEqual(r.returncode, 0, (args, r.stderr.decode(errors="replace")[-2000:]))

        # Each book holds C-000001, R-000001 and C-000002 once.
        wanted = ["C-000001", "C-000002", "R-000001"]
        con = sqlite3.connect(ledger)
        self.assertEqual(sorted(r[0] for r in con.execute("SELECT numero FROM documento")), wanted)
        receiver_balances = {(c + ":" + s if s else c): v for c, s, v in con.execute(
            "SELECT cuenta, subcuenta, SUM(CASE naturaleza WHEN 'D' THEN valor ELSE -valor END) FROM linea"
            " GROUP BY cuenta, subcuenta")}
        con.close()
        with open(journal, encoding="utf-8") as f:
            codes = re.findall(r"^\d{4}-\d\d-\d\d \(([^)]*)\)", f.read(), re.M)
        self.assertEqual(sorted(codes), wanted)
        gnucash_balances, transactions, _ = gctest.read_book(book)
        self.assertEqual(sorted(n for n, _ in transactions), wanted)

        # Per-account balances: hledger, GnuCash and the receiver agree (accounts at zero left out:
        # the tools do not list them).
        r = subprocess.run(["hledger", "-f", journal, "bal", "--flat", "--no-total", "-O", "csv"],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        hledger_balances = {}
        for row in list(csv.reader(io.StringIO(r.stdout.decode("utf-8"))))[1:]:
            amount = row[1].replace("COP", "").replace(",", "").strip()
            hledger_balances[row[0]] = round(float(amount) * 100)

        def nonzero(balances):
            return {k: v for k, v in balances.items() if v != 0}
        self.assertTrue(nonzero(receiver_balances))
        self.assertEqual(nonzero(hledger_balances), nonzero(receiver_balances))
        self.assertEqual(nonzero(gnucash_balances), nonzero(receiver_balances))
        self.assertNotIn("Imbalance-COP", gnucash_balances)


HOLDER = r"""
import sys
sys.path.insert(0, sys.argv[2])
import book as gc
gc.set_transaction_log("off")
b = gc.Book.open(gc.book_uri(sys.argv[1]))
print("abierto", flush=True)
sys.stdin.read()
b.close()
"""

if __name__ == "__main__":
    gctest.require_gnucash()
    unittest.main()
