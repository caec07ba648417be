// Anchors: an event filter on the parent that re-places the anchored widget on every resize.

#include "host/anchors.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace host {

namespace {

// One axis: position and length for a parent `extra` pixels larger than its design.
void axis(int& pos, int& len, bool first, bool second, int designParent, int extra)
{
    // Anchored to the first edge only, no branch applies and nothing changes. With neither edge,
    // position 100, length 50, design parent 400 and extra 200 put the centre at 125 * 600 / 400 =
    // 187.5, so the position becomes 162.
    if (first && second)
        len += extra;
    else if (second)
        pos += extra;
    else if (!first && designParent > 0)
        pos = static_cast<int>((pos + len / 2.0) * (designParent + extra) / designParent - len / 2.0);
}

// Owned by the widget it places, so both go together. The geometry at construction is the design,
// and every placement starts from it, so rounding does not add up over many resizes.
class Anchorer : public QObject {
public:
    Anchorer(QWidget* widget, Anchors anchors, QSize parentDesign)
        : QObject(widget), m_widget(widget), m_design(widget->geometry()), m_anchors(anchors),
          m_parentDesign(parentDesign)
    {}
    void apply(QSize parent)
    {
        if (m_widget)
            m_widget->setGeometry(anchoredGeometry(m_design, m_anchors, m_parentDesign, parent));
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A widget since moved to another parent ignores resizes of the former one.
        if (event->type() == QEvent::Resize && m_widget && watched == m_widget->parentWidget())
            apply(m_widget->parentWidget()->size());
        // The event is only observed; the parent still handles it.
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    QRect m_design;
    Anchors m_anchors;
    QSize m_parentDesign;
};

}  // namespace

QRect anchoredGeometry(const QRect& design, Anchors anchors, QSize parentDesign, QSize parent)
{
    int x = design.x(), y = design.y(), w = design.width(), h = design.height();
    // A smaller parent counts as zero extra, which yields the design geometry.
    axis(x, w, anchors.testFlag(Anchor::Left), anchors.testFlag(Anchor::Right), parentDesign.width(),
         qMax(0, parent.width() - parentDesign.width()));
    axis(y, h, anchors.testFlag(Anchor::Top), anchors.testFlag(Anchor::Bottom), parentDesign.height(),
         qMax(0, parent.height() - parentDesign.height()));
    return {x, y, w, h};
}

void setAnchors(QWidget* widget, Anchors anchors, QSize parentDesign)
{
    QWidget* parent = widget ? widget->parentWidget() : nullptr;
    if (!parent)
        return;
    auto* a = new Anchorer(widget, anchors, parentDesign);
    // TFrmFormaProcesos::FormCreate looks for this name to avoid anchoring a panel twice.
    a->setObjectName(QStringLiteral("Anchors"));
    parent->installEventFilter(a);
    if (parent->testAttribute(Qt::WA_Resized) || parent->isVisible())
        a->apply(parent->size());
}

}  // namespace host
