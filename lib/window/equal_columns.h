// A grid of two columns that are always equally wide.
//
// Each column is as wide as the wider of the two needs (the larger of its
// widget's size hint and minimum); both take the full height. The layout's
// spacing separates them and its contents margins run round them. Space
// beyond what they need is shared equally.
#pragma once

#include <QLayout>
#include <QList>

class EqualColumns : public QLayout {
  public:
    EqualColumns(QWidget *left, QWidget *right);
    ~EqualColumns() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect &rect) override;

  private:
    QList<QLayoutItem *> items_;  // left, right
};
