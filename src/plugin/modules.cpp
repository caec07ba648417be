// The plug-in's three modules: the entries data module, the library data module and the process
// form, created by the start-up in this order.

#include "plugin/modules.h"

#include "library/gnlibre.h"
#include "process/dnmixtal.h"
#include "process/unmixtal.h"
#include "progress/estproc.h"

namespace plugin {

QObject* createDtmNmIxtal(QObject* owner)
{
    return new process::TDtmNmIxtal(owner);
}

QObject* createDtmGnLibre(QObject* owner)
{
    return new lib::TDtmGnLibre(owner);
}

host::TFrmFormaProcesos* createFrmNmIxtal(QObject* entriesModule, QObject*)
{
    // The form's creation handler hands the entries dataset to its grid and query button, so
    // the entries module must exist first.
    auto* form = new process::TFrmNmIxtal(qobject_cast<process::TDtmNmIxtal*>(entriesModule));
    try {
        form->runCreate();
    } catch (...) {
        delete form;
        throw;
    }
    return form;
}

void releaseShared()
{
    progress::LiberarEstadoProceso();
}

}  // namespace plugin
