"""The GnuCash connector posting the 2 000-line voucher (HTTP, the contract's checks, the key index,
the engine in a process of its own, the read-back of the store) against GnuCash's engine posting
the same transaction from a minimal program (open the book, one transaction of 2 000 splits,
close), in the same run, each on a fresh book with the same chart. Prints
`gnucash_connector_post_2000=<s> ratio=<connector/engine> target=<=1.5`."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CONNECTOR_DIR = sys.argv[1]
sys.path.insert(0, CONNECTOR_DIR)
import book as gc  # noqa: E402
import contract as ct  # noqa: E402

LINES = 2000
ROUNDS = 3
ACCOUNTS = [("5105%02d" % i, "01") for i in range(1, 25)] + [("2370%02d" % i, "01") for i in range(1, 6)]


def voucher(key):
    out = ['<?xml version="1.0" encoding="UTF-8"?><Comprobante empresa="1" fecha="2026-11-30" programa="ONmIxtal"'
           ' clave="%s" nota="Nómina noviembre 2026" usuario="ADMIN">' % key]
    total = 0
    for i in range(LINES // 2):
        cents = 100000 + i * 37
        total += cents
        a, s = ACCOUNTS[i % 24]
        b, t = ACCOUNTS[24 + i % 5]
        for n, (acc, sub, nature) in ((2 * i + 1, (a, s, "D")), (2 * i + 2, (b, t, "C"))):
            out.append('<Linea n="%d" cuenta="%s" subcuenta="%s" centroCosto="ADM" tercero="%d" terceroRelacionado=""'
                       ' naturaleza="%s" valor="%s" proceso="1" descripcion="Concepto %d"/>'
                       % (n, acc, sub, 79000000 + i, nature, ct.money_text(cents), i))
    out.append('<Totales debitos="%s" creditos="%s" lineas="%d"/></Comprobante>'
               % (ct.money_text(total), ct.money_text(total), LINES))
    return "".join(out).encode()


def fresh_book(folder):
    path = os.path.join(folder, "libro.gnucash")
    uri = gc.book_uri(path)
    gc.Book.create(uri)
    with gc.Book.open(uri) as b:
        b.ensure_accounts(sorted({a + ":" + s for a, s in ACCOUNTS}), "COP")
    return path, uri


def engine_alone(folder, body):
    """The minimal program: the same transaction straight through the engine."""
    _, uri = fresh_book(folder)
    d = ct.parse_document(body)
    lines = [(l.account, l.sub, (1 if l.nature == "D" else -1) * ct.parse_amount(l.amount_text), l.description)
             for l in d.lines]
    started = time.perf_counter()
    with gc.Book.open(uri) as b:
        b.post("C-000001", d.date, d.note, "clave=%s" % d.key, lines, "COP")
    return time.perf_counter() - started


def connector(folder, body):
    path, _ = fresh_book(folder)
    port_file = os.path.join(folder, "port")
    p = subprocess.Popen([sys.executable, os.path.join(CONNECTOR_DIR, "gnucash-connector"), "--book", path,
                          "--port", "0", "--port-file", port_file] + chart_args(folder),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        p.stdout.readline()  # "escucha en": the port file is written
        with open(port_file) as f:
            port = int(f.read())
        req = urllib.request.Request("http://127.0.0.1:%d/documents" % port, data=body,
                                     headers={"Content-Type": "application/xml"})
        started = time.perf_counter()
        with urllib.request.urlopen(req, timeout=600) as r:
            answer = r.read()
        seconds = time.perf_counter() - started
        if b'estado="aceptado"' not in answer[:400]:
            raise SystemExit("the connector did not accept the voucher: %r" % answer[:400])
        return seconds
    finally:
        p.terminate()
        p.wait()
        p.stdout.close()


def chart_args(folder):
    path = os.path.join(folder, "cuentas.txt")
    with open(path, "w") as f:
        f.write("".join("%s-%s\n" % a for a in ACCOUNTS))
    return ["--accounts", path]


def main():
    gc.set_transaction_log("off")
    base = os.environ.get("ORV_BENCH_DIR") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    engine_times, connector_times = [], []
    for r in range(ROUNDS):
        body = voucher("bench-%d" % r)
        for times, run in ((engine_times, engine_alone), (connector_times, connector)):
            folder = tempfile.mkdtemp(prefix="orv-gnucash-bench-", dir=base)
            try:
                times.append(run(folder, body))
            finally:
                shutil.rmtree(folder, True)
    e, c = statistics.median(engine_times), statistics.median(connector_times)
    print("gnucash_engine_post_2000=%.3fs (minimal program, median of %d)" % (e, ROUNDS))
    print("gnucash_connector_post_2000=%.3fs ratio=%.2f target=<=1.5" % (c, c / e))


if __name__ == "__main__":
    main()
