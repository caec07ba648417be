"""The GnuCash connector against a real GnuCash book: the shared table of refused documents,
posting, repeats and reversal, a posting the store did not keep whole, a book held by another
session, and a reader of the SQLite file during a 10 000-line posting."""

import os
import subprocess
import sys
import unittest

import gctest
from gctest import attribute, messages

REFUSALS = os.path.join(gctest.SOURCE, "tests", "accounting", "refusals")
CHART = ["510506-01", "510506-02", "250505-01", "110505"]


def pair(key, amount="1250000.00", debit=("510506", "01"), credit=("250505", "01"), totals_key=None):
    return gctest.voucher(key, [(debit[0], debit[1], "D", amount), (credit[0], credit[1], "C", amount)],
                          totals_key=totals_key)


class Refusals(gctest.BookTest):
    def test_shared_table_reaches_nothing_of_the_book(self):
        c = self.connector(os.path.join(REFUSALS, "chart.txt"))
        firsts = 0
        with open(os.path.join(REFUSALS, "manifest.tsv"), encoding="utf-8") as f:
            cases = [row.rstrip("\n").split("\t") for row in f if row.strip() and not row.startswith("#")]
        self.assertTrue(cases)
        for case, status, fragment, first in cases:
            with self.subTest(case=case):
                if first != "-":
                    with open(os.path.join(REFUSALS, first + ".xml"), "rb") as f:
                        s, body, _ = c.post(f.read())
                    self.assertEqual((s, attribute(body, "estado")), (200, "aceptado"), body)
                    firsts += 1
                with open(os.path.join(REFUSALS, case + ".xml"), "rb") as f:
                    s, body, _ = c.post(f.read())
                self.assertEqual(s, int(status), body)
                self.assertEqual((attribute(body, "estado"), attribute(body, "numero")), ("rechazado", ""))
                self.assertTrue(any(fragment in m for m in messages(body)), (fragment, messages(body)))
        _, transactions, _ = gctest.read_book(self.book)
        self.assertEqual(len(transactions), firsts)
        # Nothing else in the file either (GnuCash's Imbalance account would show a booked difference).
        self.assertEqual(gctest.stored_rows(self.book), (firsts, 2 * firsts))
        self.assertNotIn("Imbalance-COP", gctest.read_book(self.book)[0])

    def test_bodies_that_are_no_document(self):
        c = self.connector(self.chart_file(CHART))
        cases = [
            ("document type", b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "e">]><Comprobante/>', 400,
             "El documento no puede declarar un tipo de documento (DOCTYPE)"),
            ("cut short", pair("k-cut")[:120], 400, "XML mal formado en la línea"),
            ("other root", b"<Recibo/>", 400, "El documento debe ser un Comprobante o una Factura"),
            ("head missing", gctest.voucher("", [("510506", "01", "D", "1.00"), ("250505", "01", "C", "1.00")],
                                            note=""), 200, "Falta la clave del documento; Falta la nota"),
            ("missing sub-account", gctest.voucher("k-nosub", [("510506", "", "D", "1.00"),
                                                               ("250505", "01", "C", "1.00")]),
             200, "Falta la subcuenta de la cuenta 510506"),
        ]
        for name, body, status, fragment in cases:
            with self.subTest(name=name):
                s, receipt, _ = c.post(body)
                self.assertEqual(s, status, receipt)
                self.assertEqual(attribute(receipt, "estado"), "rechazado")
                self.assertTrue(any(fragment in m for m in messages(receipt)), messages(receipt))
        self.assertEqual(gctest.stored_rows(self.book), (0, 0))


class Front(gctest.BookTest):
    def test_key_and_size_are_checked_before_the_document(self):
        key = os.path.join(self.dir, "clave")
        with open(key, "w") as f:
            f.write("s3creta\n")
        c = self.connector(self.chart_file(CHART), ["--key-file", key, "--max-body-mb", "1"])
        body = pair("k-front")
        cases = [
            ("no key", "/documents", body, {}, 401),
            ("wrong key", "/documents", body, {"X-Api-Key": "otra"}, 401),
            ("unknown path", "/otra", body, {"X-Api-Key": "s3creta"}, 404),
            ("health needs no key", "/health", None, {}, 200),
            ("unknown receipt", "/documents/C-000009", None, {"X-Api-Key": "s3creta"}, 404),
        ]
        for name, path, data, headers, status in cases:
            with self.subTest(name=name):
                self.assertEqual(c.request(path, data, headers=headers)[0], status)
        # A body announced over the limit is refused from the head, before any of it is sent.
        import socket
        with socket.create_connection(("127.0.0.1", c.port), timeout=60) as sock:
            sock.sendall(b"POST /documents HTTP/1.1\r\nHost: x\r\nX-Api-Key: s3creta\r\n"
                         b"Content-Type: application/xml\r\nContent-Length: %d\r\n\r\n" % (2 << 20))
            self.assertTrue(sock.recv(200).startswith(b"HTTP/1.1 413"))
        self.assertEqual(gctest.stored_rows(self.book), (0, 0))
        s, r, _ = c.request("/documents", body, headers={"X-Api-Key": "s3creta"})
        self.assertEqual((s, attribute(r, "numero")), (200, "C-000001"))


    def test_connections_are_capped_per_address(self):
        import socket
        import time
        c = self.connector(self.chart_file(CHART), ["--max-per-address", "2"])

        def health(source="127.0.0.1"):
            with socket.create_connection(("127.0.0.1", c.port), timeout=60, source_address=(source, 0)) as sock:
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                out = b""
                while True:
                    piece = sock.recv(4096)
                    if not piece:
                        return out
                    out += piece

        held = [socket.create_connection(("127.0.0.1", c.port), timeout=60) for _ in range(2)]
        try:
            self.assertIn(b"503", health().split(b"\r\n")[0])
            self.assertIn("demasiadas conexiones abiertas desde esta dirección", health().decode())
            self.assertTrue(health("127.0.0.2").startswith(b"HTTP/1.1 200"), "another address has its own share")
            held.pop().close()
            # The closed connection's share comes back once its thread has seen the end.
            deadline = time.monotonic() + 30
            while not health().startswith(b"HTTP/1.1 200"):
                self.assertLess(time.monotonic(), deadline, "the closed connection was never given back")
        finally:
            for sock in held:
                sock.close()


class Posting(gctest.BookTest):
    def test_post_repeat_reverse_post_again(self):
        c = self.connector(self.chart_file(CHART))
        first = pair("k-1")
        s, r, _ = c.post(first)
        self.assertEqual((s, attribute(r, "numero"), attribute(r, "duplicado")), (200, "C-000001", "false"), r)
        s, again, _ = c.post(first)
        self.assertEqual((s, attribute(again, "numero"), attribute(again, "duplicado")), (200, "C-000001", "true"))
        self.assertEqual(c.request("/documents/C-000001")[1], r)
        s, rev, _ = c.reverse("C-000001")
        self.assertEqual((attribute(rev, "numero"), attribute(rev, "reversaDe")), ("R-000001", "C-000001"), rev)
        self.assertIn(b'<Linea n="1" cuenta="510506" naturaleza="C" valor="1250000.00"', rev)
        self.assertEqual(attribute(c.reverse("C-000001")[1], "duplicado"), "true")
        self.assertIn("es una reversión", messages(c.reverse("R-000001")[1])[0])
        self.assertEqual(c.reverse("C-000009")[0], 404)
        # A whole account takes any sub-account: the book gets 110505:07 when a line first uses it.
        s, r2, _ = c.post(pair("k-2", "10.50", debit=("110505", "07")))
        self.assertEqual(attribute(r2, "numero"), "C-000002", r2)

        # An invoice has a numbering of its own and needs no note.
        invoice = gctest.voucher("k-f", [("510506", "02", "D", "5.00"), ("250505", "01", "C", "5.00")],
                                 root="Factura")
        s, rf, _ = c.post(invoice)
        self.assertEqual((attribute(rf, "numero"), attribute(rf, "tipo")), ("F-000001", "Factura"), rf)
        self.assertIn("Factura registrada", messages(rf)[0])

        balances, transactions, _ = gctest.read_book(self.book)
        self.assertEqual(sorted(transactions), [("C-000001", "Nómina noviembre"), ("C-000002", "Nómina noviembre"),
                                                ("F-000001", "Factura F-000001"),
                                                ("R-000001", "Reversión de C-000001: Nota equivocada")])
        self.assertEqual(balances, {"510506:01": 0, "510506:02": 500, "250505:01": -1550, "110505:07": 1050})
        self.assertEqual(os.listdir(self.dir).count("libro.gnucash"), 1)
        self.assertFalse([f for f in os.listdir(self.dir) if f.endswith(".log") and f != "connector.log"],
                         "GnuCash's transaction log is off by default")

    def test_transaction_log_where_the_settings_say(self):
        logs = os.path.join(self.dir, "registro")
        settings = os.path.join(self.dir, "gnucash.ini")
        with open(settings, "w") as f:
            f.write("[GnuCash]\ntransaction-log=%s\ncurrency=COP\n" % logs)
        c = self.connector(self.chart_file(CHART), ["--settings", settings])
        self.assertEqual(attribute(c.post(pair("k-log"))[1], "numero"), "C-000001")
        written = os.listdir(logs)
        self.assertTrue(written and all(f.startswith("libro.gnucash.") for f in written), written)
        with open(os.path.join(logs, written[-1]), encoding="utf-8", errors="replace") as f:
            self.assertIn("C-000001", f.read())
        self.assertFalse([f for f in os.listdir(self.dir) if f.startswith("libro.gnucash.") and f.endswith(".log")])

    def test_index_survives_a_restart(self):
        c = self.connector(self.chart_file(CHART))
        body = pair("k-restart")
        self.assertEqual(attribute(c.post(body)[1], "numero"), "C-000001")
        c.stop()
        c = self.connector(None)
        s, r, _ = c.post(body)
        self.assertEqual((attribute(r, "numero"), attribute(r, "duplicado")), ("C-000001", "true"))
        s, r, _ = c.post(pair("k-restart", "1.00"))
        self.assertEqual(s, 409)
        self.assertEqual(attribute(c.post(pair("k-next"))[1], "numero"), "C-000002")


class Streamed(gctest.BookTest):
    """A sender that learns the key only after the lines: the key in Totales, the body chunked."""

    def test_key_places_and_chunked_bodies(self):
        c = self.connector(self.chart_file(CHART))
        send = {"chunked": c.post_chunked, "length": c.post}
        cases = [  # name, framing, document, status, number (or the refusal's message)
            ("chunked, key in the root", "chunked", pair("k-ch"), 200, "C-000001"),
            ("key in Totales", "length", pair(None, totals_key="k-tot"), 200, "C-000002"),
            ("chunked, key in Totales", "chunked", pair(None, "7.00", totals_key="k-chtot"), 200, "C-000003"),
            ("the same key in both places", "chunked", pair("k-both", totals_key="k-both"), 200, "C-000004"),
            ("two different keys", "chunked", pair("k-a", totals_key="k-b"), 400,
             "La clave del documento aparece dos veces con valores distintos"),
            ("no key in either place", "length", pair(None), 200, "Falta la clave del documento"),
        ]
        for name, framing, body, status, expected in cases:
            with self.subTest(name=name):
                s, r, _ = send[framing](body)
                self.assertEqual(s, status, r)
                if expected.startswith("C-"):
                    self.assertEqual((attribute(r, "numero"), attribute(r, "duplicado")), (expected, "false"), r)
                    # The same bytes again, the other way: the stored receipt, marked as a repeat.
                    s, again, _ = send["length" if framing == "chunked" else "chunked"](body)
                    self.assertEqual((s, attribute(again, "numero"), attribute(again, "duplicado")),
                                     (200, expected, "true"), again)
                else:
                    self.assertEqual((attribute(r, "estado"), attribute(r, "numero")), ("rechazado", ""), r)
                    self.assertTrue(any(expected in m for m in messages(r)), messages(r))
        # Another document under a key first given in Totales, including the same lines with the
        # key moved to the root: the very same document is the same bytes, wherever its key is.
        for name, body in [("other amount", pair(None, "8.00", totals_key="k-chtot")),
                           ("key moved to the root", pair("k-chtot", "7.00"))]:
            with self.subTest(name=name):
                s, r, _ = c.post_chunked(body)
                self.assertEqual(s, 409, r)
                self.assertIn("La clave k-chtot ya se usó para el comprobante C-000003 con otro documento",
                              messages(r)[0])
        self.assertEqual(gctest.stored_rows(self.book), (4, 8))

    def test_body_cut_short_or_malformed_posts_nothing(self):
        c = self.connector(self.chart_file(CHART), ["--max-body-mb", "1"])
        doc = pair("k-cut")
        head = b"POST /documents HTTP/1.1\r\nHost: x\r\nContent-Type: application/xml\r\n"
        chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
        first, rest = doc[:100], doc[100:]
        pieces = b"%x\r\n%s\r\n%x\r\n%s\r\n" % (len(first), first, len(rest), rest)
        cases = [  # name, bytes sent before the sender closes, answer's start (b"" none), cause logged
            ("closed before the last chunk", chunked + pieces, b"", "se cerró"),
            ("closed inside a chunk", chunked + pieces[:60], b"", "se cerró"),
            ("closed inside the trailers", chunked + pieces + b"0\r\nX-Fin: 1\r\n", b"", "se cerró"),
            ("size not hexadecimal", chunked + b"1g\r\n", b"", "mal formados"),
            ("size line without CR", chunked + b"5\nabcde\r\n0\r\n\r\n", b"", "mal formados"),
            ("chunk longer than its size", chunked + b"5\r\nabcdefg\r\n0\r\n\r\n", b"", "mal formados"),
            ("Content-Length body cut short", head + b"Content-Length: %d\r\n\r\n%s" % (len(doc), doc[:-9]),
             b"", "se cerró"),
            ("chunks past the size limit", chunked + b"%x\r\n%s\r\n200000\r\n" % (len(doc), doc),
             b"HTTP/1.1 413", None),
            ("length and chunked at once", head + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"HTTP/1.1 400", None),
            ("another transfer coding", head + b"Transfer-Encoding: gzip, chunked\r\n\r\n", b"HTTP/1.1 400", None),
        ]
        for name, data, answer, cause in cases:
            with self.subTest(name=name):
                got = c.send_raw(data)
                self.assertEqual(got[:len(answer)] if answer else got, answer, got)
                if cause:
                    self.assertRegex(c.read_log().splitlines()[-1],
                                     "documento=rechazado numero=- duplicado=no estado=400: el documento no llegó "
                                     "completo .*%s" % cause)
        self.assertEqual(gctest.stored_rows(self.book), (0, 0))
        # The whole document, in the same chunks, posts with the first number.
        got = c.send_raw(chunked + pieces + b"0\r\nX-Fin: 1\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
        self.assertEqual(attribute(got, "numero"), "C-000001")
        self.assertEqual(gctest.stored_rows(self.book), (1, 2))


class StoreKeepsPart(gctest.BookTest):
    """GnuCash reports success for a transaction the store kept only in part: the connector reads
    it back, undoes it and answers a retryable refusal (here the loss is made by the fixture)."""

    def test_partial_store_is_undone_and_refused(self):
        import connector
        import book as gc
        gc.set_transaction_log("off")
        chart = [("510506", "01"), ("250505", "01")]
        c = connector.Connector(gc.book_uri(self.book), self.book + ".claves", log=lambda _m: None)
        self.addCleanup(c.close)
        c.prepare(create=True, chart=chart)
        real_post = gc.Book.post

        def losing_post(b, *args):
            guid = real_post(b, *args)
            import sqlite3
            db = sqlite3.connect(self.book)
            db.execute("DELETE FROM splits WHERE rowid IN (SELECT rowid FROM splits WHERE tx_guid = ? LIMIT 3)",
                       (guid,))
            db.commit()
            db.close()
            return guid

        body = gctest.big_voucher("k-part", 10, chart)
        gc.Book.post = losing_post
        try:
            a = c.submit(body)
        finally:
            gc.Book.post = real_post
        self.assertEqual((a.status, attribute(a.receipt, "estado")), (503, "rechazado"))
        self.assertIn("17 de 20 partidas", messages(a.receipt)[0])
        self.assertEqual(gctest.stored_rows(self.book), (0, 0))
        # The number was given back and the key is free: the same document posts once.
        a = c.submit(body)
        self.assertEqual((a.status, a.number, a.accepted), (200, "C-000001", True))
        self.assertEqual(gctest.stored_rows(self.book), (1, 20))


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

READER = r"""
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=0.001, isolation_level=None)
print("leyendo", flush=True)
import select
# Short readings with a pause between them, as a report or a backup tool reads: the book still
# opens, and its splits are written while the file is read.
while not select.select([sys.stdin], [], [], 0.001)[0]:
    try:
        db.execute("BEGIN")
        db.execute("SELECT COUNT(*), SUM(value_num) FROM splits").fetchone()
        select.select([], [], [], 0.002)  # the reading holds the file a moment
        db.execute("COMMIT")
    except sqlite3.OperationalError:
        try:
            db.execute("ROLLBACK")
        except sqlite3.OperationalError:
            pass
"""


class Contention(gctest.BookTest):
    def helper(self, code, *args):
        p = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)

        def end():
            if p.poll() is None:
                p.stdin.close()
                p.wait(timeout=60)
            p.stdout.close()
        self.addCleanup(end)
        p.stdout.readline()  # its first line: the book is open, or the reading has begun
        return p, end

    def test_book_held_by_another_session(self):
        c = self.connector(self.chart_file(CHART))
        _, release = self.helper(HOLDER, self.book, gctest.CONNECTOR_DIR)
        body = pair("k-locked")
        s, text, headers = c.post(body)
        self.assertEqual((s, attribute(text, "estado"), attribute(text, "clave")), (503, "rechazado", "k-locked"), text)
        self.assertIn("abierto en otra sesión", messages(text)[0])
        self.assertIn("Retry-After", headers)
        release()
        self.assertEqual(gctest.stored_rows(self.book), (0, 0))
        s, r, _ = c.post(body)
        self.assertEqual((s, attribute(r, "numero"), attribute(r, "duplicado")), (200, "C-000001", "false"), r)
        self.assertEqual(attribute(c.post(body)[1], "duplicado"), "true")
        self.assertEqual(gctest.stored_rows(self.book), (1, 2))

    def test_reader_during_a_10000_line_posting(self):
        accounts = [("510506", "01"), ("510506", "02"), ("250505", "01")]
        c = self.connector(self.chart_file(CHART))
        body = gctest.big_voucher("k-big", 5000, accounts)
        _, stop_reading = self.helper(READER, self.book)
        s, r, _ = c.post(body)
        stop_reading()
        first = s
        transactions, splits = gctest.stored_rows(self.book)
        if s == 200:
            self.assertEqual((attribute(r, "estado"), transactions, splits), ("aceptado", 1, 10000), r[:300])
        else:
            # Refused: retryable, and nothing of it stays in the file.
            self.assertEqual((s, transactions, splits), (503, 0, 0), r[:300])
            s, r, _ = c.post(body)
            self.assertEqual((s, attribute(r, "numero")), (200, "C-000001"), r[:300])
            self.assertEqual(gctest.stored_rows(self.book), (1, 10000))
        print("reader during posting: first answer HTTP %d" % first)


if __name__ == "__main__":
    gctest.require_gnucash()
    unittest.main()
