// How the window looks: its icon, the status images, the style with its
// rounded buttons, and the theme of the state store applied to every part.
// The pictures are made again when the window moves to a screen of another
// density.
#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>
#include <map>
#include <string>

#include "theme.h"

class QMainWindow;

class Appearance : public QObject {
    Q_OBJECT
public:
    // Sets the window's icon at once; the style from make_style() on.
    explicit Appearance(QMainWindow* window);

    // The style of every widget, with the rounded buttons of both themes
    // when they can be made.
    void make_style();
    // The theme named ("light" or "dark") applied to the window and told
    // to the parts that paint themselves.
    void apply(const std::string& theme);

    // The palette applied last; none before the first.
    const theme::Palette* colors() const { return colors_; }
    const QImage& icon_watched() const { return icon_watched_; }
    const QImage& icon_unwatched() const { return icon_unwatched_; }
    const QImage& icon_watching() const { return icon_watching_; }
    // Both renditions of each status image, for the rows.
    QIcon watched() const;
    QIcon unwatched() const;
    QIcon watching() const;
    // "light"/"dark" to the rounded button element of that theme; empty when
    // buttons are flat.
    const std::map<std::string, std::string>& round_elems() const { return round_elems_; }
    const QIcon& icon_img() const { return icon_img_; }

signals:
    void applied(const theme::Palette& palette, bool dark);
    // The pictures are to be made again for the window's new density.
    void density_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_app_icon();
    bool make_round_buttons(double dpr);
    void on_screen_changed();

    QMainWindow* window_;
    QImage icon_watched_, icon_unwatched_, icon_watching_;
    const theme::Palette* colors_ = nullptr;
    std::map<std::string, std::string> round_elems_;
    QIcon icon_img_;
    double pictures_dpr_ = 1.0;  // the density the pictures were last made for
    bool screen_hooked_ = false;
};
