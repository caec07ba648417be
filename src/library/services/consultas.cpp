// Query-text and grid helpers: the WHERE clause of a statement, a new ORDER BY, the words of a
// phrase, a dataset found again through its owner's name, and a grid column by field name.

#include "library/services/gnservicios.h"

#include "host/components.h"
#include "host/grid.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QCoreApplication>

namespace lib {

namespace {

constexpr qsizetype kMax16 = 32767;  // positions and lengths of these texts are 16-bit numbers

template <class D>
D* buscar(D* pDataset)
{
    if (!pDataset)
        return nullptr;
    const QObject* duenio = pDataset->parent();
    const QString n = duenio ? duenio->objectName() : QString();
    if (!n.contains(QLatin1Char('_')))
        return pDataset;
    QObject* app = QCoreApplication::instance();
    QObject* contenedor = app ? app->findChild<QObject*>(n, Qt::FindDirectChildrenOnly) : nullptr;
    if (!contenedor)
        return nullptr;
    QObject* c = contenedor->findChild<QObject*>(pDataset->objectName(), Qt::FindDirectChildrenOnly);
    if (!c)
        return nullptr;
    D* d = qobject_cast<D*>(c);
    if (!d)
        throw rtl::Exception(QStringLiteral("BuscarDataset: el componente %1 de %2 no es un conjunto de datos")
                                 .arg(pDataset->objectName(), n));
    return d;
}

}  // namespace

QString GnServicios::SentenciaWhere(const data::SClientDataSet& pQry)
{
    const QString t = pQry.commandText();
    if (t.size() > kMax16)
        throw rtl::Exception(
            QStringLiteral("SentenciaWhere: el texto de la consulta %1 tiene %2 caracteres; se admiten hasta %3")
                .arg(pQry.objectName())
                .arg(t.size())
                .arg(kMax16));
    const QString u = rtl::upperCase(t);
    const qsizetype w = u.indexOf(QLatin1String("WHERE")) + 1;  // positions from 1, 0 = none
    if (w == 0)
        return QString();
    qsizetype e = t.size();
    const qsizetype g = u.indexOf(QLatin1String("GROUP BY"));
    if (g >= 0)
        e = g;  // its position from 1, minus 1
    const qsizetype o = u.indexOf(QLatin1String("ORDER BY"));
    if (o >= 0)
        e = o;
    return e - w > 0 ? t.mid(w - 1, e - w) : QString();
}

void GnServicios::VerOrden(data::SQuery& pQuery, const QString& pStFiltro)
{
    // The ordering is the calling plug-in's own text (it names its own columns, functions,
    // collations), placed as it is; a statement the database refuses reaches the caller.
    pQuery.close();
    const QString texto = pQuery.text();
    const qsizetype p = rtl::upperCase(texto).indexOf(QLatin1String("ORDER BY"));
    if (p >= 0)
        pQuery.setSQL({texto.left(p)});
    if (!rtl::trim(pStFiltro).isEmpty())
        pQuery.addLine(QStringLiteral(" ORDER BY ") + pStFiltro);
    pQuery.open();
}

TArrayPalabras GnServicios::SepararPalabras(const QString& pStFrase)
{
    if (pStFrase.size() > kMax16)
        throw rtl::Exception(QStringLiteral("SepararPalabras: la frase tiene %1 caracteres; se admiten hasta %2")
                                 .arg(pStFrase.size())
                                 .arg(kMax16));
    TArrayPalabras palabras;
    QString actual;
    auto cerrar = [&] {
        if (!rtl::trim(actual).isEmpty())
            palabras << actual;
        actual.clear();
    };
    for (const QChar c : pStFrase) {
        if (c == QLatin1Char(' '))
            cerrar();
        else
            actual += c;
    }
    cerrar();
    return palabras;
}

data::ClientDataSet* GnServicios::BuscarDataset(data::ClientDataSet* pDataset)
{
    return buscar(pDataset);
}

data::SQuery* GnServicios::BuscarDataset(data::SQuery* pDataset)
{
    return buscar(pDataset);
}

int GnServicios::NumeroColumna(const host::TOrvaloDBgrid& Grilla, const QString& NomCampo)
{
    const data::ClientDataSet* ds = Grilla.dataSetModel() ? Grilla.dataSetModel()->dataSet() : nullptr;
    const int columnas = ds ? ds->fieldCount() : 0;
    for (int i = 0; i < columnas; ++i)
        if (ds->fieldDefs()[static_cast<size_t>(i)].name == NomCampo)
            return i;
    throw rtl::Exception(QStringLiteral("NumeroColumna: la grilla %1 no tiene una columna del campo %2")
                             .arg(Grilla.objectName(), NomCampo));
}

}  // namespace lib
