// The statements the application server runs on a client's behalf.
#include "server/allowlist.h"

#include "rpc/statements.h"

namespace server {

// The list is built on the first call and then shared, so the returned reference stays valid
// between calls.
const QStringList& entriesStatementLines()
{
    static const QStringList lines = rpc::entriesBaseLines() + rpc::entriesGroupLines();
    return lines;
}

// Every line gets its CR LF, the last one included, so an empty line still adds one to the text.
QString entriesStatement()
{
    QString s;
    for (const QString& l : entriesStatementLines())
        s += l + QStringLiteral("\r\n");
    return s;
}

// matchStatement answers with a position in this list, so reordering the texts changes the index a
// caller gets.
const QStringList& cleanupStatements()
{
    static const QStringList s = {
        QStringLiteral(" DELETE FROM GN_DLOGE  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = :PIN_RMT_LOGP)    "
                       "AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))    AND (UPPER(RTRIM(COD_PROG)) = "
                       "UPPER(RTRIM(:PST_COD_PROG))) "),
        QStringLiteral(" DELETE FROM GN_LOGPR  WHERE (COD_EMPR = :PSM_COD_EMPR)    AND (RMT_LOGP = :PIN_RMT_LOGP)    "
                       "AND (UPPER(RTRIM(COD_USUA)) = UPPER(RTRIM(:PST_COD_USUA)))    AND (UPPER(RTRIM(COD_PROG)) = "
                       "UPPER(RTRIM(:PST_COD_PROG))) "),
        QStringLiteral(
            " DELETE FROM GN_RGPRO  WHERE (COD_EMPR = :PSM_COD_EMPR) AND        (RMT_IPRO = :PIN_RMT_IPRO) AND        "
            "(UPPER (COD_USUA) = UPPER (:PST_COD_USUA)) AND        (UPPER (COD_PROG) = UPPER (:PST_COD_PROG)) "),
    };
    return s;
}

const QStringList& lookupStatements()
{
    static const QStringList s = {
        QStringLiteral("select * from gn_paise"),
        QStringLiteral("select  cod_pais,cod_dpto,nom_mpio from gn_divip where  cod_mpio =  0"),
        QStringLiteral(
            "select   cod_pais,cod_dpto,cod_mpio,nom_mpio from gn_divip where   cod_mpio  >  0 and cod_loca = 0"),
        QStringLiteral("select cod_pais,cod_dpto,cod_mpio,cod_loca,nom_mpio from gn_divip where cod_loca > 0"),
    };
    return s;
}

// simplified() trims the ends and reduces each inner run of white space to one space, on both
// sides. Letter case still counts: against lookupStatements(), "select  *  from gn_paise" gives 0,
// while "SELECT * FROM gn_paise" gives -1. If two entries fold to the same text, the first one
// wins.
int matchStatement(const QString& text, const QStringList& allowed)
{
    const QString folded = text.simplified();
    for (int i = 0; i < allowed.size(); ++i)
        if (allowed.at(i).simplified() == folded)
            return i;
    return -1;
}

}  // namespace server
