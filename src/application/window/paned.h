// paned: the horizontal paned window of the library and the Recently
// Watched panes, a QSplitter that shares every change of its width between
// the panes by their stretch factors (2 : 1) and places its divider once.
#pragma once

#include <QSplitter>

class Paned : public QSplitter {
public:
    explicit Paned(QWidget* parent);

    // The divider goes to two thirds of the first width above one pixel
    // (one pixel means not laid out yet), and never again by the program.
    void _init_sash_once(int width);
    bool sash_placed() const { return sash_placed_; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    bool sash_placed_ = false;
};
