"""The connector's key index: which key was posted as which number, the document and receipt,
the GnuCash transaction it became and the reversal link. A SQLite file of its own beside the
book (the book's tables belong to GnuCash's engine, which keeps no such index)."""

import datetime
import sqlite3

POSTING = "contabilizando"  # the number is taken and the book is being written
POSTED = "contabilizado"    # read back whole from the book; the receipt was answered


class KeyIndex:
    def __init__(self, path):
        self.path = path
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        for s in ("PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000",
                  "CREATE TABLE IF NOT EXISTS documento (numero TEXT PRIMARY KEY, tipo TEXT NOT NULL,"
                  " empresa TEXT NOT NULL, fecha TEXT NOT NULL, clave TEXT NOT NULL UNIQUE,"
                  " debitos INTEGER NOT NULL, creditos INTEGER NOT NULL, lineas INTEGER NOT NULL,"
                  " recibido TEXT NOT NULL, documento BLOB NOT NULL, recibo BLOB, reversa TEXT,"
                  " transaccion TEXT, estado TEXT NOT NULL)",
                  "CREATE TABLE IF NOT EXISTS secuencia (tipo TEXT PRIMARY KEY, ultimo INTEGER NOT NULL)",
                  "CREATE TABLE IF NOT EXISTS cuenta (codigo TEXT NOT NULL, subcuenta TEXT NOT NULL DEFAULT '',"
                  " PRIMARY KEY (codigo, subcuenta))"):
            self.db.execute(s)

    def chart(self):
        """The chart (account, sub-account; "" for an account alone) loaded so far."""
        return self.db.execute("SELECT codigo, subcuenta FROM cuenta").fetchall()

    def add_accounts(self, entries):
        with self._transaction():
            self.db.executemany("INSERT OR IGNORE INTO cuenta (codigo, subcuenta) VALUES (?, ?)", entries)

    def close(self):
        self.db.close()

    def by_key(self, key):
        return self.db.execute("SELECT numero, recibo, documento, estado FROM documento WHERE clave = ?",
                               (key,)).fetchone()

    def by_number(self, number):
        return self.db.execute("SELECT tipo, empresa, fecha, reversa, documento, transaccion, estado, recibo"
                               " FROM documento WHERE numero = ?", (number,)).fetchone()

    def reversal_of(self, number):
        return self.db.execute("SELECT numero, recibo FROM documento WHERE reversa = ? AND estado = ?",
                               (number, POSTED)).fetchone()

    def pending(self):
        return self.db.execute("SELECT numero, tipo, clave FROM documento WHERE estado = ?", (POSTING,)).fetchall()

    def reserve(self, kind, company, date, key, debits, credits, lines, body, reverses=None):
        """Takes the next number of `kind` and records the posting as under way (committed before
        the book is written, so that a posting cut short is found and undone afterwards)."""
        with self._transaction():
            self.db.execute("INSERT INTO secuencia (tipo, ultimo) VALUES (?, 1)"
                            " ON CONFLICT(tipo) DO UPDATE SET ultimo = ultimo + 1", (kind,))
            seq = self.db.execute("SELECT ultimo FROM secuencia WHERE tipo = ?", (kind,)).fetchone()[0]
            number = "%s-%06d" % (kind, seq)
            self.db.execute("INSERT INTO documento (numero, tipo, empresa, fecha, clave, debitos, creditos, lineas,"
                            " recibido, documento, reversa, estado) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                            (number, kind, company, date, key, debits, credits, lines,
                             datetime.datetime.now().isoformat(timespec="seconds"), body, reverses, POSTING))
        return number

    def posted(self, number, guid, receipt):
        with self._transaction():
            self.db.execute("UPDATE documento SET estado = ?, transaccion = ?, recibo = ? WHERE numero = ?",
                            (POSTED, guid, receipt, number))

    def give_back(self, number, kind):
        """Forgets a posting that did not stay in the book; its number is free again when it was
        the last one taken."""
        with self._transaction():
            self.db.execute("DELETE FROM documento WHERE numero = ?", (number,))
            seq = int(number.split("-")[1])
            self.db.execute("UPDATE secuencia SET ultimo = ultimo - 1 WHERE tipo = ? AND ultimo = ?", (kind, seq))

    def count(self):
        return self.db.execute("SELECT COUNT(*) FROM documento WHERE estado = ?", (POSTED,)).fetchone()[0]

    class _Tx:
        def __init__(self, db):
            self.db = db

        def __enter__(self):
            self.db.execute("BEGIN IMMEDIATE")

        def __exit__(self, exc, *_):
            self.db.execute("ROLLBACK" if exc else "COMMIT")

    def _transaction(self):
        return KeyIndex._Tx(self.db)
