"""The GnuCash connector's peak memory while it takes one large voucher sent chunked (as the
application server sends a document it builds while it reads the lines), against the document's
size (the growth over the connector's memory before the request). The voucher's totals are wrong, so it is read, parsed, checked and answered whole but never
posted (posting a million splits through GnuCash's engine takes a long while and is measured by
gnucash_bench.py at 2 000 lines). 100 000 lines; 1 000 000 (about 180 MB) with
ORV_BENCH_MILLION=1. Prints `gnucash_connector_peak_<n>=<MB> ratio=<(peak - start)/document> target=<=5`."""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile

CONNECTOR_DIR = sys.argv[1]
LINES = 1_000_000 if os.environ.get("ORV_BENCH_MILLION") == "1" else 100_000


def document(n):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Comprobante empresa="1" nit="900123456-7" fecha="2026-11-30"'
             ' programa="ONmIxtal" usuario="ADMIN" nota="Nómina noviembre 2026">']
    for i in range(1, n + 1):
        parts.append('<Linea n="%d" cuenta="%s" subcuenta="01" centroCosto="ADM" tercero="%d" terceroRelacionado=""'
                     ' naturaleza="%s" valor="%d.00" proceso="1" descripcion="Concepto %d"/>'
                     % (i, "510506" if i % 2 else "250505", 79000000 + i, "D" if i % 2 else "C", 1000 + i // 2, i))
    parts.append('<Totales debitos="1.00" creditos="1.00" lineas="%d" clave="bench-memoria"/></Comprobante>' % n)
    return "".join(parts).encode()


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith("VmHWM")).split()[1])


def main():
    base = os.environ.get("ORV_BENCH_DIR") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    folder = tempfile.mkdtemp(prefix="orv-gnucash-mem-", dir=base)
    try:
        chart = os.path.join(folder, "cuentas.txt")
        with open(chart, "w") as f:
            f.write("510506-01\n250505-01\n")
        port_file = os.path.join(folder, "port")
        body = document(LINES)
        p = subprocess.Popen([sys.executable, os.path.join(CONNECTOR_DIR, "gnucash-connector"), "--book",
                              os.path.join(folder, "libro.gnucash"), "--create", "--accounts", chart, "--port", "0",
                              "--port-file", port_file], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            p.stdout.readline()  # "escucha en": the port file is written
            with open(port_file) as f:
                port = int(f.read())
            started = peak_kb(p.pid)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            piece = 1 << 16
            conn.request("POST", "/documents", (body[i:i + piece] for i in range(0, len(body), piece)),
                         {"Content-Type": "application/xml", "Transfer-Encoding": "chunked"}, encode_chunked=True)
            answer = conn.getresponse().read()
            conn.close()
            if b"Los totales declarados" not in answer:
                raise SystemExit("the connector did not check the voucher: %r" % answer[:400])
            peak = peak_kb(p.pid)
        finally:
            p.terminate()
            p.wait()
            p.stdout.close()
    finally:
        shutil.rmtree(folder, True)
    size = len(body) / 1024
    print("gnucash_connector_document_%d=%.1fMB (chunked; the connector started at %.1fMB)"
          % (LINES, size / 1024, started / 1024))
    print("gnucash_connector_peak_%d=%.1fMB ratio=%.2f target=<=5" % (LINES, peak / 1024, (peak - started) / size))


if __name__ == "__main__":
    main()
