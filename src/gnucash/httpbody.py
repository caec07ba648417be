"""A request body as the connector's HTTP front reads it: by Content-Length or in chunks
(Transfer-Encoding: chunked, a sender that knows the length only at the end), within the size
limit and one deadline, into a single buffer that grows as the bytes arrive."""

import re
import socket
import time

PIECE = 1 << 20     # bytes asked of the socket at a time
LINE_MAX = 4096     # a chunk's size line or a trailer line longer than this is malformed
TRAILERS_MAX = 64 << 10

_SIZE_LINE = re.compile(rb"([0-9A-Fa-f]{1,15})[ \t]*(;[^\r\n]*)?\r\n\Z")
_LENGTH = re.compile(r"[0-9]{1,19}\Z")


class Refused(Exception):
    """The body cannot be taken. `status` 0: it was cut short (the sender closed the connection
    or passed the deadline, or its chunks are malformed): the connection is
    closed without an answer. Otherwise the answer is `status` with `text`, and the connection
    is closed after it."""

    def __init__(self, status, text, cause=""):
        super().__init__(text or cause)
        self.status = status
        self.text = text
        self.cause = cause


BAD_REQUEST = "solicitud HTTP no válida"


def framing(headers):
    """("length", n) or ("chunked", None) from the request's head; raises Refused (400) for a head
    that does not say one length or plain chunked coding (both at once is refused too: a peer
    in between could read the body's end elsewhere)."""
    codings = [v.strip().lower() for h in headers.get_all("Transfer-Encoding", []) for v in h.split(",")]
    lengths = {v.strip() for v in headers.get_all("Content-Length", [])}
    if codings:
        if codings != ["chunked"] or lengths:
            raise Refused(400, BAD_REQUEST)
        return "chunked", None
    if not lengths:
        return "length", 0
    if len(lengths) != 1:
        raise Refused(400, BAD_REQUEST)
    text = lengths.pop()
    if not _LENGTH.match(text):
        raise Refused(400, BAD_REQUEST)
    return "length", int(text)


class Reader:
    """Reads one body from `rfile` (the connection's buffered reader) on socket `sock`; never
    past the body's end, so that a next request on the connection stays for it."""

    def __init__(self, rfile, sock, limit, seconds):
        self.rfile = rfile
        self.sock = sock
        self.limit = limit
        self.deadline = time.monotonic() + seconds

    def too_large(self):
        return Refused(413, "el documento excede el límite de %d MB" % (self.limit >> 20))

    def _wait(self, read):
        """`read()` (one read of the socket at most) within the deadline; its bytes, never empty."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Refused(0, "", "el plazo del documento venció")
        self.sock.settimeout(left)
        try:
            piece = read()
        except socket.timeout:
            raise Refused(0, "", "el plazo del documento venció") from None
        except OSError:
            piece = b""
        if not piece:
            raise Refused(0, "", "la conexión se cerró antes del final")
        return piece

    def _take(self, n, out):
        """Appends the next `n` bytes to `out`."""
        while n > 0:
            piece = self._wait(lambda: self.rfile.read1(min(n, PIECE)))
            out += piece
            n -= len(piece)

    def _line(self):
        """The next line, which must end in CRLF."""
        line = b""
        while True:
            seen = self._wait(lambda: self.rfile.peek(1))
            end = seen.find(b"\n")
            line += self.rfile.read(end + 1 if end >= 0 else len(seen))
            if len(line) > LINE_MAX:
                raise Refused(0, "", "fragmentos mal formados")
            if end >= 0:
                if not line.endswith(b"\r\n"):
                    raise Refused(0, "", "fragmentos mal formados")
                return line

    def by_length(self, length):
        if length > self.limit:
            raise self.too_large()
        body = bytearray()
        self._take(length, body)
        return body

    def chunked(self):
        body = bytearray()
        while True:
            m = _SIZE_LINE.match(self._line())
            if not m:
                raise Refused(0, "", "fragmentos mal formados")
            size = int(m.group(1), 16)
            if size == 0:
                break
            if len(body) + size > self.limit:
                raise self.too_large()
            self._take(size, body)
            end = bytearray()
            self._take(2, end)
            if end != b"\r\n":
                raise Refused(0, "", "fragmentos mal formados")
        trailers = 0
        while True:  # the trailer section (its fields are not used) up to its empty line
            line = self._line()
            if line == b"\r\n":
                return body
            trailers += len(line)
            if trailers > TRAILERS_MAX:
                raise Refused(0, "", "fragmentos mal formados")
