// Screen components of the host package.

#include "host/components.h"

#include "host/handler.h"
#include "rtl/datetime.h"
#include "rtl/errors.h"
#include "rtl/format.h"
#include "rtl/formatsettings.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace host {

// Carries a form's title, its dataset refreshes, its query click and its date choice through Qt
// signals and callbacks. A query click runs the callbacks, reopens the bound dataset and then
// tells the linked data source, which also relays the signals of its own dataset. Datasets and
// sources are held in QPointers, so one destroyed elsewhere reads as null here. The date button
// stores its text before it signals, so receivers can read it at once.
TONotas::TONotas(QObject* parent) : QObject(parent) {}

void TONotas::setTituloForma(const QString& title)
{
    m_titulo = title;
    emit tituloFormaChanged(title);
}

SDataSource::SDataSource(QObject* parent) : QObject(parent) {}

void SDataSource::setDataSet(data::ClientDataSet* dataSet)
{
    // Setting the same dataset again must not connect a second time, or each change would be
    // signalled twice.
    if (m_dataSet == dataSet)
        return;
    if (m_dataSet)
        disconnect(m_dataSet.data(), nullptr, this, nullptr);
    m_dataSet = dataSet;
    if (dataSet) {
        for (auto signal :
             {&data::ClientDataSet::opened, &data::ClientDataSet::closed, &data::ClientDataSet::rowsReset})
            connect(dataSet, signal, this, &SDataSource::dataChanged);
        connect(dataSet, &data::ClientDataSet::rowInserted, this, &SDataSource::dataChanged);
        connect(dataSet, &data::ClientDataSet::rowRemoved, this, &SDataSource::dataChanged);
        connect(dataSet, &data::ClientDataSet::rowChanged, this, &SDataSource::dataChanged);
    }
    // Also sent on detaching, so that linked controls stop showing the former dataset's rows.
    emit dataChanged();
}

TOsDBQbe::TOsDBQbe(QWidget* parent) : QPushButton(parent)
{
    connectHandler(this, &QPushButton::clicked, this, [this] { executeQuery(); });
}

void TOsDBQbe::SetDataset(data::ClientDataSet* dataSet)
{
    m_dataSet = dataSet;
}

void TOsDBQbe::executeQuery()
{
    if (OnClick)
        OnClick(this);
    // Tested after OnClick, so that the click event may still bind a dataset.
    if (!m_dataSet)
        throw rtl::Exception(QStringLiteral("No hay un conjunto de datos asociado al botón de consulta"));
    if (OnSetupParametros)
        OnSetupParametros();
    // Closing first makes open() run with the parameters just filled in. If it throws, the source
    // is not notified from here.
    m_dataSet->close();
    m_dataSet->open();
    if (m_source)
        m_source->notifyDataChanged();
}

TOsFecha::TOsFecha(QWidget* parent) : QToolButton(parent)
{
    setAutoRaise(true);
    setCheckable(false);
    setText(QStringLiteral("..."));
    setToolTip(QStringLiteral("Seleccionar fecha"));
    // dateChosen() follows a cancelled pop-up too, so receivers must check Fecha() for "Unknown";
    // an exception in pick() skips the signal.
    connectHandler(this, &QToolButton::clicked, this, [this] {
        pick();
        emit dateChosen();
    });
}

void TOsFecha::setPicker(std::function<std::optional<QDate>(TOsFecha*)> picker)
{
    m_picker = std::move(picker);
}

void TOsFecha::pick()
{
    // Reset first, so that a cancelled choice, an invalid date or a throwing picker never leaves
    // the previous click's date behind.
    m_fecha = QStringLiteral("Unknown");
    const std::optional<QDate> date = m_picker ? m_picker(this) : showCalendar();
    if (!date || !date->isValid())
        return;
    const rtl::TDateTime dt = rtl::encodeDate(date->year(), date->month(), date->day());
    m_fecha = rtl::formatDateTime(rtl::formatSettings().shortDateFormat, dt);
}

std::optional<QDate> TOsFecha::showCalendar()
{
    QDialog popup(this, Qt::Popup);
    auto* layout = new QVBoxLayout(&popup);
    layout->setContentsMargins(1, 1, 1, 1);
    auto* calendar = new QCalendarWidget(&popup);
    calendar->setObjectName(QStringLiteral("CalFecha"));
    calendar->setGridVisible(true);
    layout->addWidget(calendar);
    std::optional<QDate> chosen;
    // Enter or a double click arrives as activated, a single click as clicked; either one chooses
    // the date and closes the pop-up.
    QObject::connect(calendar, &QCalendarWidget::activated, &popup, [&](const QDate& d) {
        chosen = d;
        popup.accept();
    });
    QObject::connect(calendar, &QCalendarWidget::clicked, &popup, [&](const QDate& d) {
        chosen = d;
        popup.accept();
    });
    popup.move(mapToGlobal(QPoint(0, height())));
    if (popup.exec() != QDialog::Accepted)
        return std::nullopt;
    return chosen;
}

}  // namespace host
