"""Test support of the GnuCash connector: a connector process on a fresh book, documents, and
readings of the book through GnuCash's engine (read-only) and through SQLite."""

import http.client
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

BUILD = os.environ.get("ORV_BUILD_DIR", "")
SOURCE = os.environ.get("ORV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CONNECTOR_DIR = os.path.join(BUILD, "src", "gnucash") if BUILD else os.path.join(SOURCE, "src", "gnucash")
CONNECTOR = os.path.join(CONNECTOR_DIR, "gnucash-connector")
SKIP = 77  # ctest's SKIP_RETURN_CODE

try:
    import gnucash  # noqa: F401
except ImportError:
    gnucash = None

sys.path.insert(0, CONNECTOR_DIR)


def require_gnucash():
    if gnucash is None:
        print("SKIP: GnuCash's engine for Python (python3-gnucash) is not installed")
        sys.exit(SKIP)


def scratch_dir(prefix):
    """A fresh folder, on a memory file system when there is one: GnuCash writes each split of a
    SQLite book in a statement of its own, synced to disk (minutes for 10 000 lines on a disk)."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def voucher(key, lines, totals=None, date="2026-11-30", root="Comprobante", note="Nómina noviembre", totals_key=None):
    """A document; `lines` are (account, sub-account, nature, amount text). Its key in the root
    (none when `key` is None) and, when given, `totals_key` in Totales (a sender that learns the
    key after the lines)."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<%s empresa="1" nit="900123456-7" fecha="%s" programa="ONmIxtal"'
           '%s usuario="ADMIN"%s>' % (root, date, ' clave="%s"' % key if key is not None else "",
                                      ' nota="%s"' % note if root == "Comprobante" else "")]
    debits = credits = 0
    for i, (account, sub, nature, amount) in enumerate(lines, 1):
        out.append('<Linea n="%d" cuenta="%s" subcuenta="%s" centroCosto="ADM" tercero="%d" terceroRelacionado=""'
                   ' naturaleza="%s" valor="%s" proceso="1" descripcion="L%d"/>'
                   % (i, account, sub, 79000000 + i, nature, amount, i))
        cents = round(float(amount) * 100)
        if nature == "D":
            debits += cents
        else:
            credits += cents
    if totals is None:
        totals = 'debitos="%d.%02d" creditos="%d.%02d" lineas="%d"' % (debits // 100, debits % 100, credits // 100,
                                                                         credits % 100, len(lines))
    if totals_key is not None:
        totals += ' clave="%s"' % totals_key
    out.append("<Totales %s/></%s>" % (totals, root))
    return "".join(out).encode("utf-8")


def big_voucher(key, pairs, accounts):
    """A balanced voucher of 2 * `pairs` lines spread over `accounts` ((account, sub) pairs)."""
    lines = []
    for i in range(pairs):
        a, s = accounts[i % len(accounts)]
        b, t = accounts[(i + 1) % len(accounts)]
        amount = "%d.%02d" % (1000 + i, i % 100)
        lines.append((a, s, "D", amount))
        lines.append((b, t, "C", amount))
    return voucher(key, lines)


class Connector:
    """A connector process on `book` (started with --create), stopped by stop()."""

    def __init__(self, folder, book, chart, extra=()):
        self.folder = folder
        self.port_file = os.path.join(folder, "connector.port")
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        self.log_path = os.path.join(folder, "connector.log")
        self.log = open(self.log_path, "ab")
        args = [sys.executable, CONNECTOR, "--book", book, "--create", "--port", "0", "--port-file", self.port_file]
        if chart:
            args += ["--accounts", chart]
        # The port file is written once the service listens; its "escucha en" line says so too.
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline()
        if not line.startswith(b"gnucash-connector escucha en"):
            self.proc.wait()
            raise RuntimeError("the connector did not start: %s" % self.read_log())
        with open(self.port_file) as f:
            self.port = int(f.read())

    def read_log(self):
        self.log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, path, body=None, method=None, headers=None):
        """(status, body, headers) of one request."""
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=body, method=method,
                                     headers=dict(headers or {}, **({"Content-Type": "application/xml"}
                                                                  if body is not None else {})))
        try:
            with urllib.request.urlopen(req, timeout=600) as r:
                return r.status, r.read(), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def post(self, body):
        return self.request("/documents", body)

    def post_chunked(self, body, piece=7000):
        """(status, body, headers) of `body` posted with Transfer-Encoding: chunked, in pieces."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            conn.request("POST", "/documents", (body[i:i + piece] for i in range(0, len(body), piece)),
                         {"Content-Type": "application/xml", "Transfer-Encoding": "chunked"}, encode_chunked=True)
            r = conn.getresponse()
            return r.status, r.read(), dict(r.headers)
        finally:
            conn.close()

    def send_raw(self, data):
        """What the connector answers to the bytes `data` sent as they are, the sending side then
        closed: everything it writes until it closes the connection (b"" for no answer)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=600) as sock:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            out = b""
            try:
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        return out
                    out += piece
            except ConnectionResetError:
                return out

    def reverse(self, number, reason="Nota equivocada"):
        return self.request("/documents/%s/reversal" % number,
                            ('<Reversion motivo="%s" usuario="ADMIN"/>' % reason).encode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


def read_book(book):
    """Through GnuCash's engine, read-only: ({account: cents}, [(number, description)], splits)."""
    import book as gc
    gc.set_transaction_log("off")
    with gc.Book.open(gc.book_uri(book), read_only=True) as b:
        balances = b.balances()
        transactions = b.transactions()
        splits = sum(len(a.GetSplitList()) for a in b.accounts().values())
    return balances, transactions, splits


def stored_rows(book):
    """Rows of GnuCash's transaction and split tables in an SQLite book's file."""
    db = sqlite3.connect("file:%s?mode=ro" % book, uri=True, timeout=30)
    try:
        return (db.execute("SELECT COUNT(*) FROM transactions").fetchone()[0],
                db.execute("SELECT COUNT(*) FROM splits").fetchone()[0])
    finally:
        db.close()


class BookTest(unittest.TestCase):
    """A fresh folder per test, removed afterwards."""

    def setUp(self):
        require_gnucash()
        self.dir = scratch_dir("orv-gnucash-")
        if not os.environ.get("ORV_KEEP"):
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.book = os.path.join(self.dir, "libro.gnucash")

    def connector(self, chart, extra=()):
        c = Connector(self.dir, self.book, chart, extra)
        self.addCleanup(c.stop)
        return c

    def chart_file(self, entries):
        path = os.path.join(self.dir, "cuentas.txt")
        with open(path, "w") as f:
            f.write("\n".join(entries) + "\n")
        return path


def attribute(receipt, name):
    import re
    m = re.search(rb'<Recibo[^>]* %s="([^"]*)"' % name.encode(), receipt)
    return m.group(1).decode() if m else None


def messages(receipt):
    """The receipt's <Mensaje> and every line's `mensaje`, decoded."""
    import xml.dom.minidom
    doc = xml.dom.minidom.parseString(receipt)
    out = [n.firstChild.data if n.firstChild else "" for n in doc.getElementsByTagName("Mensaje")]
    out += [n.getAttribute("mensaje") for n in doc.getElementsByTagName("Linea") if n.hasAttribute("mensaje")]
    return out
