#pragma once
// Creation of the plug-in's three modules. The start-up calls these in the order entries module,
// library module, process form; each returns its module with objectName set and its creation
// handler run, and throws when the creation fails (having released what it made).

#include <QObject>

namespace host {
class TFrmFormaProcesos;
}

namespace plugin {

// The entries data module "DtmNmIxtal", a child of `owner` (the application object).
QObject* createDtmNmIxtal(QObject* owner);
// The library data module "DtmGnLibre", a child of `owner`.
QObject* createDtmGnLibre(QObject* owner);
// The process form "FrmNmIxtal", a top-level window (a widget cannot be a child of the
// application object); the start-up keeps it and releases it at unload. It may use the two
// modules created before it.
host::TFrmFormaProcesos* createFrmNmIxtal(QObject* entriesModule, QObject* libraryModule);
// Releases what the modules share beyond their own lifetime (the status tracker); the unload
// calls it after the three modules are gone.
void releaseShared();

}  // namespace plugin
