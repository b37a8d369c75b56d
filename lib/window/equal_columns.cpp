/*
 * Lays out two widgets side by side through Qt's layout interface, with one list holding the items
 * and its order deciding which goes left and which right.
 */
#include "window/equal_columns.h"

#include <QWidget>

EqualColumns::EqualColumns(QWidget *left, QWidget *right) {
    addWidget(left);
    addWidget(right);
}

EqualColumns::~EqualColumns() { qDeleteAll(items_); }

void EqualColumns::addItem(QLayoutItem *item) { items_.append(item); }

int EqualColumns::count() const { return static_cast<int>(items_.size()); }

// Past either end value() gives null, which is how Qt's walk over a layout's items knows to stop.
QLayoutItem *EqualColumns::itemAt(int index) const { return items_.value(index); }

QLayoutItem *EqualColumns::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize EqualColumns::sizeHint() const {
    QSize cell;
    for (QLayoutItem *item : items_)
        cell = cell.expandedTo(item->sizeHint().expandedTo(item->minimumSize()));
    const QMargins margins = contentsMargins();
    return {2 * cell.width() + spacing() + margins.left() + margins.right(),
            cell.height() + margins.top() + margins.bottom()};
}

QSize EqualColumns::minimumSize() const { return sizeHint(); }

Qt::Orientations EqualColumns::expandingDirections() const { return {}; }

void EqualColumns::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const int column = (inner.width() - spacing()) / 2;
    if (items_.size() > 0) items_[0]->setGeometry({inner.x(), inner.y(), column, inner.height()});
    // The second column takes what the first leaves, so the pixel lost in halving an odd width is
    // still used: 101 wide with a spacing of 10 gives 45 and 46.
    if (items_.size() > 1)
        items_[1]->setGeometry({inner.x() + column + spacing(), inner.y(),
                                inner.width() - column - spacing(), inner.height()});
}
