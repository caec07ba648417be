#pragma once
// Radio group: a captioned group box whose items are radio buttons laid out in columns, with the
// index of the chosen item.

#include <QGroupBox>
#include <QStringList>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace process {

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit TRadioGroup(QWidget* parent = nullptr);
    // Replaces the items (one radio button each, named <objectName>Item<i>), laid out in
    // `columns` columns filled row by row; no item is chosen afterwards.
    void setItems(const QStringList& items, int columns);
    QStringList items() const { return m_items; }
    // The chosen item's index, -1 when none is chosen.
    int ItemIndex() const;
    // Chooses an item; an index outside the items clears the choice.
    void setItemIndex(int index);
    QRadioButton* button(int index) const;

signals:
    void itemIndexChanged(int index);

private:
    QStringList m_items;
    QButtonGroup* m_group;
    std::vector<QRadioButton*> m_buttons;
};

}  // namespace process
