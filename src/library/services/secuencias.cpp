// RMT numbers per company and table: the counter in GN_CORMT, never below the highest number the
// target table holds for the company, allocated in one transaction that locks the counter.

#include "library/services/gnservicios.h"

#include "data/dialect.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QRegularExpression>
#include <cstdint>
#include <memory>

namespace lib {

namespace {

// Table and column names go into the statement text, so they must be plain names: a letter or
// "_", then letters, digits and "_", as wide as NOM_TABL (30) at most.
void comprobarIdentificador(const QString& nombre, const char* que)
{
    static const QRegularExpression kNombre(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,29}$"));
    if (!kNombre.match(nombre).hasMatch())
        throw rtl::Exception(QStringLiteral("GenerarRMT: el nombre de %1 \"%2\" no es un identificador válido")
                                 .arg(QString::fromLatin1(que), nombre.left(64)));
}

// Null and Empty read as "no number".
bool sinNumero(const rtl::Variant& v)
{
    return v.isNull() || v.isEmpty();
}

}  // namespace

SentenciasRMT GnServicios::SentenciasGenerarRMT(const QString& pStDriver, const QString& pStTabla,
                                                const QString& pStColumna)
{
    SentenciasRMT s;
    // Serialises allocations of one company and table; empty on SQLite, whose BEGIN IMMEDIATE
    // already holds the database's write lock.
    s.bloqueo = data::Dialect::of(pStDriver).counterLock(
        {QStringLiteral("GN_CORMT"),
         {QStringLiteral("COD_EMPR"), QStringLiteral("NOM_TABL")},
         {QStringLiteral(":P_COD_EMPR"), QStringLiteral("UPPER (:P_NOM_TABL)")},
         QStringLiteral("RMT_MAXI"),
         QStringLiteral("(COD_EMPR = :P_COD_EMPR) AND  (UPPER (NOM_TABL) = UPPER (:P_NOM_TABL))")});
    s.consulta = QStringLiteral(" SELECT RMT_MAXI  FROM GN_CORMT  WHERE (COD_EMPR = :P_COD_EMPR) AND  (UPPER "
                                "(NOM_TABL) = UPPER (:P_NOM_TABL)) ");
    s.maximo = QStringLiteral(" SELECT MAX (") + pStColumna + QStringLiteral(") AS SECUENCIAL ")
               + QStringLiteral(" FROM ") + pStTabla + QStringLiteral(" WHERE (COD_EMPR = :P_COD_EMPR) ");
    s.actualizacion = QStringLiteral(
        " UPDATE GN_CORMT SET RMT_MAXI = :P_RMT_MAXI  WHERE (COD_EMPR = :P_COD_EMPR) AND  (UPPER (NOM_TABL) = UPPER "
        "(:P_NOM_TABL)) ");
    s.insercion = QStringLiteral(" INSERT INTO GN_CORMT  VALUES (:P_COD_EMPR, UPPER (:P_NOM_TABL), :P_RMT_MAXI) ");
    return s;
}

int32_t GnServicios::GenerarRMT(const rtl::Variant& pDataIn)
{
    if (!pDataIn.isArray() || pDataIn.size() < 3)
        throw rtl::Exception(
            QStringLiteral("GenerarRMT: la solicitud debe ser un arreglo con la empresa, la tabla y la columna"));
    const int16_t empresa = static_cast<int16_t>(pDataIn[0].toI4());  // its low 16 bits
    const QString tabla = pDataIn[1].toText();
    const QString columna = pDataIn[2].toText();
    comprobarIdentificador(tabla, "tabla");
    comprobarIdentificador(columna, "columna");

    data::SDatabase* db = conexionLibre();
    const SentenciasRMT s = SentenciasGenerarRMT(db->driverName(), tabla, columna);
    auto q = std::make_unique<data::SQuery>();
    q->setConnection(db);
    using FT = data::FieldType;
    // The query is closed and its parameters re-read at every change of text; values by name.
    auto preparar = [&](const QString& texto) {
        q->close();
        q->setSQL({texto});
        data::Params& ps = q->params();
        for (int i = 0; i < ps.count(); ++i) {
            data::Param& p = ps[i];
            const QString n = rtl::upperCase(p.name);
            if (n == QLatin1String("P_COD_EMPR"))
                p.setDataType(FT::Integer).value = rtl::Variant::fromI4(empresa);
            else if (n == QLatin1String("P_NOM_TABL"))
                p.setDataType(FT::String).value = tabla;
        }
    };
    auto fijarNumero = [&](int32_t n) {
        q->paramByName(QStringLiteral("P_RMT_MAXI")).setDataType(FT::Integer).value = rtl::Variant::fromI4(n);
    };
    auto mayor = [&]() -> int32_t {
        preparar(s.maximo);
        q->open();
        const rtl::Variant m = q->eof() ? rtl::Variant() : q->fieldByName(QStringLiteral("SECUENCIAL"));
        return sinNumero(m) ? 0 : m.toI4();
    };

    // One transaction for the three statements, holding the counter's lock from the first one.
    // A transaction the caller already has open on DBGnLibre is used as it is.
    const bool propia = !db->inTransaction();
    if (propia)
        db->startWriteTransaction();
    try {
        if (!s.bloqueo.isEmpty()) {
            preparar(s.bloqueo);
            if (s.bloqueo.trimmed().startsWith(QLatin1String("SELECT")))
                q->open();
            else
                q->execSQL();
        }
        preparar(s.consulta);
        q->open();
        const bool hayFila = !q->eof();
        const rtl::Variant contador = hayFila ? q->fieldByName(QStringLiteral("RMT_MAXI")) : rtl::Variant();
        int32_t ultimo = 0;
        if (hayFila && !sinNumero(contador)) {
            const int32_t c = contador.toI4();
            const int32_t m = mayor();
            ultimo = c < m ? m : c;
            preparar(s.actualizacion);
        } else {
            ultimo = mayor();
            // A counter row without a number (the lock of PostgreSQL makes one) is updated: the
            // key admits one row per company and table.
            preparar(hayFila ? s.actualizacion : s.insercion);
        }
        if (ultimo == INT32_MAX)
            throw rtl::Exception(
                QStringLiteral("GenerarRMT: la numeración de %1 para la empresa %2 llegó a su máximo (%3)")
                    .arg(tabla)
                    .arg(empresa)
                    .arg(INT32_MAX));
        const int32_t n = ultimo + 1;
        fijarNumero(n);
        q->execSQL();
        q->close();
        if (propia)
            db->commit();
        return n;
    } catch (...) {
        q->close();
        if (propia && db->inTransaction()) {
            try {
                db->rollback();
            } catch (...) {
                // The allocation's own error is the one the caller needs.
            }
        }
        throw;
    }
}

}  // namespace lib
