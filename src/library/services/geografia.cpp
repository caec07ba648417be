// Geographic look-ups: the country and division tables loaded once through the server's
// "DtsPTemporal" and searched locally, and the server's "DiviPol" writing names into fields.

#include "library/services/gnservicios.h"

#include "rtl/errors.h"

namespace lib {

namespace {

using rtl::Variant;

// Moves the cursor of `ds` to the first match and reads `campo` from that row, so the dataset must
// already be open. `valores` is a single value for a one-field key, or an array in the same order
// as the names in `clave`.
QString nombreDe(data::ClientDataSet& ds, const QString& clave, const Variant& valores, const char* campo)
{
    if (!ds.locate(clave, valores))
        return GnServicios::NoExiste();
    return ds.fieldByName(QString::fromLatin1(campo)).asString();
}

// "Loca <> 0" of the variant: a code that does not compare with 0 counts as another code.
bool distintoDeCero(const Variant& v)
{
    try {
        return rtl::compare(v, Variant(0)) != 0;
    } catch (const rtl::EVariantError&) {
        return true;
    }
}

}  // namespace

void GnServicios::LocalQuerys(data::IRemoteServer* DComConnection, const Variant& Pais, const Variant& Dpto,
                              const Variant& Mpio, const Variant& Loca, QString& NomPais, QString& NomDpto,
                              QString& NomMpio, QString& NomLoca)
{
    // If an open fails, the exception leaves before any name is written. The next call skips the
    // datasets already active and tries again from the one that failed, with the connection passed
    // then.
    for (data::SClientDataSet* ds : {QryPais, QryDpto, QryMpio, QryLoca}) {
        if (ds->active())
            continue;  // loaded once: neither reloaded nor re-pointed
        ds->setRemoteServer(DComConnection);
        ds->setProviderName(QStringLiteral("DtsPTemporal"));
        ds->open();
    }
    NomPais = nombreDe(*QryPais, QStringLiteral("cod_pais"), Pais, "nom_pais");
    // Departments and municipalities are rows of the same table, so the department's name is also
    // read from nom_mpio.
    NomDpto = nombreDe(*QryDpto, QStringLiteral("cod_pais;cod_dpto"), Variant::array({Pais, Dpto}), "nom_mpio");
    NomMpio = nombreDe(*QryMpio, QStringLiteral("cod_pais;cod_dpto;cod_mpio"), Variant::array({Pais, Dpto, Mpio}),
                       "nom_mpio");
    // Cleared before the null test, so the caller's variable does not keep the name of an earlier
    // locality.
    NomLoca.clear();
    if (Loca.isNull())
        return;
    // The statement of QryLoca loads only cod_loca > 0, so locality 0 is not found and its name
    // stays empty, while an unmatched 7 gives NoExiste().
    if (QryLoca->locate(QStringLiteral("cod_pais;cod_dpto;cod_mpio;cod_loca"),
                        Variant::array({Pais, Dpto, Mpio, Loca})))
        NomLoca = QryLoca->fieldByName(QStringLiteral("nom_mpio")).asString();
    else if (distintoDeCero(Loca))
        NomLoca = NoExiste();
}

void GnServicios::DiviPol(data::IAppServer& pDcomCnction, data::ClientDataSet& pDataset,
                          const rtl::VariantArray& pVrValores, const QStringList& pStCampos)
{
    rtl::VariantArray codigos;
    codigos.reserve(pVrValores.size());
    for (const Variant& v : pVrValores)
        codigos.push_back(v.isNull() ? Variant(0) : v);
    // The call receives the addresses of these three variants; the names and the error text are
    // read back from the last two.
    Variant solicitud = Variant::array(std::move(codigos));
    Variant respuesta = Variant::array({});
    Variant error = Variant(QString());
    const Variant r = pDcomCnction.call(QStringLiteral("DiviPol"), {&solicitud, &respuesta, &error});
    bool exito = false;
    try {
        exito = r.toI4() == 0;
    } catch (const rtl::Exception&) {
        exito = false;  // an answer that is no number is no success either
    }
    if (!exito) {
        QString texto;
        try {
            // An error value that has no text form leaves `texto` empty, and the general message
            // below is thrown instead.
            texto = error.isNull() || error.isEmpty() ? QString() : error.toText();
        } catch (const rtl::Exception&) {
        }
        throw rtl::Exception(texto.isEmpty() ? QStringLiteral("DiviPol: el servidor no pudo resolver los códigos")
                                             : texto);
    }
    // Element i of the answer goes to field i of the list, so both must keep the same order. Null
    // or empty elements are written as an empty string, which replaces the field's earlier value.
    for (qsizetype i = 0; i < pStCampos.size(); ++i) {
        const Variant& v = respuesta[static_cast<size_t>(i)];
        pDataset.fieldByName(pStCampos[i]).setValue(Variant(v.isNull() || v.isEmpty() ? QString() : v.toText()));
    }
}

}  // namespace lib
