// Radio group.

#include "process/radiogroup.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>

namespace process {

// Keeps a grid of radio buttons in step with an exclusive button group whose ids are the item
// indexes, so the checked id is the chosen index. User clicks reach itemIndexChanged through the
// group, while choices made by code emit it from setItemIndex.
TRadioGroup::TRadioGroup(QWidget* parent) : QGroupBox(parent), m_group(new QButtonGroup(this))
{
    m_group->setExclusive(true);
    connect(m_group, &QButtonGroup::idClicked, this, &TRadioGroup::itemIndexChanged);
    new QGridLayout(this);
}

void TRadioGroup::setItems(const QStringList& items, int columns)
{
    // Deleting a button also takes it out of the group and the grid, so the ids can start at 0
    // again.
    for (QRadioButton* b : m_buttons)
        delete b;
    m_buttons.clear();
    m_items = items;
    auto* grid = static_cast<QGridLayout*>(layout());
    grid->setContentsMargins(8, 2, 8, 2);
    const int cols = columns < 1 ? 1 : columns;
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items.at(i), this);
        b->setObjectName(objectName() + QStringLiteral("Item") + QString::number(i));
        m_group->addButton(b, i);
        // With 2 columns, item 3 lands in row 1, column 1.
        grid->addWidget(b, i / cols, i % cols);
        m_buttons.push_back(b);
    }
}

int TRadioGroup::ItemIndex() const
{
    return m_group->checkedId();
}

void TRadioGroup::setItemIndex(int index)
{
    if (index >= 0 && index < static_cast<int>(m_buttons.size())) {
        m_buttons[static_cast<size_t>(index)]->setChecked(true);
    } else if (QAbstractButton* b = m_group->checkedButton()) {
        // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted for
        // that one step.
        m_group->setExclusive(false);
        b->setChecked(false);
        m_group->setExclusive(true);
    }
    // setChecked does not raise idClicked, hence the signal by hand, sent even when the index
    // stays the same.
    emit itemIndexChanged(ItemIndex());
}

QRadioButton* TRadioGroup::button(int index) const
{
    return index >= 0 && index < static_cast<int>(m_buttons.size()) ? m_buttons[static_cast<size_t>(index)] : nullptr;
}

}  // namespace process
