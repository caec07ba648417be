// Data grid over a dataset.

#include "host/grid.h"

#include "host/components.h"
#include "rtl/errors.h"

#include <QApplication>
#include <QHeaderView>
#include <QPalette>

#include <algorithm>

namespace host {

DataSetModel::DataSetModel(QObject* parent) : QAbstractTableModel(parent)
{
    colorFilaB = QApplication::palette().color(QPalette::ToolTipBase);
}

void DataSetModel::setDataSet(data::ClientDataSet* dataSet)
{
    beginResetModel();
    m_dataSet = dataSet;
    endResetModel();
}

void DataSetModel::refresh()
{
    beginResetModel();
    endResetModel();
}

int DataSetModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !m_dataSet || !m_dataSet->active())
        return 0;
    return m_dataSet->recordCount();
}

int DataSetModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !m_dataSet)
        return 0;
    return m_dataSet->fieldCount();
}

QVariant DataSetModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_dataSet || !m_dataSet->active())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        try {
            if (m_dataSet->cellIsNull(index.row(), index.column()))
                return QString();
            return m_dataSet->cell(index.row(), index.column()).toText();
        } catch (...) {
            // A view paints inside the event loop, where no exception may pass; a value that
            // cannot be shown as text is shown empty.
            return QString();
        }
    case Qt::BackgroundRole:
        return index.row() % 2 == 0 ? colorFilaA : colorFilaB;
    case Qt::TextAlignmentRole:
        // Numbers line up on their last digit, as a grid shows numeric fields by default.
        switch (m_dataSet->fieldDefs().at(static_cast<size_t>(index.column())).type) {
        case data::FieldType::SmallInt:
        case data::FieldType::Integer:
        case data::FieldType::LargeInt:
        case data::FieldType::Float:
        case data::FieldType::Currency:
        case data::FieldType::AutoInc:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        default:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        }
    default:
        return {};
    }
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return section + 1;
    if (!m_dataSet || section < 0 || section >= m_dataSet->fieldCount())
        return {};
    const data::FieldDef& def = m_dataSet->fieldDefs().at(static_cast<size_t>(section));
    return def.displayLabel.isEmpty() ? def.name : def.displayLabel;
}

TOrvaloDBgrid::TOrvaloDBgrid(QWidget* parent) : QTableView(parent), m_model(new DataSetModel(this))
{
    setModel(m_model);
    setAlternatingRowColors(false);  // the model paints the two row colours itself
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(true);
    setColorFoco(palette().color(QPalette::Highlight));
    connect(m_model, &QAbstractItemModel::modelReset, this, &TOrvaloDBgrid::applyWidths);
}

void TOrvaloDBgrid::setDataSource(SDataSource* source)
{
    if (m_source)
        disconnect(m_source.data(), nullptr, this, nullptr);
    m_source = source;
    m_model->setDataSet(source ? source->dataSet() : nullptr);
    if (source)
        connect(source, &SDataSource::dataChanged, this,
                [this] { m_model->setDataSet(m_source ? m_source->dataSet() : nullptr); });
}

void TOrvaloDBgrid::setColorFilaA(const QColor& c)
{
    m_model->colorFilaA = c;
    viewport()->update();
}

void TOrvaloDBgrid::setColorFilaB(const QColor& c)
{
    m_model->colorFilaB = c;
    viewport()->update();
}

void TOrvaloDBgrid::setColorFoco(const QColor& c)
{
    m_colorFoco = c;
    QPalette p = palette();
    p.setColor(QPalette::Highlight, c);
    setPalette(p);
}

void TOrvaloDBgrid::setColumnWidth(const QString& fieldName, int width)
{
    m_widths.insert(fieldName.toUpper(), width);
    applyWidths();
}

void TOrvaloDBgrid::showEvent(QShowEvent* event)
{
    QTableView::showEvent(event);
    if (m_widthsPending)
        applyWidths();
}

void TOrvaloDBgrid::applyWidths()
{
    data::ClientDataSet* ds = m_model->dataSet();
    if (!ds)
        return;
    // Measuring the values lays out the text of up to a thousand rows per column when no rows
    // are on screen: work for a grid nobody sees, done once it is shown instead.
    if (!window()->isVisible()) {
        m_widthsPending = true;
        return;
    }
    m_widthsPending = false;
    for (int i = 0; i < ds->fieldCount(); ++i) {
        const auto it = m_widths.constFind(ds->fieldDefs().at(static_cast<size_t>(i)).name.toUpper());
        // A design width never cuts the column's title nor its values (as far as the first rows
        // show them): the header's and the cells' own need win when larger, up to a limit.
        if (it != m_widths.constEnd()) {
            const int cells = std::min(sizeHintForColumn(i), kMaxAutoWidth);
            QTableView::setColumnWidth(i, std::max({it.value(), horizontalHeader()->sectionSizeHint(i), cells}));
        }
    }
}

}  // namespace host
