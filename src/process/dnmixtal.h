#pragma once
// The accounting-entries data module TDtmNmIxtal: the provider-fed dataset CdsNmIxtal of the
// payroll accounting entries of one process date and company, grouped by account, cost centre,
// third party and process identifier, and its open/close handlers.

#include "data/clientdataset.h"

#include <QObject>
#include <QStringList>

namespace process {

class TDtmNmIxtal : public QObject {
    Q_OBJECT
public:
    // Creates the module "DtmNmIxtal" with its components (owner: the application object) and
    // makes it the instance DtmNmIxtal refers to.
    explicit TDtmNmIxtal(QObject* parent = nullptr);
    ~TDtmNmIxtal() override;

    // The entries: provider "DtsPNmIxtal", parameters PSMCOD_EMPR (small integer) and
    // PDTFEC_PROC (date-time), twelve persistent fields. Its remote server is the process form's
    // connection, set when the form is created.
    data::SClientDataSet* CdsNmIxtal = nullptr;

    // Before each opening: the statement goes back to its fifteen base lines and the three
    // grouping lines are appended, so repeated openings never pile them up.
    void CdsNmIxtalBeforeOpen(data::ClientDataSet& DataSet);
    // After opening: the grid's group box of the form reads "Nro.Reg(<rows>)"; the form also
    // shows the debit and credit totals. Nothing when no form exists.
    void CdsNmIxtalAfterOpen(data::ClientDataSet& DataSet);
    // After closing: the caption goes back to "Nro.Reg(0)". Nothing when no form exists.
    void CdsNmIxtalAfterClose(data::ClientDataSet& DataSet);

    // The fifteen base lines of the statement (the last one empty) and the three grouping lines.
    static const QStringList& baseLines();
    static const QStringList& groupLines();
    // The persistent fields of CdsNmIxtal, in order, with their display labels.
    static data::FieldDefs persistentFields();

private:
    void setupDesign();
};

// The module instance of the loaded plug-in (null once it is destroyed).
extern TDtmNmIxtal* DtmNmIxtal;

}  // namespace process
