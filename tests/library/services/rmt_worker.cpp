// Helper process of the allocation tests: a data module of its own whose DBGnLibre opens the
// database given on the command line, allocating N numbers for one company and table and printing
// each on its own line. Usage: rmt_worker <driver> <count> <company> [KEY=VALUE ...]
// Once connected it prints "listo" and waits for a line on standard input, so that a test can
// start every worker's allocations at the same moment.
// Exit code 0 when every allocation succeeded, 1 otherwise (the error on standard error).

#include "library/gnlibre.h"

#include "rtl/errors.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 4) {
        std::fprintf(stderr, "uso: rmt_worker <driver> <cantidad> <empresa> [CLAVE=VALOR ...]\n");
        return 2;
    }
    try {
        lib::TDtmGnLibre m;
        m.DBGnLibre->setDriverName(a[1]);
        for (qsizetype i = 4; i < a.size(); ++i) {
            const qsizetype eq = a[i].indexOf(QLatin1Char('='));
            m.DBGnLibre->setParam(a[i].left(eq), a[i].mid(eq + 1));
        }
        m.DBGnLibre->open();
        std::printf("listo\n");
        std::fflush(stdout);
        char linea[16];
        if (!std::fgets(linea, sizeof linea, stdin))
            return 2;
        const int cantidad = a[2].toInt();
        const rtl::Variant pedido =
            rtl::Variant::array({rtl::Variant::fromI2(static_cast<int16_t>(a[3].toInt())),
                                 rtl::Variant(QStringLiteral("GN_DLOGF")), rtl::Variant(QStringLiteral("RMT_FLAG"))});
        for (int i = 0; i < cantidad; ++i)
            std::printf("%d\n", m.GenerarRMT(pedido));
        std::fflush(stdout);
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "rmt_worker: %s\n", qUtf8Printable(e.message()));
        return 1;
    }
    return 0;
}
