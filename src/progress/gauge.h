#pragma once
// Horizontal gauge: a bar filled up to progress/maximum in its fore colour, with the percentage
// written in the middle. The status tracker drives it.

#include <QColor>
#include <QWidget>

namespace progress {

class TGauge : public QWidget {
    Q_OBJECT
public:
    explicit TGauge(QWidget* parent = nullptr);

    // Upper end of the scale; a maximum of 0 or less shows the bar full (nothing left to do).
    int MaxValue() const { return m_max; }
    void setMaxValue(int max);
    // Current position, shown clamped to 0..MaxValue.
    int Progress() const { return m_progress; }
    void setProgress(int value);
    // Colour of the filled part.
    QColor ForeColor() const { return m_fore; }
    void setForeColor(const QColor& c);

    // Filled fraction 0..1 as painted (1 when the maximum is 0 or less).
    double filledFraction() const;
    // The text painted in the middle: the whole percentage and "%".
    QString percentText() const;

    QSize sizeHint() const override { return {200, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_max = 0;
    int m_progress = 0;
    QColor m_fore = QColor(0, 255, 0);
};

}  // namespace progress
