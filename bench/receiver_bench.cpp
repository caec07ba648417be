// The reference accounting service's submit of a large voucher (parse, checks, ledger write,
// receipt), against the floor measured in the same run: one pass of QXmlStreamReader over the
// document's bytes reading every attribute, which any reading of the document has to do. And the
// same submit to a receiver that keeps the journal of the books (the transaction's text appended
// and synced before the commit) against the receiver without it, in the same run. Then the real
// accounting-receiver's peak resident memory during one submit, and during eight at once, against
// the document's size.
#include "accounting/receiver.h"
#include "benchmain.h"
#include "benchproc.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A voucher shaped like the run engine's: `lines` balanced lines over a few accounts.
QByteArray voucher(int lines, const QString& key, const QStringList& accounts)
{
    // The writer appends straight into `out` through its pointer, so the whole document is built
    // in memory and complete once writeEndDocument has run.
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("Comprobante"));
    w.writeAttribute(QStringLiteral("empresa"), QStringLiteral("1"));
    w.writeAttribute(QStringLiteral("fecha"), QStringLiteral("2026-11-30"));
    w.writeAttribute(QStringLiteral("programa"), QStringLiteral("NmIxtal"));
    w.writeAttribute(QStringLiteral("usuario"), QStringLiteral("ADMIN"));
    w.writeAttribute(QStringLiteral("clave"), key);
    w.writeAttribute(QStringLiteral("nota"), QStringLiteral("Nómina de noviembre"));
    for (int i = 1; i <= lines / 2 * 2; ++i) {
        const bool debit = i % 2 == 1;
        const int pair = (i - 1) / 2;
        w.writeStartElement(QStringLiteral("Linea"));
        w.writeAttribute(QStringLiteral("n"), QString::number(i));
        // Accounts are taken two by two, debit at the even index and credit right after it,
        // cycling over the pairs. With six accounts, pair 4 gives 4 % 3 * 2 = 2, so its debit goes
        // to accounts[2] and its credit to accounts[3]. At least two accounts are needed, or the
        // modulus divides by zero.
        w.writeAttribute(QStringLiteral("cuenta"), accounts[pair % (accounts.size() / 2) * 2 + (debit ? 0 : 1)]);
        w.writeAttribute(QStringLiteral("subcuenta"), QStringLiteral("0001"));
        w.writeAttribute(QStringLiteral("centroCosto"), QStringLiteral("CC%1").arg(i % 40));
        w.writeAttribute(QStringLiteral("tercero"), QString::number(80000000 + pair));
        w.writeAttribute(QStringLiteral("terceroRelacionado"), QString());
        w.writeAttribute(QStringLiteral("naturaleza"), debit ? QStringLiteral("D") : QStringLiteral("C"));
        // Both lines of a pair carry the same amount, which depends on the pair alone. Pair 5
        // gives 100005.05 and pair 123 gives 100123.23; the zero padding keeps 5 cents from
        // reading as 50.
        w.writeAttribute(QStringLiteral("valor"),
                         QStringLiteral("%1.%2").arg(100000 + pair).arg(pair % 100, 2, 10, QLatin1Char('0')));
        w.writeAttribute(QStringLiteral("proceso"), QStringLiteral("17"));
        w.writeAttribute(QStringLiteral("descripcion"), QStringLiteral("Sueldos y salarios del periodo"));
        w.writeEndElement();
    }
    // Sums the amounts again in whole cents, so the total is exact where floating point could
    // round. Four lines give 10000000 + 10000101 = 20000101 cents, written as 200001.01. At 100000
    // lines the sum already exceeds 32 bits, hence qint64.
    qint64 cents = 0;
    for (int pair = 0; pair < lines / 2; ++pair)
        cents += qint64(100000 + pair) * 100 + pair % 100;
    const QString total = QStringLiteral("%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
    w.writeStartElement(QStringLiteral("Totales"));
    w.writeAttribute(QStringLiteral("debitos"), total);
    w.writeAttribute(QStringLiteral("creditos"), total);
    w.writeAttribute(QStringLiteral("lineas"), QString::number(lines));
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// Times one full parse, reader construction included. Adding up the value lengths makes the loop
// touch every attribute and doubles as a check that something was read.
double floorSeconds(const QByteArray& body)
{
    QElapsedTimer t;
    t.start();
    QXmlStreamReader xml(body);
    qsizetype chars = 0;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement)
            for (const QXmlStreamAttribute& a : xml.attributes())
                chars += a.value().size();
    // atEnd() also turns true on a parse error, so without this check a broken document would stop
    // the pass early and yield a floor that is too low.
    if (xml.hasError() || chars == 0)
        throw rtl::Exception(QStringLiteral("the floor document is not well formed"));
    return t.nsecsElapsed() / 1e9;
}

using orvbench::memoryOf;

// The real receiver on a ledger of its own; stopped when destroyed.
struct ReceiverProcess {
    QProcess proc;
    // Stays 0 until the receiver has written its port file; the constructor returns only with a
    // nonzero port, so a constructed object can be posted to.
    int port = 0;
    ReceiverProcess(const QString& dir, const QString& name, const QString& accountsFile)
    {
        const QString portFile = dir + "/" + name + ".port";
        // Errors from the receiver show up in the bench's own stderr, while its stdout is
        // discarded so it cannot mix with the printed results.
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.setStandardOutputFile(QProcess::nullDevice());
        proc.start(
            QCoreApplication::applicationDirPath() + "/../src/accounting/accounting-receiver",
            {"--ledger", dir + "/" + name + ".db", "--accounts", accountsFile, "--port", "0", "--port-file", portFile});
        // Polls for the port file up to 800 times, 25 ms apart, so about 20 seconds of sleeping,
        // and gives up sooner if the process failed to start or is no longer running. A missing or
        // empty file leaves the port at 0 and leads to another try.
        for (int i = 0; i < 800 && port == 0 && proc.waitForStarted(5000) && proc.state() == QProcess::Running; ++i) {
            QFile pf(portFile);
            if (pf.open(QIODevice::ReadOnly))
                port = pf.readAll().toInt();
            if (port == 0)
                QThread::msleep(25);
        }
        if (port == 0)
            throw rtl::Exception(QStringLiteral("the receiver did not start"));
    }
    ~ReceiverProcess()
    {
        // Asks for an orderly exit first and kills only after 30 seconds. Waiting here means one
        // receiver is gone before the next measurement starts its own.
        proc.terminate();
        if (!proc.waitForFinished(30000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
};

// POST /documents of `head` + `rest` (one document, its key in the head); answers the status
// (-1 when the connection failed). The answer (the receipt) is read and dropped.
int post(int port, const QByteArray& head, const QByteArray& rest)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Content-Length covers both parts, since they form one body. "Connection: close" has the
    // receiver end the connection after its answer, which is what ends the read loop below.
    const std::string request = "POST /documents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml\r\n"
                                "Connection: close\r\nContent-Length: "
                                + std::to_string(head.size() + rest.size()) + "\r\n\r\n";
    // send() may take only part of the buffer, so this loops until all is gone. MSG_NOSIGNAL turns
    // a connection closed by the peer into an error return instead of a SIGPIPE that would end the
    // bench.
    auto sendAll = [fd](const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    };
    // Remains -1 if sending breaks off or the answer is too short to hold a status, so callers see
    // these cases like a failed connection.
    int status = -1;
    if (sendAll(request.data(), request.size()) && sendAll(head.constData(), size_t(head.size()))
        && sendAll(rest.constData(), size_t(rest.size()))) {
        std::string start;
        char buf[65536];
        ssize_t n;
        // Reads the answer to its end but keeps only the first chunks, until 16 bytes are held, so
        // a large receipt does not pile up in the bench.
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            if (start.size() < 16)
                start.append(buf, size_t(n));
        // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12, hence the minimum
        // length; atoi stops at the space that follows.
        if (start.size() >= 12)
            status = std::atoi(start.c_str() + 9);
    }
    ::close(fd);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    return orvbench::runMain(argc, argv, "bench_receiver", [](const QTemporaryDir& dir) {
        const int lines = qEnvironmentVariableIntValue("ORV_BENCH_MILLION") == 1 ? 1000000 : 100000;
        const QStringList accounts{"510506", "250505", "510527", "237005", "510530", "238030"};
        // The times start at a huge value so that the first round always replaces them; each then
        // keeps the fastest of three rounds, which dampens noise from the machine.
        double best = 1e9, floor = 1e9, journaled = 1e9;
        qsizetype bytes = 0, receipt = 0, journalBytes = 0;
        for (int round = 0; round < 3; ++round) {
            const QByteArray body = voucher(lines, QStringLiteral("clave-%1").arg(round), accounts);
            bytes = body.size();
            floor = std::min(floor, floorSeconds(body));
            // A new ledger file per round, so every submit starts from the same state; adding the
            // accounts stays outside the timing.
            accounting::Ledger ledger(dir.filePath(QStringLiteral("ledger%1.db").arg(round)));
            ledger.addAccounts(accounts);
            QElapsedTimer t;
            t.start();
            const accounting::Outcome out = ledger.submit(body);
            best = std::min(best, t.nsecsElapsed() / 1e9);
            if (!out.accepted)
                throw rtl::Exception(
                    QStringLiteral("the voucher was not accepted: %1").arg(QString::fromUtf8(out.receipt.right(300))));
            receipt = out.receipt.size();

            // Same body, but a separate ledger, so the journal is the only intended difference
            // from the submit above. It is opened before the timer restarts, which leaves its
            // opening cost out.
            accounting::Ledger withJournal(dir.filePath(QStringLiteral("journaled%1.db").arg(round)));
            withJournal.addAccounts(accounts);
            const QString journal = dir.filePath(QStringLiteral("books%1.journal").arg(round));
            withJournal.openJournal(journal);
            t.restart();
            const accounting::Outcome posted = withJournal.submit(body);
            journaled = std::min(journaled, t.nsecsElapsed() / 1e9);
            if (!posted.accepted)
                throw rtl::Exception(QStringLiteral("the voucher was not accepted with a journal: %1")
                                         .arg(QString::fromUtf8(posted.receipt.right(300))));
            journalBytes = QFileInfo(journal).size();
        }
        std::printf("# %d lines, document %.1f MB, receipt %.1f MB, floor (one reader pass) %.3f s\n", lines,
                    bytes / 1e6, receipt / 1e6, floor);
        std::printf("receiver_submit_%dk_s=%.3f ratio=%.2f target=<=3\n", lines / 1000, best, best / floor);
        std::printf("# journal of the books %.1f MB\n", journalBytes / 1e6);
        std::printf("receiver_journal_%dk_s=%.3f ratio=%.2f target=<=1.3\n", lines / 1000, journaled, journaled / best);

        // The real receiver's peak while it takes one document, then (a fresh receiver) eight at
        // once, each under a key of its own (the key sits in the document's head).
        const QString accountsFile = dir.filePath(QStringLiteral("accounts.txt"));
        {
            // The inner scope closes the file, and so flushes it, before a receiver is started to
            // read it.
            QFile f(accountsFile);
            f.open(QIODevice::WriteOnly);
            f.write(accounts.join(QLatin1Char('\n')).toUtf8() + '\n');
        }
        const QByteArray base = voucher(lines, QStringLiteral("clave-mem-00"), accounts);
        // 12 is the length of "clave-mem-00", so the cut falls right after the key: `head` ends
        // with it and `rest` begins at the closing quote.
        const qsizetype at = base.indexOf("clave-mem-00") + 12;
        const QByteArray head = base.left(at), rest = base.mid(at);
        // Two padded digits keep every key at 12 characters, so all documents have the same size
        // and can share one `rest`; 1 gives clave-mem-01.
        auto headOf = [&](int n) {
            QByteArray h = head;
            h.replace("clave-mem-00", QStringLiteral("clave-mem-%1").arg(n, 2, 10, QLatin1Char('0')).toLatin1());
            return h;
        };
        qint64 one = 0, eight = 0, idle = 0;
        {
            ReceiverProcess r(dir.path(), QStringLiteral("one"), accountsFile);
            idle = memoryOf(r.proc.processId(), "VmRSS:");
            const int status = post(r.port, headOf(1), rest);
            if (status != 200)
                throw rtl::Exception(QStringLiteral("the receiver answered %1 to one document").arg(status));
            // VmHWM is the process's highest resident size so far and does not fall back, which is
            // why the eight documents need a fresh receiver. It must be read while the process is
            // still alive, before `r` leaves scope.
            one = memoryOf(r.proc.processId(), "VmHWM:");
        }
        {
            ReceiverProcess r(dir.path(), QStringLiteral("eight"), accountsFile);
            std::vector<int> statuses(8, 0);
            std::vector<std::thread> ts;
            // Each thread writes only its own element of a vector that is never resized, so no
            // lock is needed; `i` is captured by value because the loop goes on changing it. Keys
            // run from clave-mem-10 to clave-mem-17.
            for (int i = 0; i < 8; ++i)
                ts.emplace_back([&, i] { statuses[size_t(i)] = post(r.port, headOf(10 + i), rest); });
            // All threads are joined before any status is examined, since throwing with a thread
            // still joinable would terminate the program.
            for (auto& t : ts)
                t.join();
            for (int s : statuses)
                if (s != 200)
                    throw rtl::Exception(QStringLiteral("the receiver answered %1 to one of eight documents").arg(s));
            eight = memoryOf(r.proc.processId(), "VmHWM:");
        }
        std::printf("# receiver resident before a document %.1f MB; document %.1f MB\n", idle / 1e6, base.size() / 1e6);
        std::printf("receiver_peak_one_%dk_mb=%.1f ratio=%.2f target=<=0.5\n", lines / 1000, one / 1e6,
                    double(one) / double(base.size()));
        // The divisor is the size of a single document, not of eight: a 30 MB peak for eight
        // documents of 40 MB each would print 0.75.
        std::printf("receiver_peak_eight_%dk_mb=%.1f ratio=%.2f target=<=1.0\n", lines / 1000, eight / 1e6,
                    double(eight) / double(base.size()));
    });
}
