// Modules of the plug-in: the library data module TDtmGnLibre, and minimal stand-ins for the
// entries module and the process form until those are built (named objects of the right kinds,
// so that the start-up, the unload and the resize exports work).

#include "plugin/modules.h"

#include "host/baseform.h"
#include "host/components.h"
#include "library/gnlibre.h"

namespace plugin {

namespace {
class TFrmNmIxtalStub : public host::TFrmFormaProcesos {
public:
    TFrmNmIxtalStub()
    {
        NotasOrvalo->setTituloForma(QStringLiteral("Interfaz Varensa"));
        NotasOrvalo->setForma(QStringLiteral("FrmNmIxtal"));
    }
};
}  // namespace

QObject* createDtmNmIxtal(QObject* owner)
{
    auto* m = new QObject(owner);
    m->setObjectName(QStringLiteral("DtmNmIxtal"));
    return m;
}

QObject* createDtmGnLibre(QObject* owner)
{
    return new lib::TDtmGnLibre(owner);
}

host::TFrmFormaProcesos* createFrmNmIxtal(QObject*, QObject*)
{
    auto* f = new TFrmNmIxtalStub();
    f->setObjectName(QStringLiteral("FrmNmIxtal"));
    try {
        f->runCreate();
    } catch (...) {
        delete f;
        throw;
    }
    return f;
}

void releaseShared() {}

}  // namespace plugin
