// The CSV export of the loaded entries: fields quoted where needed, amounts with two decimals,
// the totals below, written through a small buffer.

#include "process/csvexport.h"

#include "data/dataset.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/paths.h"
#include "rtl/text.h"

#include <QFile>
#include <QStringList>
#include <cmath>
#include <cstdint>

namespace process {

namespace {

// One CSV field: quoted when it holds the separator, a quote or a line break; a text that a
// spreadsheet would take for a formula gets a leading apostrophe.
QString campoCsv(QString v, QChar sep, bool texto)
{
    if (texto && !v.isEmpty() && QStringLiteral("=+-@").contains(v.front()))
        v.prepend(u'\'');
    if (v.contains(sep) || v.contains(u'"') || v.contains(u'\n') || v.contains(u'\r'))
        v = u'"' + v.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    return v;
}

}  // namespace

void exportEntriesCsv(const data::ClientDataSet* cds, const QString& path)
{
    if (!cds || !cds->active())
        throw rtl::Exception(QStringLiteral("No hay una consulta para exportar: consulte primero los movimientos"));
    const rtl::FormatSettings& fs = rtl::formatSettings();
    const QChar sep = fs.decimalSeparator == u',' ? QChar(u';') : QChar(u',');
    const data::FieldDefs& defs = cds->fieldDefs();
    auto numerico = [](data::FieldType t) {
        return t == data::FieldType::SmallInt || t == data::FieldType::Integer || t == data::FieldType::LargeInt
               || t == data::FieldType::Float || t == data::FieldType::Currency || t == data::FieldType::AutoInc;
    };
    // Written as the rows are read, through a buffer of a few hundred kilobytes: the text of a
    // million rows is never held whole.
    QFile f(path);
    if (!rtl::openPrivate(f, QIODevice::WriteOnly | QIODevice::Truncate))
        throw rtl::EInOutError(5, QStringLiteral("No es posible crear el archivo ") + path + QStringLiteral(": ")
                                      + f.errorString());
    QByteArray buffer("\xEF\xBB\xBF");
    auto flush = [&] {
        if (f.write(buffer) != buffer.size())
            throw rtl::EInOutError(5, QStringLiteral("No es posible escribir el archivo ") + path + QStringLiteral(": ")
                                          + f.errorString());
        buffer.clear();
    };
    auto linea = [&](const QString& texto) {
        buffer += texto.toUtf8();
        buffer += "\r\n";
        if (buffer.size() >= 256 * 1024)
            flush();
    };
    QStringList titulos;
    for (const data::FieldDef& d : defs)
        titulos << campoCsv(d.displayLabel.isEmpty() ? d.name : d.displayLabel, sep, true);
    linea(titulos.join(sep));
    const int nat = cds->fieldIndex(QStringLiteral("NAT_TRAN"));
    const int val = cds->fieldIndex(QStringLiteral("VAL_TRAN"));  // the amount
    int64_t debitos = 0, creditos = 0;
    for (int r = 0; r < cds->recordCount(); ++r) {
        QStringList fila;
        for (int c = 0; c < static_cast<int>(defs.size()); ++c) {
            const data::FieldType t = defs.at(static_cast<size_t>(c)).type;
            if (cds->cellIsNull(r, c)) {
                fila << QString();
            } else if (t == data::FieldType::Currency || c == val) {
                // Amounts with their two decimals; other numbers (codes kept as numbers) as they are.
                fila << campoCsv(rtl::formatFloat(QStringLiteral("0.00"), cds->cell(r, c).toExtended(), fs), sep,
                                 false);
            } else if (t == data::FieldType::DateTime) {
                fila << campoCsv(rtl::formatDateTime(fs.shortDateFormat, cds->cell(r, c).toDate(), fs), sep, false);
            } else {
                fila << campoCsv(rtl::trim(cds->cell(r, c).toText()), sep, !numerico(t));
            }
        }
        linea(fila.join(sep));
        if (nat >= 0 && val >= 0 && !cds->cellIsNull(r, nat) && !cds->cellIsNull(r, val)) {
            const int64_t cents = std::llround(cds->cell(r, val).toExtended() * 100.0L);
            const QString n = rtl::trim(cds->cell(r, nat).rawText());
            if (n == QLatin1String("D"))
                debitos += cents;
            else if (n == QLatin1String("C"))
                creditos += cents;
        }
    }
    auto total = [&](const QString& nombre, int64_t cents) {
        return campoCsv(nombre, sep, true) + sep
               + campoCsv(rtl::formatFloat(QStringLiteral("0.00"), static_cast<long double>(cents) / 100.0L, fs), sep,
                          false);
    };
    linea(QString());
    linea(total(QStringLiteral("Débitos"), debitos));
    linea(total(QStringLiteral("Créditos"), creditos));
    linea(total(QStringLiteral("Diferencia"), debitos - creditos));
    flush();
    if (!f.flush())
        throw rtl::EInOutError(5, QStringLiteral("No es posible escribir el archivo ") + path + QStringLiteral(": ")
                                      + f.errorString());
}

}  // namespace process
