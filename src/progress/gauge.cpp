// Horizontal gauge.

#include "progress/gauge.h"

#include <QPainter>
#include <cmath>

namespace progress {

// Paints a bar whose filled width and percentage both come from filledFraction(), so the two
// agree. The setters store raw values and schedule a repaint; clamping happens only when the
// fraction is computed.
TGauge::TGauge(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(10);
}

void TGauge::setMaxValue(int max)
{
    m_max = max;
    update();
}

void TGauge::setProgress(int value)
{
    m_progress = value;
    update();
}

void TGauge::setForeColor(const QColor& c)
{
    m_fore = c;
    update();
}

double TGauge::filledFraction() const
{
    if (m_max <= 0)
        return 1.0;
    const double f = static_cast<double>(m_progress) / static_cast<double>(m_max);
    return f < 0 ? 0 : (f > 1 ? 1 : f);
}

QString TGauge::percentText() const
{
    // Rounded down, so 199 of 200 shows 99% and 100% appears only when full.
    return QString::number(static_cast<int>(std::floor(filledFraction() * 100.0))) + u'%';
}

void TGauge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // A one-pixel outline extends past the rectangle's right and bottom edges, hence the
    // shrinking.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    p.fillRect(r, Qt::white);
    const int filled = static_cast<int>(std::lround(filledFraction() * r.width()));
    if (filled > 0)
        p.fillRect(QRect(r.left(), r.top(), filled, r.height() + 1), m_fore);
    p.setPen(Qt::gray);
    p.drawRect(r);
    p.setPen(Qt::black);
    p.drawText(r, Qt::AlignCenter, percentText());
}

}  // namespace progress
