#include "paned.h"

#include <QResizeEvent>
#include <algorithm>

#include "guarded.h"

Paned::Paned(QWidget* parent) : QSplitter(Qt::Horizontal, parent) { setObjectName(QStringLiteral("paned")); }

void Paned::_init_sash_once(int width) {
    if (sash_placed_ || width <= 1) return;
    const int pos = static_cast<int>(width * 2 / 3.0);
    sash_placed_ = true;
    const int rest = std::max(0, width - pos - handleWidth());
    setSizes({pos, rest});
}

// QSplitter hands extra width out in proportion to the panes' current
// widths; this shares every change of width by the panes' stretch factors,
// wherever the user left the divider.
void Paned::resizeEvent(QResizeEvent* e) {
    guarded([&] { _init_sash_once(e->size().width()); });
    const QList<int> before = sizes();
    const int old = e->oldSize().width();
    QSplitter::resizeEvent(e);
    if (orientation() != Qt::Horizontal || count() != 2 || old <= 0 || e->size().width() == old) return;
    // Only when the panes still add up to the old width (not just placed anew).
    if (before.size() != 2 || before[0] + before[1] + handleWidth() != old) return;
    const int w0 = widget(0)->sizePolicy().horizontalStretch();
    const int w1 = widget(1)->sizePolicy().horizontalStretch();
    if (w0 + w1 <= 0) return;
    const int delta = e->size().width() - old;
    const int grow0 = delta * w0 / (w0 + w1);
    const int first = std::max(0, before[0] + grow0);
    const int second = std::max(0, e->size().width() - handleWidth() - first);
    setSizes({first, second});
}
