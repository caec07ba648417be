// Statement texts shared by the client and the application server.

#include "rpc/statements.h"

namespace rpc {

// Supplies a summing SELECT as two lists of lines: the select, joins and filters here, the GROUP
// BY in entriesGroupLines, which must follow any further AND condition.
const QStringList& entriesBaseLines()
{
    // Built on the first call and shared by reference afterwards. Entries carry no trailing space,
    // so they need a separator when joined, or "c.NOM_CUEN" would run into "FROM".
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
    };
    return lines;
}

const QStringList& entriesGroupLines()
{
    // Repeats all eleven columns selected beside SUM(A.VAL_TRAN); a column added to that select
    // list unaggregated belongs here too.
    static const QStringList lines = {
        QStringLiteral("GROUP BY A.FEC_PROC,A.OBS_ERVA,A.COD_CUEN,A.CCO_RELA,"),
        QStringLiteral("A.COD_TERC,A.COD_TREL,A.SUB_CUE1,A.NAT_TRAN,A.COD_IPRO,"),
        QStringLiteral("B.NOM_IPRO,c.NOM_CUEN"),
    };
    return lines;
}

}  // namespace rpc
