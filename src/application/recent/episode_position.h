// Where the viewer stopped, on an Episodes row: a line of the title's
// tooltip (after its path) and its description, and a thin line along the
// title's foot, filled in the theme's accent colour as far as the episode got.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "positions.h"

class LibrarySession;
class QLabel;

class PositionLine : public QWidget {
    Q_OBJECT
public:
    // Lies along the foot of title, taking no room of its own and no clicks.
    PositionLine(const LibrarySession& session, QLabel* title);
    double fraction() const { return fraction_; }
    void set_fraction(double f);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();
    const LibrarySession& session_;
    QLabel* title_;
    double fraction_ = 0;
};

// The title of path's row as the session's position says: tooltip,
// description and line (made when first needed, hidden without a position).
void show_position(const LibrarySession& session, QLabel* title, const std::string& path);
