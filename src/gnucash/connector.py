"""The GnuCash connector's logic: the accounting contract (docs/accounting.md) answered from a
GnuCash book. Each document is checked first (GnuCash itself books an unbalanced transaction to
an Imbalance account and moves an impossible date), posted as one transaction through GnuCash's
engine, and read back from the store before it is answered as accepted.

Every session of the engine runs in a child process of its own (forked for it, ended with it):
a session that fails to open an SQLite book (a reader of the file makes GnuCash's test write
fail) leaves a connection in the process that holds the file's lock, and every later session of
that process fails the same way. A fresh process a session keeps the service sound."""

import os
import pickle
import threading
import time

import book as gc
import contract as ct
import keyindex

RETRY_AFTER = 30  # seconds a busy answer asks the sender to wait
OPEN_TRIES = 6    # an open that fails is tried again, each time in a fresh process


class Answer:
    def __init__(self, status, receipt, accepted=False, duplicate=False, number="", retry_after=None):
        self.status = status
        self.receipt = receipt
        self.accepted = accepted
        self.duplicate = duplicate
        self.number = number
        self.retry_after = retry_after  # a busy, retryable refusal (HTTP 503) when set


def busy(text, d=None):
    """A retryable refusal, nothing posted: HTTP 503 with a receipt "rechazado" saying why (the
    receiver's form for a document it could not post now)."""
    return Answer(503, ct.write_receipt(d or ct.Document(), "", False, 0, 0, text, lines=[]),
                  retry_after=RETRY_AFTER)


LOCKED_TEXT = ("El libro GnuCash está abierto en otra sesión (bloqueado): no se contabilizó nada; "
               "vuelva a intentarlo cuando se cierre")


# Held while a child is forked, and by every use of SQLite on the other threads: a fork while
# another thread is inside SQLite would copy its locks taken into the child, which opens SQLite.
FORK_GUARD = threading.Lock()


class EngineFailed(Exception):
    """The child process of a session ended without an answer (the engine crashed)."""


def in_child(work, *args):
    """Runs `work(*args)` in a forked child and answers its result; BookLocked and BookError
    raised there are raised here."""
    read, write = os.pipe()
    with FORK_GUARD:
        pid = os.fork()
    if pid == 0:  # the child: one piece of work, then gone without running the parent's cleanup
        os.close(read)
        try:
            try:
                out = ("ok", work(*args))
            except gc.BookLocked:
                out = ("locked", None)
            except gc.BookError as e:
                out = ("error", str(e))
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                out = ("failed", "%s: %s" % (type(e).__name__, e))
            data = pickle.dumps(out)
            view = memoryview(data)
            while view:
                view = view[os.write(write, view):]
        finally:
            os._exit(0)
    os.close(write)
    chunks = []
    with os.fdopen(read, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    if not chunks:
        raise EngineFailed("el motor de GnuCash terminó sin responder (estado %d)" % status)
    kind, value = pickle.loads(b"".join(chunks))
    if kind == "locked":
        raise gc.BookLocked()
    if kind == "error":
        raise gc.BookError(value)
    if kind == "failed":
        raise EngineFailed(value)
    return value


# --- the pieces of work of a session (each in a child) ---------------------------------------

def _session(uri, log, log_dir, read_only=False):
    return gc.Book.open(uri, read_only=read_only, log=log, log_dir=log_dir)


def _work_prepare(uri, log, log_dir, names, currency):
    with _session(uri, log, log_dir) as b:
        return b.ensure_accounts(names, currency)


def _work_post(uri, log, log_dir, names, currency, number, date, description, notes, lines, original):
    """Adds the chart's accounts the book lacks, then posts; ("missing", None) when `original`
    (the transaction a reversal undoes) is no longer in the book."""
    with _session(uri, log, log_dir) as b:
        if original and b.find(original) is None:
            return "missing", None
        b.ensure_accounts(names, currency)
        try:
            return "posted", b.post(number, date, description, notes, lines, currency)
        except gc.BookError as e:
            return "reported", str(e)


def _work_read(uri, log, log_dir, guid):
    with _session(uri, log, log_dir, read_only=True) as b:
        return b.splits_of(guid)


def _work_find(uri, log, log_dir, number, key):
    with _session(uri, log, log_dir, read_only=True) as b:
        return transactions_of(b, number, key)


def _work_remove(uri, log, log_dir, guids):
    with _session(uri, log, log_dir) as b:
        for guid in guids:
            b.remove(guid)


def transactions_of(b, number, key):
    """The transactions of book session `b` numbered `number` whose notes carry the key."""
    marker = "clave=%s" % key
    out = set()
    for a in b.accounts().values():
        for s in a.GetSplitList():
            t = s.GetParent()
            if t.GetNum() == number and marker in (t.GetNotes() or ""):
                out.add(t.GetGUID().to_string())
    return sorted(out)


class Connector:
    def __init__(self, uri, index_path, currency="COP", log_engine=None, log_dir="", log=print,
                 cleanup_tries=8):
        self.uri = uri
        self.index = keyindex.KeyIndex(index_path)
        self.currency = currency
        self.log_engine = log_engine if log_dir else None
        self.log_dir = log_dir
        self.log = log
        self.cleanup_tries = cleanup_tries
        self.lock = threading.Lock()  # one session of the book at a time
        self.chart = ct.Chart()
        for account, sub in self.index.chart():
            self.chart.add(account, sub)
        path = gc.sqlite_path(uri)
        self.sqlite = gc.SqliteStore(path) if path else None
        self._guid = None

    def close(self):
        self.index.close()

    def _engine(self, work, *args, tries=OPEN_TRIES):
        """`work` in a child, tried again (in a fresh child) while the book does not open; a lock
        held by someone else is answered at once (BookLocked)."""
        for attempt in range(tries):
            try:
                return in_child(work, self.uri, self.log_engine, self.log_dir, *args)
            except gc.BookError as e:
                if attempt == tries - 1:
                    # It opened when the service started: nothing was written, a later try may pass.
                    raise gc.BookUnavailable("%s; no se contabilizó nada: vuelva a intentarlo" % e) from None
                time.sleep(0.05 * 2 ** attempt)

    # --- start-up -------------------------------------------------------------------------------

    def prepare(self, create=False, chart=()):
        """Creates the book when asked and it does not exist; the chart's entries ((account,
        sub-account) pairs) join the index's chart and the accounts the book lacks are added."""
        path = gc.sqlite_path(self.uri)
        exists = os.path.exists(path) if path is not None else True
        if path is None and create:
            try:
                in_child(_work_read, self.uri, None, "", "0" * 32)
            except gc.BookError:
                exists = False
        if create and not exists:
            in_child(gc.Book.create, self.uri)
            self.log("libro creado: %s" % gc.redact(self.uri))
        with self.lock:
            self.index.add_accounts(list(chart))
            for account, sub in chart:
                self.chart.add(account, sub)
            names = sorted({_book_name(a, s) for a, s in self.index.chart()})
            added = in_child(_work_prepare, self.uri, self.log_engine, self.log_dir, names, self.currency)
            self._repair()
        if added:
            self.log("cuentas agregadas al libro: %d" % added)

    # --- the store: what the book holds, read past the engine's memory ---------------------------

    def _stored(self, guid):
        if self.sqlite is not None:
            return self.sqlite.read(guid)
        return self._engine(_work_read, guid)

    def _find(self, number, key):
        if self.sqlite is not None:
            return self.sqlite.find(number, key)
        return self._engine(_work_find, number, key)

    def _purge(self, number, key):
        """Removes this service's transactions numbered `number`; whether none is left."""
        guids = self._find(number, key)
        if guids:
            if self.sqlite is not None:
                for guid in guids:
                    self.sqlite.purge(guid)
            else:
                self._engine(_work_remove, guids)
        return not self._find(number, key)

    def _repair(self):
        """Undoes the postings the index shows under way (a stop between the book's write and the
        index's record of it): their transaction goes from the book, their number is free again."""
        for number, kind, key in self.index.pending():
            try:
                if self._purge(number, key):
                    self.index.give_back(number, kind)
                    self.log("contabilización interrumpida deshecha: numero=%s" % number)
            except Exception as e:  # noqa: BLE001 - the next request tries again
                self.log("no se pudo deshacer la contabilización %s: %s" % (number, e))

    # --- documents ------------------------------------------------------------------------------

    def submit(self, body):
        d = ct.parse_document(body)
        if d.parse_error:
            head = ct.Document() if d.parse_error == ct.DOCTYPE_REFUSAL else d
            head.lines = []
            return Answer(400, ct.write_receipt(head, "", False, 0, 0, d.parse_error))
        with self.lock:
            try:
                return self._submit(d, body)
            except gc.BookLocked:
                return busy(LOCKED_TEXT, d)
            except gc.BookUnavailable as e:
                return busy(str(e), d)

    def _submit(self, d, body):
        if d.key:
            earlier = self.index.by_key(d.key)
            if earlier is not None and earlier[3] == keyindex.POSTED:
                number, receipt, stored, _ = earlier
                if bytes(stored) != body:
                    return Answer(409, ct.write_receipt(
                        d, "", False, 0, 0,
                        "La clave %s ya se usó para el comprobante %s con otro documento" % (d.key, number)))
                return Answer(200, ct.as_duplicate(bytes(receipt)), True, True, number)
        problems = ct.head_problems(d) + ct.check_lines(d, self.chart)
        if problems:
            return Answer(200, ct.write_receipt(d, "", False, d.debits, d.credits, "; ".join(problems)))
        self._repair()
        if d.key and self.index.by_key(d.key) is not None:
            return busy("El documento de la clave %s se está contabilizando: vuelva a intentarlo" % d.key, d)
        kind = "F" if d.root == "Factura" else "C"
        number = self.index.reserve(kind, d.company, d.date, d.key, d.debits, d.credits, len(d.lines), body)
        description = d.note if d.root == "Comprobante" else "Factura %s" % number
        lines = [(l.account, l.sub, l.cents if l.nature == "D" else -l.cents, _memo(l)) for l in d.lines]
        answer = self._post(kind, number, d, description, lines)
        if answer is not None:
            return answer
        message = "Factura registrada" if kind == "F" else "Comprobante contabilizado"
        receipt = ct.write_receipt(d, number, True, d.debits, d.credits, message)
        self.index.posted(number, self._guid, receipt)
        return Answer(200, receipt, True, False, number)

    def _post(self, kind, number, d, description, lines, original=None):
        """Writes the transaction and reads it back from the store; None once it is there whole,
        otherwise the answer (the transaction undone, or reported when it could not be)."""
        notes = "clave=%s empresa=%s" % (d.key, d.company)
        names = sorted({_book_name(a, s) for a, s, _c, _m in lines})
        self._guid = None
        try:
            outcome, value = self._engine(_work_post, names, self.currency, number, d.date, description, notes,
                                          lines, original)
        except (gc.BookLocked, gc.BookUnavailable):
            self.index.give_back(number, kind)  # the book never opened: nothing was written
            raise
        except EngineFailed as e:
            outcome, value = "reported", str(e)
        if outcome == "missing":
            self.index.give_back(number, kind)
            return Answer(200, ct.write_receipt(d, "", False, 0, 0, "El documento %s ya no está en el libro GnuCash: "
                                                "no se puede reversar" % original))
        if outcome == "posted":
            self._guid = value
        else:
            self.log(value)
        want = (len(lines), sum(c for _a, _s, c, _m in lines if c > 0), -sum(c for _a, _s, c, _m in lines if c < 0))
        got = None
        for attempt in range(4):
            try:
                got = self._stored(self._guid) if self._guid else None
                break
            except Exception as e:  # noqa: BLE001 - read again, then undo
                self.log("numero=%s lectura del libro fallida: %s" % (number, e))
                time.sleep(0.1 * 2 ** attempt)
        if got == want:
            return None
        self.log("numero=%s leido del libro=%s esperado=%s: se deshace" % (number, got, want))
        for attempt in range(self.cleanup_tries):
            try:
                if self._purge(number, d.key):
                    self.index.give_back(number, kind)
                    found = "%d de %d partidas" % (abs(got[0]), want[0]) if got else "nada legible"
                    return busy("El libro GnuCash no guardó completo el comprobante (se leyeron %s); se deshizo "
                                "y nada quedó en el libro: vuelva a intentarlo" % found, d)
            except Exception as e:  # noqa: BLE001 - tried again below
                self.log("numero=%s no se pudo deshacer: %s" % (number, e))
            time.sleep(min(0.1 * 2 ** attempt, 2.0))
        return Answer(500, ct.write_receipt(
            d, "", False, 0, 0, "El libro GnuCash conserva una transacción incompleta del comprobante %s que no se "
            "pudo eliminar; se elimina en el próximo envío (no se contabilizó)" % number, lines=[]))

    # --- reversal -------------------------------------------------------------------------------

    def reverse(self, number, body):
        req = ct.parse_reversal(body)
        d = ct.Document()
        d.root = "Reversion"
        if req.parse_error:
            return Answer(400, ct.write_receipt(d, "", False, 0, 0, req.parse_error))
        with self.lock:
            try:
                return self._reverse(number, req, d, body)
            except gc.BookLocked:
                return busy(LOCKED_TEXT, d)
            except gc.BookUnavailable as e:
                return busy(str(e), d)

    def _reverse(self, number, req, d, body):
        row = self.index.by_number(number)
        if row is None or row[6] != keyindex.POSTED:
            return Answer(404, ct.write_receipt(d, "", False, 0, 0, "No existe el documento %s" % number))
        kind, d.company, d.date, _reverses, original, guid, _state, _receipt = row
        d.key = "reversion-" + number
        if req.company and req.company != d.company:
            return Answer(200, ct.write_receipt(d, "", False, 0, 0,
                                                "El documento %s no es de la empresa %s" % (number, req.company)))
        if kind == "R":
            return Answer(200, ct.write_receipt(
                d, "", False, 0, 0, "El documento %s es una reversión y no se puede reversar" % number))
        earlier = self.index.by_key(d.key)
        if earlier is not None and earlier[3] == keyindex.POSTED:
            return Answer(200, ct.as_duplicate(bytes(earlier[1])), True, True, earlier[0])
        if not req.reason:
            return Answer(200, ct.write_receipt(d, "", False, 0, 0, "Falta el motivo de la reversión"))
        self._repair()
        lines = ct.parse_document(bytes(original)).lines
        for l in lines:
            l.cents = ct.parse_amount(l.amount_text)
            l.nature = "C" if l.nature == "D" else "D"
            l.amount_text = ct.money_text(l.cents)
        d.lines = lines
        debits = sum(l.cents for l in lines if l.nature == "D")
        credits = sum(l.cents for l in lines if l.nature == "C")
        rnumber = self.index.reserve("R", d.company, d.date, d.key, debits, credits, len(lines), body, number)
        posting = [(l.account, l.sub, l.cents if l.nature == "D" else -l.cents, _memo(l)) for l in lines]
        answer = self._post("R", rnumber, d, "Reversión de %s: %s" % (number, req.reason), posting, guid)
        if answer is not None:
            return answer
        receipt = ct.write_receipt(d, rnumber, True, debits, credits,
                                   "Documento %s reversado: %s" % (number, req.reason), number)
        self.index.posted(rnumber, self._guid, receipt)
        return Answer(200, receipt, True, False, rnumber)

    def receipt_of(self, number):
        with FORK_GUARD:
            row = self.index.by_number(number)
        return bytes(row[7]) if row is not None and row[6] == keyindex.POSTED else None


def _book_name(account, sub):
    return account + gc.SEPARATOR + sub if sub else account


def _memo(line):
    parts = [line.description]
    if line.third_party:
        parts.append("tercero %s" % line.third_party)
    if line.cost_centre:
        parts.append("centro %s" % line.cost_centre)
    return " | ".join(p for p in parts if p)
