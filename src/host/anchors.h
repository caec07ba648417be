#pragma once
// Anchors of the host's screen components: a control keeps its distances to the edges of its
// parent that it is anchored to, so forms designed at one size use the whole workspace at another.

#include <QFlags>
#include <QRect>
#include <QSize>

class QWidget;

namespace host {

enum class Anchor { Left = 1, Top = 2, Right = 4, Bottom = 8 };
Q_DECLARE_FLAGS(Anchors, Anchor)
Q_DECLARE_OPERATORS_FOR_FLAGS(Anchors)

// Anchors `widget` to the edges of its parent named in `anchors`. The widget's current geometry is
// its design geometry inside a parent of `parentDesign` size. Whenever the parent is resized:
// anchored left and right, the widget grows with the parent's width; right only, it moves with the
// right edge; neither, its centre keeps its proportional place; left only, it stays. Top and
// bottom likewise. A parent smaller than its design size leaves the widget at its design geometry
// (the form's scroll area shows what does not fit). Applied at once when the parent already has
// a size of its own.
void setAnchors(QWidget* widget, Anchors anchors, QSize parentDesign);

// The geometry `setAnchors` gives a widget of design geometry `design` in a parent of `parent`
// size, designed at `parentDesign`.
QRect anchoredGeometry(const QRect& design, Anchors anchors, QSize parentDesign, QSize parent);

}  // namespace host
