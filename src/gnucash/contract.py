"""The accounting contract of docs/accounting.md: reading a voucher or invoice, its checks and
the XML receipt, with the texts the reference receiver answers. Standard library only."""

import datetime
import re
import xml.parsers.expat
from xml.parsers.expat import errors as _xe

MAX_LINES = 2_000_000
MAX_CENTS = 2**63 - 1

DOCTYPE_REFUSAL = "El documento no puede declarar un tipo de documento (DOCTYPE)"
ENTITY_REFUSAL = "El documento no puede declarar entidades"
KEY_TWICE_REFUSAL = "La clave del documento aparece dos veces con valores distintos"

# expat's error texts in the interface's language (the table of rpc/xmlerrors.h).
_ERROR_TEXTS = {
    _xe.XML_ERROR_NO_MEMORY: "memoria insuficiente",
    _xe.XML_ERROR_SYNTAX: "error de sintaxis",
    _xe.XML_ERROR_NO_ELEMENTS: "el documento termina antes de tiempo",
    _xe.XML_ERROR_INVALID_TOKEN: "carácter o marca no válida",
    _xe.XML_ERROR_UNCLOSED_TOKEN: "el documento termina dentro de una marca",
    _xe.XML_ERROR_PARTIAL_CHAR: "carácter incompleto",
    _xe.XML_ERROR_TAG_MISMATCH: "la etiqueta de cierre no corresponde a la de apertura",
    _xe.XML_ERROR_DUPLICATE_ATTRIBUTE: "atributo repetido",
    _xe.XML_ERROR_JUNK_AFTER_DOC_ELEMENT: "contenido después del elemento raíz",
    _xe.XML_ERROR_UNDEFINED_ENTITY: "entidad no definida",
    _xe.XML_ERROR_BAD_CHAR_REF: "referencia a un carácter no válido",
    _xe.XML_ERROR_UNKNOWN_ENCODING: "codificación no admitida (use UTF-8)",
    _xe.XML_ERROR_INCORRECT_ENCODING: "la codificación declarada no corresponde al contenido",
    _xe.XML_ERROR_UNCLOSED_CDATA_SECTION: "sección CDATA sin cerrar",
    _xe.XML_ERROR_MISPLACED_XML_PI: "declaración XML fuera de lugar",
    _xe.XML_ERROR_UNBOUND_PREFIX: "prefijo de espacio de nombres no declarado",
}


def xml_error_text(code):
    text = _ERROR_TEXTS.get(_xe.codes.get(code, code) if isinstance(code, str) else code)
    return text if text else xml.parsers.expat.ErrorString(code)


_AMOUNT = re.compile(r"[0-9]+(\.[0-9]{1,2})?\Z")
_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}\Z")
_INTEGER = re.compile(r"[+-]?[0-9]+\Z")


def parse_amount(text):
    """Cents of a strict decimal amount (digits, a full stop and at most two decimals), or None."""
    if text is None or not _AMOUNT.match(text):
        return None
    whole, _, frac = text.partition(".")
    cents = int(whole) * 100 + (int(frac.ljust(2, "0")) if frac else 0)
    return cents if cents <= MAX_CENTS else None


def money_text(cents):
    sign = "-" if cents < 0 else ""
    cents = abs(cents)
    return "%s%d.%02d" % (sign, cents // 100, cents % 100)


def valid_date(text):
    """Whether `text` is a real calendar date written yyyy-mm-dd."""
    if not text or not _DATE.match(text):
        return False
    try:
        datetime.date(int(text[0:4]), int(text[5:7]), int(text[8:10]))
    except ValueError:
        return False
    return True


class Line:
    __slots__ = ("n", "account", "sub", "nature", "amount_text", "cents", "cost_centre", "third_party",
                 "description", "message")

    def __init__(self):
        self.n = 0
        self.account = self.sub = self.nature = self.amount_text = ""
        self.cost_centre = self.third_party = self.description = ""
        self.cents = 0
        self.message = ""


class Document:
    def __init__(self):
        self.root = ""
        self.company = self.date = self.key = self.note = self.tax_number = ""
        self.lines = []
        self.has_totals = False
        self.total_debits_text = self.total_credits_text = self.total_lines_text = None
        self.parse_error = ""
        self.debits = self.credits = 0

    def kind(self):
        return {"Factura": "Factura", "Reversion": "Reversion"}.get(self.root, "Contable")


class _Refused(Exception):
    pass


def declares_doctype(body):
    return b"<!DOCTYPE" in body or b"<!doctype" in body


def _guarded_parser():
    """An expat parser that refuses any document type or entity declaration (no entity is ever
    expanded): the declaration ends the parse with _Refused."""
    p = xml.parsers.expat.ParserCreate(namespace_separator="\x01")

    def refuse(*_):
        raise _Refused(ENTITY_REFUSAL)

    p.StartDoctypeDeclHandler = refuse
    p.EntityDeclHandler = refuse
    p.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_NEVER)
    return p


def _local(name):
    return name.rpartition("\x01")[2]


def parse_document(body):
    """Reads a submitted document (bytes). The outcome's parse_error says why a body is not a
    document at all; otherwise its head and lines are filled, unchecked. The key is the root's
    `clave` or, from a sender that learns it only after the lines, `Totales/@clave`; both
    present must be equal."""
    d = Document()
    if declares_doctype(body):
        d.parse_error = DOCTYPE_REFUSAL
        return d
    p = _guarded_parser()
    depth = [0]
    totals_key = [""]  # a sender that knows the key only after the lines writes it in Totales
    seen = {}

    def shared(text):
        return seen.setdefault(text, text) if len(seen) < 100_000 else seen.get(text, text)

    def start(name, atts):
        depth[0] += 1
        name = _local(name)
        if depth[0] == 1:
            d.root = name
            d.company = atts.get("empresa", "")
            d.date = atts.get("fecha", "")
            d.key = atts.get("clave", "")
            d.note = atts.get("nota", "")
            d.tax_number = atts.get("nit", "")
        elif depth[0] == 2 and name == "Linea":
            if len(d.lines) >= MAX_LINES:
                raise _Refused("El documento excede %d líneas" % MAX_LINES)
            line = Line()
            n = atts.get("n", "").strip()
            line.n = int(n) if _INTEGER.match(n) and -2**31 <= int(n) < 2**31 else 0
            # Accounts, sub-accounts, natures and cost centres repeat over the lines: one string
            # each, not one a line (a million-line document holds a million lines in memory).
            line.account = shared(atts.get("cuenta", ""))
            line.sub = shared(atts.get("subcuenta", ""))
            line.nature = shared(atts.get("naturaleza", ""))
            line.amount_text = atts.get("valor", "")
            line.cost_centre = shared(atts.get("centroCosto", ""))
            line.third_party = atts.get("tercero", "")
            line.description = atts.get("descripcion", "")
            d.lines.append(line)
        elif depth[0] == 2 and name == "Totales":
            d.has_totals = True
            d.total_debits_text = atts.get("debitos")
            d.total_credits_text = atts.get("creditos")
            d.total_lines_text = atts.get("lineas")
            totals_key[0] = atts.get("clave", "")

    def end(_name):
        depth[0] -= 1

    p.StartElementHandler = start
    p.EndElementHandler = end
    try:
        p.Parse(body, True)
    except _Refused as e:
        d.parse_error = str(e)
    except xml.parsers.expat.ExpatError as e:
        d.parse_error = "XML mal formado en la línea %d: %s" % (e.lineno, xml_error_text(e.code))
    if not d.parse_error and d.root not in ("Comprobante", "Factura"):
        d.parse_error = "El documento debe ser un Comprobante o una Factura"
    if not d.parse_error and totals_key[0]:
        if d.key and d.key != totals_key[0]:
            d.parse_error = KEY_TWICE_REFUSAL
        d.key = d.key or totals_key[0]
    return d


def head_problems(d):
    problems = []
    if not d.company:
        problems.append("Falta la empresa")
    if not d.date:
        problems.append("Falta la fecha")
    elif not valid_date(d.date):
        problems.append("Fecha inválida: '%s' (se espera una fecha del calendario, aaaa-mm-dd)" % d.date)
    if not d.key:
        problems.append("Falta la clave del documento")
    if d.root == "Comprobante" and not d.note.strip():
        problems.append("Falta la nota del comprobante")
    return problems


def is_code(code, sub_account):
    """A code every ledger names as it is: letters, digits, '.' and '_' (and '-' in a sub-account)."""
    return bool(code) and all(c.isalnum() or c in "._" or (sub_account and c == "-") for c in code)


class Chart:
    """The chart of accounts: accounts with the sub-accounts they list, or alone (an account taken
    under any sub-account, the form of the charts made before sub-accounts)."""

    KNOWN, UNKNOWN_ACCOUNT, UNKNOWN_SUB = range(3)

    def __init__(self):
        self.whole = set()
        self.entries = set()
        self.divided = set()

    @staticmethod
    def parse_entry(text):
        """(account, sub-account) of an accounts-file entry "cuenta" or "cuenta-subcuenta"; raises
        ValueError naming a code a ledger cannot name."""
        entry = text.strip()
        account, dash, sub = entry.partition("-")
        if not is_code(account, False) or (dash and not is_code(sub, True)):
            raise ValueError("Código de cuenta no válido: '%s' (se espera cuenta o cuenta-subcuenta, con letras, "
                             "dígitos, '.' o '_')" % entry)
        return account, sub

    def add(self, account, sub):
        if not sub:
            self.whole.add(account)
        else:
            self.entries.add((account, sub))
            self.divided.add(account)

    def find(self, account, sub):
        if account in self.whole or (account, sub) in self.entries:
            return Chart.KNOWN
        return Chart.UNKNOWN_SUB if account in self.divided else Chart.UNKNOWN_ACCOUNT

    def __len__(self):
        return len(self.whole) + len(self.entries)


def _unknown_account(found, line):
    if found == Chart.UNKNOWN_ACCOUNT:
        return "Cuenta desconocida: %s" % line.account
    if not line.sub:
        return "Falta la subcuenta de la cuenta %s" % line.account
    return "Subcuenta desconocida: %s-%s" % (line.account, line.sub)


def check_lines(d, chart):
    """Checks every line against `chart`, sums the accepted ones; answers the document's problems
    (empty when it passes), in the order and words of the reference receiver."""
    seen = set()
    bad = 0
    debits = credits = 0
    for line in d.lines:
        cents = parse_amount(line.amount_text)
        found = None
        if line.n <= 0 or line.n in seen:
            line.message = "Número de línea inválido o repetido: %d" % line.n
        elif cents is None:
            line.message = "Valor inválido: '%s'" % line.amount_text
        elif line.nature not in ("D", "C"):
            line.message = "Naturaleza inválida: '%s'" % line.nature
        else:
            found = chart.find(line.account, line.sub)
            if found != Chart.KNOWN:
                line.message = _unknown_account(found, line)
            elif line.sub and not is_code(line.sub, True):
                line.message = "Subcuenta no válida: '%s'" % line.sub
        if line.n > 0:
            seen.add(line.n)
        if line.message:
            bad += 1
            continue
        line.cents = cents
        if line.nature == "D":
            debits += cents
        else:
            credits += cents
    d.debits, d.credits = debits, credits
    problems = []
    if not d.lines:
        problems.append("El documento no tiene líneas")
    if bad:
        problems.append("%d línea(s) rechazada(s)" % bad)
    overflow = debits > MAX_CENTS or credits > MAX_CENTS
    if overflow:
        problems.append("La suma de los valores excede el máximo de %s" % money_text(MAX_CENTS))
    elif bad == 0 and debits != credits:
        problems.append("El documento no está balanceado: débitos %s, créditos %s"
                        % (money_text(debits), money_text(credits)))
    td = parse_amount(d.total_debits_text)
    tc = parse_amount(d.total_credits_text)
    count = d.total_lines_text
    count_read = count is not None and re.fullmatch(r"-?(0|[1-9][0-9]*)", count) is not None \
        and -2**63 <= int(count) < 2**63 and count != "-0"
    if not d.has_totals or td is None or tc is None or not count_read:
        problems.append("Faltan los totales del documento (débitos, créditos y líneas) o no son válidos")
    elif bad == 0 and not overflow and (td != debits or tc != credits):
        problems.append("Los totales declarados (%s, %s) no coinciden con las líneas"
                        % (money_text(td), money_text(tc)))
    if count_read and int(count) != len(d.lines):
        problems.append("Los totales declaran %d línea(s) y el documento tiene %d" % (int(count), len(d.lines)))
    return problems


# --- the receipt -------------------------------------------------------------------------------

def escape(text, attribute=True):
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        o = ord(c)
        if (o < 0x20 and c not in "\t\n\r") or o in (0xFFFE, 0xFFFF) or 0xD800 <= o <= 0xDFFF:
            out.append("\ufffd")
        elif c == "&":
            out.append("&amp;")
        elif c == "<":
            out.append("&lt;")
        elif c == ">":
            out.append("&gt;")
        elif c == '"':
            out.append("&quot;")
        elif attribute and c == "\t":
            out.append("&#9;")
        elif attribute and c == "\n":
            out.append("&#10;")
        elif attribute and c == "\r":
            out.append("&#13;")
        else:
            out.append(c)
        i += 1
    return "".join(out)


def _attr(name, value):
    return ' %s="%s"' % (name, escape(value))


def now_text():
    return datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S")


def receipt_line(line):
    out = ["<Linea", _attr("n", str(line.n)), _attr("cuenta", line.account), _attr("naturaleza", line.nature),
           _attr("valor", line.amount_text)]
    if line.message:
        out.append(' estado="rechazada"')
        out.append(_attr("mensaje", line.message))
        out.append("/>")
    else:
        out.append(' estado="aceptada"/>')
    return "".join(out)


def write_receipt(d, number, accepted, debits, credits, message, reverses="", lines=None):
    """A receipt (bytes, UTF-8): `d`'s head and lines (or `lines`), the totals and the message."""
    lines = d.lines if lines is None else lines
    out = ['<?xml version="1.0" encoding="UTF-8"?><Recibo', _attr("numero", number),
           _attr("estado", "aceptado" if accepted else "rechazado"), ' duplicado="false"',
           _attr("tipo", d.kind()), _attr("empresa", d.company), _attr("fecha", d.date), _attr("clave", d.key)]
    if reverses:
        out.append(_attr("reversaDe", reverses))
    out.append(_attr("recibido", now_text()))
    out.append("><Totales")
    out.append(_attr("debitos", money_text(debits)))
    out.append(_attr("creditos", money_text(credits)))
    out.append(_attr("lineas", str(len(lines))))
    out.append("/><Lineas")
    if not lines:
        out.append("/>")
        lines = ()
    else:
        out.append(">")
    # The lines are encoded a batch at a time into one buffer: for a large document the receipt
    # is some 40 % of its size, and a list of its lines, their join and its encoding held at once
    # came to four times that.
    text = bytearray("".join(out).encode("utf-8"))
    for i in range(0, len(lines), 1000):
        text += "".join(receipt_line(line) for line in lines[i:i + 1000]).encode("utf-8")
    if lines:
        text += b"</Lineas>"
    text += ("<Mensaje>%s</Mensaje></Recibo>\n" % escape(message, attribute=False)).encode("utf-8")
    return bytes(text)


def as_duplicate(receipt):
    return receipt.replace(b' duplicado="false"', b' duplicado="true"', 1)


# --- reversal requests -------------------------------------------------------------------------

class ReversalRequest:
    def __init__(self):
        self.reason = self.user = self.company = ""
        self.parse_error = ""


def parse_reversal(body):
    r = ReversalRequest()
    if declares_doctype(body):
        r.parse_error = DOCTYPE_REFUSAL
        return r
    p = _guarded_parser()
    state = {"root": None}

    def start(name, atts):
        if state["root"] is not None:
            return
        state["root"] = _local(name)
        if state["root"] != "Reversion":
            raise _Refused("La solicitud debe ser una Reversion")
        r.reason = atts.get("motivo", "").strip()
        r.user = atts.get("usuario", "").strip()
        r.company = atts.get("empresa", "").strip()

    p.StartElementHandler = start
    try:
        p.Parse(body, True)
    except _Refused as e:
        r.parse_error = str(e)
    except xml.parsers.expat.ExpatError as e:
        r.parse_error = "XML mal formado: %s" % xml_error_text(e.code)
    return r
