// The flags log: one line of the flags text file and one numbered GN_DLOGF row per flag.

#include "library/services/gnservicios.h"

#include "library/log/gnlog.h"
#include "rtl/errors.h"
#include "rtl/text.h"

#include <QDir>
#include <QFileInfo>

namespace lib {

const QString& GnServicios::SentenciaBandera()
{
    static const QString k =
        QStringLiteral("INSERT INTO GN_DLOGF(ACT_USUA, ACT_HORA, ACT_ESTA,                      COD_EMPR, RMT_LOGP, "
                       "COD_USUA, COD_PROG,                      FEC_PROC, RMT_FLAG, TXT_FLAG )               "
                       "VALUES(:PSTACT_USUA, :PDTACT_HORA,                      :PSTACT_ESTA, :PSMCOD_EMPR,        "
                       "              :PINRMT_LOGP,                                    :PSTCOD_USUA, :PSTCOD_PROG, "
                       "                     :PDTFEC_PROC, :PINRMT_FLAG,                      :PSTTXT_FLAG ) ");
    return k;
}

void GnServicios::InicBanderas(const QString& pStArchivoBanderas, data::SDatabase* pDataBase, const QString& pStCodUsua,
                               rtl::TDateTime pDtFecProc)
{
    // A folder that cannot be made shows up as the open error below.
    QDir().mkpath(QFileInfo(pStArchivoBanderas).absolutePath());
    // The library opens the file itself, for appending: flags of an earlier run of the same file
    // are kept, and the caller cannot forget the open that GenerarBandera needs.
    if (gTxArcBand.isOpen()) {
        gBoBanderasAbierto = false;
        gTxArcBand.close();
    }
    gTxArcBand.assign(pStArchivoBanderas);
    gTxArcBand.append();
    gBoBanderasAbierto = true;

    for (data::SQuery* q : m_modulo.findChildren<data::SQuery*>(QString(), Qt::FindDirectChildrenOnly))
        q->setConnection(pDataBase);

    delete gQrTemporalB;
    gQrTemporalB = new data::SQuery();
    gQrTemporalB->setConnection(conexionLibre());

    if (m_modulo.gStCodProg.isEmpty() && m_modulo.rutaEjecutable)
        m_modulo.gStCodProg =
            rtl::removeAllIgnoreCase(QFileInfo(m_modulo.rutaEjecutable()).fileName(), QStringLiteral(".exe"));
    if (m_modulo.gStCodUsua.isEmpty())
        m_modulo.gStCodUsua = pStCodUsua;
    m_modulo.gDtFecProc = pDtFecProc;
    gDataIB = rtl::Variant::array({rtl::Variant::fromI2(m_modulo.gSmCodigoEmpresa),
                                   rtl::Variant(QStringLiteral("GN_DLOGF")), rtl::Variant(QStringLiteral("RMT_FLAG"))});
}

void GnServicios::GenerarBandera(const QString& pStMenBand)
{
    if (!gQrTemporalB)
        throw rtl::Exception(
            QStringLiteral("GenerarBandera: no se ha iniciado el registro de banderas (InicBanderas)"));
    // The line goes first and is flushed: a line that cannot be written takes no number.
    gTxArcBand.writeLine(pStMenBand);
    gTxArcBand.flush();

    data::SQuery& q = *gQrTemporalB;
    q.close();
    q.clearSQL();
    q.setSQL({SentenciaBandera()});
    using FT = data::FieldType;
    auto poner = [&q](const char* nombre, FT tipo, const rtl::Variant& valor) {
        data::Param& p = q.paramByName(QString::fromLatin1(nombre));
        p.setDataType(tipo);
        p.value = valor;
    };
    poner("PSTACT_USUA", FT::String, m_modulo.gStCodUsua);
    poner("PDTACT_HORA", FT::DateTime, rtl::Variant::fromDate(rtl::now()));
    poner("PSTACT_ESTA", FT::String, QStringLiteral("A"));
    poner("PSMCOD_EMPR", FT::SmallInt, rtl::Variant::fromI2(m_modulo.gSmCodigoEmpresa));
    poner("PINRMT_LOGP", FT::Integer, rtl::Variant::fromI4(m_modulo.gInRmtLogP));
    poner("PSTCOD_USUA", FT::String, m_modulo.gStCodUsua);
    poner("PSTCOD_PROG", FT::String, m_modulo.gStCodProg);
    poner("PDTFEC_PROC", FT::DateTime, rtl::Variant::fromDate(m_modulo.gDtFecProc));
    poner("PINRMT_FLAG", FT::Integer, rtl::Variant::fromI4(GenerarRMT(gDataIB)));
    poner("PSTTXT_FLAG", FT::String, pStMenBand);
    q.execSQL();
}

void GnServicios::CerrarBanderas(rtl::TDateTime pDtHorInic, rtl::TDateTime pDtHorFina)
{
    (void)pDtHorInic;
    (void)pDtHorFina;
    const bool abierto = gBoBanderasAbierto;
    gBoBanderasAbierto = false;
    delete gQrTemporalB;
    gQrTemporalB = nullptr;
    if (abierto)
        gTxArcBand.close();
}

}  // namespace lib
