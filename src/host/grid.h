#pragma once
// Data grid of the host package: a table view over a dataset through a model that reads the
// dataset's cells on demand, with alternating row colours and a focus colour.

#include "data/dataset.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QPointer>
#include <QTableView>

namespace host {

class SDataSource;

// Table model over a dataset: one row per record, one column per field, titles from the fields'
// display labels (the name when a field has none). Cells are read when the view asks for them.
class DataSetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DataSetModel(QObject* parent = nullptr);
    // The dataset shown (not owned); nullptr shows nothing.
    void setDataSet(data::ClientDataSet* dataSet);
    data::ClientDataSet* dataSet() const { return m_dataSet.data(); }
    // Re-reads the shape of the dataset (after it was opened or closed).
    void refresh();

    QColor colorFilaA = Qt::white;
    QColor colorFilaB;  // the info-background colour of the palette

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QPointer<data::ClientDataSet> m_dataSet;
};

class TOrvaloDBgrid : public QTableView {
    Q_OBJECT
public:
    explicit TOrvaloDBgrid(QWidget* parent = nullptr);
    // Shows the dataset of `source` and follows its changes (not owned).
    void setDataSource(SDataSource* source);
    SDataSource* dataSource() const { return m_source.data(); }
    DataSetModel* dataSetModel() const { return m_model; }

    // Row colours (even rows A, odd rows B) and the colour of the focused cell.
    QColor ColorFilaA() const { return m_model->colorFilaA; }
    void setColorFilaA(const QColor& c);
    QColor ColorFilaB() const { return m_model->colorFilaB; }
    void setColorFilaB(const QColor& c);
    QColor ColorFoco() const { return m_colorFoco; }
    void setColorFoco(const QColor& c);

    // Width in pixels of the column of `fieldName`, widened to its title and its values (up to
    // kMaxAutoWidth) when they need more; applied now and whenever the fields change. While the
    // grid's window is not on screen (batch runs) nothing is measured: the widths are applied
    // when the grid is first shown.
    void setColumnWidth(const QString& fieldName, int width);

    static constexpr int kMaxAutoWidth = 320;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyWidths();
    DataSetModel* m_model;
    QPointer<SDataSource> m_source;
    QColor m_colorFoco;
    QMap<QString, int> m_widths;
    // Widths asked for while the grid's window was not on screen: measured once it is shown.
    bool m_widthsPending = false;
};

}  // namespace host
