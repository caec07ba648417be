#pragma once
// Screen components of the host package: the query button TOsDBQbe, the date button TOsFecha,
// the title component TONotas and the data source SDataSource. The grid is in grid.h.

#include "data/dataset.h"

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <optional>

namespace host {

// Title component: the form's title (also the caption of its message boxes) and the form's name.
class TONotas : public QObject {
    Q_OBJECT
public:
    explicit TONotas(QObject* parent = nullptr);
    QString TituloForma() const { return m_titulo; }
    void setTituloForma(const QString& title);
    QString Forma() const { return m_forma; }
    void setForma(const QString& name) { m_forma = name; }

signals:
    void tituloFormaChanged(const QString& title);

private:
    QString m_titulo;
    QString m_forma;
};

// Links a dataset to the controls that show it; they refresh on dataChanged().
class SDataSource : public QObject {
    Q_OBJECT
public:
    explicit SDataSource(QObject* parent = nullptr);
    data::ClientDataSet* dataSet() const { return m_dataSet.data(); }
    // The dataset shown (not owned; nullptr detaches).
    void setDataSet(data::ClientDataSet* dataSet);
    // Tells the linked controls that the dataset's rows or fields changed (opened, closed).
    void notifyDataChanged() { emit dataChanged(); }

signals:
    void dataChanged();

private:
    QPointer<data::ClientDataSet> m_dataSet;
};

// Query button bound to a dataset. A click runs, in order: the click event (an error raised
// there stops the query), the parameter event OnSetupParametros, then closes and opens the
// dataset. Errors reach the error display through the handler wrapper.
class TOsDBQbe : public QPushButton {
    Q_OBJECT
public:
    explicit TOsDBQbe(QWidget* parent = nullptr);
    // The dataset the button queries (not owned).
    void SetDataset(data::ClientDataSet* dataSet);
    data::ClientDataSet* dataset() const { return m_dataSet.data(); }
    // A data source to tell after every opening (optional, not owned).
    void setDataSource(SDataSource* source) { m_source = source; }

    // Click event, with the button as sender; runs first.
    std::function<void(QObject* sender)> OnClick;
    // Fills the dataset's parameters before each opening.
    std::function<void()> OnSetupParametros;

    // The query of a click, with errors propagating to the caller. Throws rtl::Exception
    // "No hay un conjunto de datos asociado al botón de consulta" when no dataset is bound.
    void executeQuery();

private:
    QPointer<data::ClientDataSet> m_dataSet;
    QPointer<SDataSource> m_source;
};

// Date button: a flat button whose click opens a calendar pop-up. After the click Fecha() holds
// the chosen date in the short date format of the regional settings, or "Unknown" when no date
// was chosen (pop-up cancelled); then dateChosen() is emitted.
class TOsFecha : public QToolButton {
    Q_OBJECT
public:
    explicit TOsFecha(QWidget* parent = nullptr);
    // The chosen-date text of the last click; "Unknown" before any click.
    QString Fecha() const { return m_fecha; }
    // Replaces the calendar pop-up (tests, hosts without a screen): answers the chosen date, or
    // nothing when none was chosen. The default shows a QCalendarWidget as a pop-up.
    void setPicker(std::function<std::optional<QDate>(TOsFecha* button)> picker);

    // Runs the pop-up and stores its answer as Fecha(); what a click does.
    void pick();

signals:
    void dateChosen();

private:
    std::optional<QDate> showCalendar();
    std::function<std::optional<QDate>(TOsFecha*)> m_picker;
    QString m_fecha = QStringLiteral("Unknown");
};

}  // namespace host
