// The top bar: the logo, the title, the ⓘ button, the theme button and,
// after ten clicks on the logo, the hidden picture until it is clicked.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <optional>

class ClickableLabel;
class QLabel;
class QPushButton;

class TopBar : public QFrame {
    Q_OBJECT
public:
    explicit TopBar(QWidget* parent);

    // The logo made from icon.png at the title's line height and this
    // widget's device pixel ratio, or none.
    std::optional<QPixmap> _load_logo();
    void _on_logo_click();
    std::optional<QPixmap> _load_egg();
    void _show_egg();
    void _hide_egg();

    // The logo and the hidden picture made again for the density of the
    // screen now shown on.
    void refresh_pictures();

    // The theme button names the theme a click switches to.
    void set_theme(bool dark);

    QLabel* logo_label() const;  // none without a logo
    QLabel* title_label() const;
    QPushButton* info_btn() const { return info_btn_; }
    QPushButton* theme_btn() const { return theme_btn_; }
    const std::optional<QPixmap>& logo_img() const { return _logo_img; }
    int logo_clicks() const { return _logo_clicks; }
    QLabel* egg_label() const;  // the hidden picture while it is shown
    const std::optional<QPixmap>& egg_img() const { return _egg_img; }

signals:
    void info_requested();
    void theme_toggle_requested();
    void status(const QString& text);

private:
    std::optional<QPixmap> _logo_img;  // held for as long as the logo is shown
    ClickableLabel* logo_label_ = nullptr;
    QLabel* title_label_ = nullptr;
    QPushButton* info_btn_ = nullptr;
    QPushButton* theme_btn_ = nullptr;
    int _logo_clicks = 0;
    ClickableLabel* _egg_label = nullptr;
    std::optional<QPixmap> _egg_img;
};
