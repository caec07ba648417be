// The statements the application server runs on a client's behalf.
#include "server/allowlist.h"

namespace server {

const QStringList& entriesStatementLines()
{
    static const QStringList lines = {
        QStringLiteral("SELECT A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,SUM(A.VAL_TRAN) VAL_TRAN,A.CCO_RELA,"),
        QStringLiteral("A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,B.NOM_IPRO,c.NOM_CUEN"),
        QStringLiteral("FROM NM_DNCMO A, NM_NCIPR B, NM_NCMCO C"),
        QStringLiteral("WHERE A.COD_EMPR = B.COD_EMPR"),
        QStringLiteral("AND A.COD_IPRO = B.COD_IPRO"),
        QStringLiteral("and a.COD_EMPR = c.COD_EMPR"),
        QStringLiteral("and a.COD_CUEN = c.COD_CUEN"),
        QStringLiteral("and a.SUB_CUE1 = c.SUB_CUE1"),
        QStringLiteral("and a.SUB_CUE2 = c.SUB_CUE2"),
        QStringLiteral("and a.SUB_CUE3 = c.SUB_CUE3"),
        QStringLiteral("and a.SUB_CUE4 = c.SUB_CUE4"),
        QStringLiteral("and a.SUB_CUE5 = c.SUB_CUE5"),
        QStringLiteral("AND A.COD_EMPR = :PSMCOD_EMPR"),
        QStringLiteral("AND A.FEC_PROC=:PDTFEC_PROC"),
        QString(),
        QStringLiteral("GROUP BY A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,A.CCO_RELA,"),
        QStringLiteral("A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,"),
        QStringLiteral("B.NOM_IPRO,c.NOM_CUEN"),
    };
    return lines;
}

QString entriesStatement()
{
    QString s;
    for (const QString& l : entriesStatementLines())
        s += l + QStringLiteral("\r\n");
    return s;
}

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

int matchStatement(const QString& text, const QStringList& allowed)
{
    const QString folded = text.simplified();
    for (int i = 0; i < allowed.size(); ++i)
        if (allowed.at(i).simplified() == folded)
            return i;
    return -1;
}

}  // namespace server
