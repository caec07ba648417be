"""A GnuCash book through GnuCash's own engine (its Python bindings): opening and creating
books, the chart, posting one transaction and reading it back from the store."""

import ctypes
import os
import urllib.parse

import gnucash
import gnucash.gnucash_core_c as C
from gnucash import Account, GncNumeric, Session, SessionOpenMode, Split, Transaction

SEPARATOR = ":"  # GnuCash's own account separator: "510506:01" is sub-account 01 of 510506


class BookLocked(Exception):
    """The book is open in another session (GnuCash's ERR_BACKEND_LOCKED)."""


class BookError(Exception):
    """The engine could not open or write the book; the text says why (in Spanish)."""


class BookUnavailable(BookError):
    """The book did not open now (it did before): a retryable refusal, nothing was written."""


def _engine_library():
    # The engine the bindings loaded: its transaction-log switches are not in the bindings.
    with open("/proc/self/maps") as maps:
        for row in maps:
            path = row.split()[-1] if row.strip() else ""
            if path.endswith("/libgnc-engine.so"):
                return ctypes.CDLL(path)
    raise BookError("No se encontró la biblioteca del motor de GnuCash (libgnc-engine.so)")


def set_transaction_log(where):
    """GnuCash writes a transaction log beside a file book on each change; "off" turns it off,
    a folder puts it there instead (GnuCash names the files after the book and the time)."""
    engine = _engine_library()
    if where in ("", "off", None):
        engine.xaccLogDisable()
        return None
    os.makedirs(where, mode=0o700, exist_ok=True)
    engine.xaccLogEnable()
    return engine


def _error_names(errors):
    names = {v: k for k, v in vars(C).items() if k.startswith("ERR_") and isinstance(v, int)}
    return ", ".join(names.get(e, str(e)) for e in errors)


def redact(uri):
    """The book's address without its password, for messages and logs."""
    parts = urllib.parse.urlsplit(uri)
    if parts.password is None:
        return uri
    host = parts.hostname or ""
    if parts.port:
        host += ":%d" % parts.port
    return urllib.parse.urlunsplit((parts.scheme, "%s:***@%s" % (parts.username or "", host), parts.path, "", ""))


def sqlite_path(uri):
    parts = urllib.parse.urlsplit(uri)
    if parts.scheme not in ("sqlite3", "file"):
        return None
    return urllib.parse.unquote(parts.path)


def book_uri(text):
    """A book given as a path (an SQLite file) or as a GnuCash address (sqlite3://, postgres://)."""
    if "://" in text:
        scheme = urllib.parse.urlsplit(text).scheme
        if scheme not in ("sqlite3", "postgres"):
            raise BookError("Libro GnuCash no admitido: %s (use sqlite3:// o postgres://)" % redact(text))
        return text
    return "sqlite3://" + urllib.parse.quote(os.path.abspath(text))


class Book:
    """One open session of a book. The writing session holds GnuCash's lock while it is open."""

    def __init__(self, uri, mode, log=None):
        self.uri = uri
        try:
            self.session = Session(uri, mode)
        except gnucash.GnuCashBackendException as e:
            if C.ERR_BACKEND_LOCKED in e.errors:
                raise BookLocked() from None
            raise BookError("No fue posible abrir el libro GnuCash %s: %s" % (redact(uri), _error_names(e.errors))) \
                from None
        self.book = self.session.book
        path = sqlite_path(uri)
        if log is not None:
            # After the session began: the backend names the log after the book when it opens it.
            name = os.path.basename(path) if path else "libro"
            log.xaccLogSetBaseName(os.path.join(self._log_dir, name).encode())
        self._accounts = None

    _log_dir = ""

    @classmethod
    def open(cls, uri, read_only=False, log=None, log_dir=""):
        cls._log_dir = log_dir
        try:
            return cls(uri, SessionOpenMode.SESSION_READ_ONLY if read_only else SessionOpenMode.SESSION_NORMAL_OPEN,
                       log if log_dir else None)
        except BookLocked:
            if not stale_lock(uri):
                raise
        # GnuCash could not take its lock row away when a session of this process ended (a reader
        # of the file made the delete fail), or the process that holds it is gone.
        return cls(uri, SessionOpenMode.SESSION_BREAK_LOCK, log if log_dir else None)

    @staticmethod
    def create(uri):
        """A new book: created, saved and closed (a new SQL book keeps edits only once reopened)."""
        try:
            s = Session(uri, SessionOpenMode.SESSION_NEW_STORE)
        except gnucash.GnuCashBackendException as e:
            raise BookError("No fue posible crear el libro GnuCash %s: %s" % (redact(uri), _error_names(e.errors))) \
                from None
        # The new store is written as the session begins: a save now would write the book twice.
        s.end()
        s.destroy()

    def close(self):
        if self.session is not None:
            self.session.end()
            self.session.destroy()
            self.session = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def errors(self):
        return self.session.pop_all_errors()

    # --- the chart ------------------------------------------------------------------------------

    def accounts(self):
        """The book's accounts by full name ("510506", "510506:01")."""
        if self._accounts is None:
            self._accounts = {}
            self._names = {}

            def walk(parent, prefix):
                for a in parent.get_children():
                    name = prefix + a.GetName()
                    self._accounts[name] = a
                    self._names[a.GetGUID().to_string()] = name
                    walk(a, name + SEPARATOR)

            walk(self.book.get_root_account(), "")
        return self._accounts

    def name_of(self, account):
        self.accounts()
        return self._names.get(account.GetGUID().to_string(), account.GetName())

    def has(self, account, sub):
        return (account + SEPARATOR + sub if sub else account) in self.accounts()

    def currency(self, code):
        c = self.book.get_table().lookup("CURRENCY", code)
        if c is None:
            raise BookError("La moneda %s no está en la tabla de monedas de GnuCash" % code)
        return c

    def ensure_accounts(self, names, currency):
        """Adds the accounts of the chart the book lacks; answers how many were added."""
        cur = self.currency(currency)
        added = 0
        for name in names:
            parent = self.book.get_root_account()
            path = ""
            for part in name.split(SEPARATOR):
                path = path + SEPARATOR + part if path else part
                a = self.accounts().get(path)
                if a is None:
                    a = Account(self.book)
                    a.BeginEdit()
                    a.SetName(part)
                    a.SetType(_account_type(name))
                    a.SetCommodity(cur)
                    parent.append_child(a)
                    a.CommitEdit()
                    self._accounts[path] = a
                    self._names[a.GetGUID().to_string()] = path
                    added += 1
                parent = a
        self._raise_errors("crear las cuentas")
        return added

    def _raise_errors(self, what):
        errs = self.errors()
        if errs:
            raise BookError("El libro GnuCash no pudo %s: %s" % (what, _error_names(errs)))

    # --- transactions ---------------------------------------------------------------------------

    def post(self, number, date, description, notes, lines, currency):
        """Posts one transaction of `lines` ((account, sub, signed cents, memo)) and answers its
        GUID text. The caller reads it back (see read_back) before it counts as posted."""
        cur = self.currency(currency)
        accounts = self.accounts()
        used = []
        t = Transaction(self.book)
        t.BeginEdit()
        guid = t.GetGUID().to_string()
        t.SetCurrency(cur)
        y, m, d = (int(x) for x in date.split("-"))
        t.SetDate(d, m, y)
        t.SetNum(number)
        t.SetDescription(description)
        t.SetNotes(notes)
        # Each account is held in edit while its splits go in: it is written once, not once a split.
        for a in {id(accounts[_full(ac, sub)]): accounts[_full(ac, sub)] for ac, sub, _c, _m in lines}.values():
            a.BeginEdit()
            used.append(a)
        for ac, sub, cents, memo in lines:
            s = Split(self.book)
            s.SetParent(t)
            s.SetAccount(accounts[_full(ac, sub)])
            s.SetValue(GncNumeric(cents, 100))
            s.SetAmount(GncNumeric(cents, 100))
            s.SetMemo(memo)
        t.CommitEdit()
        for a in used:
            a.CommitEdit()
        errs = self.errors()
        if errs:
            raise BookError("El libro GnuCash informó errores al guardar el comprobante %s: %s"
                            % (number, _error_names(errs)))
        return guid

    def find(self, guid_text):
        g = gnucash.GUID()
        if not C.string_to_guid(guid_text, g.get_instance()):
            return None
        t = C.xaccTransLookup(g.get_instance(), self.book.get_instance())
        return Transaction(instance=t) if t else None

    def remove(self, guid_text):
        """Deletes a transaction this service posted (a posting that did not come back whole)."""
        t = self.find(guid_text)
        if t is None:
            return
        t.BeginEdit()
        t.Destroy()
        t.CommitEdit()
        self.errors()

    def splits_of(self, guid_text):
        """(count, debits, credits) in cents of a transaction as this session holds it, or None."""
        t = self.find(guid_text)
        if t is None:
            return None
        debits = credits = 0
        splits = t.GetSplitList()
        for s in splits:
            v = s.GetValue()
            cents = v.num() * 100 // v.denom()
            if cents >= 0:
                debits += cents
            else:
                credits -= cents
        return len(splits), debits, credits

    def lines_of(self, guid_text):
        """A transaction's splits as (account full name, signed cents), in the order they hold."""
        t = self.find(guid_text)
        if t is None:
            return None
        out = []
        for s in t.GetSplitList():
            v = s.GetValue()
            out.append((self.name_of(s.GetAccount()), v.num() * 100 // v.denom()))
        return out

    def balances(self):
        """Every account's own balance in cents (debits positive), by full name."""
        out = {}
        for name, a in self.accounts().items():
            total = 0
            for s in a.GetSplitList():
                v = s.GetValue()
                total += v.num() * 100 // v.denom()
            if a.GetSplitList():
                out[name] = total
        return out

    def transactions(self):
        """(number, description) of every transaction in the book."""
        seen = {}
        for a in self.accounts().values():
            for s in a.GetSplitList():
                t = s.GetParent()
                seen[t.GetGUID().to_string()] = (t.GetNum(), t.GetDescription())
        return list(seen.values())


def _full(account, sub):
    return account + SEPARATOR + sub if sub else account


def _account_type(name):
    # The first digit of the Colombian chart of accounts says the account's class.
    return {"1": C.ACCT_TYPE_ASSET, "2": C.ACCT_TYPE_LIABILITY, "3": C.ACCT_TYPE_EQUITY, "4": C.ACCT_TYPE_INCOME,
            "5": C.ACCT_TYPE_EXPENSE, "6": C.ACCT_TYPE_EXPENSE, "7": C.ACCT_TYPE_EXPENSE}.get(name[:1],
                                                                                         C.ACCT_TYPE_ASSET)


def stale_lock(uri):
    """Whether an SQLite book's lock names this machine and a process that holds no session of
    it: this one (every session it opened has ended when it asks) or one that no longer runs."""
    import socket
    import sqlite3
    path = sqlite_path(uri)
    if path is None:
        return False
    try:
        db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True, timeout=5)
        try:
            rows = db.execute("SELECT hostname, pid FROM gnclock").fetchall()
        finally:
            db.close()
    except sqlite3.Error:
        return False
    if len(rows) != 1 or rows[0][0] != socket.gethostname():
        return False
    pid = int(rows[0][1])
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    return False


class SqliteStore:
    """What an SQLite book's file holds of a transaction, read with SQLite itself (not through a
    session of the engine, which loads a book whole and keeps what it wrote in memory). GnuCash
    writes each split in a statement of its own: a reader of the file can make some of them fail
    while the engine reports success, so a posting counts only once the file shows it whole."""

    def __init__(self, path):
        self.path = path

    def _connect(self):
        import sqlite3
        db = sqlite3.connect("file:%s?mode=rw" % urllib.parse.quote(self.path), uri=True, timeout=10,
                             isolation_level=None)
        return db

    def read(self, guid):
        """(splits, debits, credits) in cents of transaction `guid`, or None when nothing of it is there."""
        db = self._connect()
        try:
            db.execute("BEGIN")
            tx = db.execute("SELECT COUNT(*) FROM transactions WHERE guid = ?", (guid,)).fetchone()[0]
            rows = db.execute("SELECT value_num, value_denom FROM splits WHERE tx_guid = ?", (guid,)).fetchall()
            db.execute("COMMIT")
        finally:
            db.close()
        if not tx and not rows:
            return None
        debits = sum(n * 100 // d for n, d in rows if n > 0)
        credits = -sum(n * 100 // d for n, d in rows if n < 0)
        return (len(rows) if tx else -len(rows)), debits, credits

    def find(self, number, key):
        """Transactions numbered `number` whose notes carry the key (a posting of this service)."""
        db = self._connect()
        try:
            rows = db.execute("SELECT t.guid FROM transactions t JOIN slots s ON s.obj_guid = t.guid"
                              " WHERE t.num = ? AND s.name = 'notes' AND instr(s.string_val, ?) > 0",
                              (number, "clave=%s" % key)).fetchall()
        finally:
            db.close()
        return [r[0] for r in rows]

    def purge(self, guid):
        """Removes every row of transaction `guid` in one SQLite transaction: the engine's own
        delete goes a statement at a time and can be cut short the same way its write was."""
        db = self._connect()
        try:
            db.execute("BEGIN IMMEDIATE")
            splits = [r[0] for r in db.execute("SELECT guid FROM splits WHERE tx_guid = ?", (guid,))]
            for g in splits + [guid]:
                db.execute("DELETE FROM slots WHERE obj_guid = ?", (g,))
            db.execute("DELETE FROM splits WHERE tx_guid = ?", (guid,))
            db.execute("DELETE FROM transactions WHERE guid = ?", (guid,))
            db.execute("COMMIT")
        except Exception:
            try:
                db.execute("ROLLBACK")
            except Exception:
                pass
            raise
        finally:
            db.close()
