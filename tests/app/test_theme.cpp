// The two themes: palettes, what each widget shows, the theme button and the
// state file.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <memory>

#include "appearance.h"
#include "harness.h"
#include "theme.h"

namespace {

using ThemeTest = AppTest;

// Whether some pixel of the image is within tol of c on every channel: text
// is anti-aliased, but its fully covered pixels carry the colour itself.
bool has_colour(const QImage& img, const QColor& c, int tol = 6) {
    // The search stops at the first match and needs all three channels close at once; alpha plays
    // no part. With tol 6, a red of 26 accepts 20 to 32.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (std::abs(qRed(p) - c.red()) <= tol && std::abs(qGreen(p) - c.green()) <= tol &&
                std::abs(qBlue(p) - c.blue()) <= tol)
                return true;
        }
    return false;
}

// Has the style draw just the button's panel, with no label and no widget behind it, on a
// transparent 40 by 30 image. The default point is the middle, so it reads the face; {0, 0} reads
// the border.
QRgb face_of(QStyle* style, QStyle::State state, QPoint at = {20, 15}) {
    QImage img(40, 30, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QStyleOptionButton opt;
    opt.rect = img.rect();
    opt.state = state;
    QPainter p(&img);
    style->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &p, nullptr);
    p.end();
    return img.pixel(at);
}

}  // namespace

// Compares addresses, so the lookup must return the two shared palettes themselves and not equal
// copies. Case, a trailing space, an empty name and an unknown one all fall back to light.
TEST(Theme, PaletteIsDarkOnlyForExactlyDark) {
    EXPECT_EQ(&theme::palette(QStringLiteral("dark")), &theme::DARK);
    for (const char* name : {"Dark", "", "light", "dark ", "solarized"})
        EXPECT_EQ(&theme::palette(QString::fromLatin1(name)), &theme::LIGHT) << name;
    EXPECT_EQ(theme::DARK.heading_bg, QColor(0x2a, 0x2a, 0x31));
    EXPECT_EQ(theme::LIGHT.sel_fg, QColor(0x0b, 0x1d, 0x33));
}

TEST(Theme, FlatButtonHoverWinsOverPressedAndDisabledShowsNeither) {
    // The downcast relies on create_style making a theme::Style; set_palette is called through
    // that type.
    std::unique_ptr<theme::Style> style(static_cast<theme::Style*>(theme::create_style()));
    for (const theme::Palette* p : {&theme::LIGHT, &theme::DARK}) {
        // One style object serves both passes, so a palette set later must show in the next
        // drawing.
        style->set_palette(p);
        using S = QStyle::StateFlag;
        struct Case {
            QStyle::State state;
            QColor face;
        } cases[] = {
            {S::State_Enabled, p->btn_bg},
            {S::State_Enabled | S::State_MouseOver, p->btn_active},
            {S::State_Enabled | S::State_Sunken, p->btn_pressed},
            {S::State_Enabled | S::State_Sunken | S::State_MouseOver, p->btn_active},
            {S::State_Sunken | S::State_MouseOver, p->btn_bg},
        };
        for (const Case& c : cases) {
            // rgb() always carries full alpha, so a see-through face fails too. Enabled, sunken
            // and hovered together expect btn_active; the same without State_Enabled expects
            // btn_bg.
            EXPECT_EQ(face_of(style.get(), c.state), c.face.rgb()) << p->name << " state " << c.state;
            EXPECT_EQ(face_of(style.get(), c.state, {0, 0}), p->btn_border.rgb()) << p->name;
        }
    }
}

TEST_F(ThemeTest, FirstStartIsLightAndTwoTogglesWriteTheFileEachTime) {
    MediaPlayerApp& a = make_app();
    EXPECT_EQ(a.look().colors(), &theme::LIGHT);
    EXPECT_EQ(a.top_bar().theme_btn()->text(), QStringLiteral("🌙  Dark"));
    EXPECT_EQ(a.top_bar().theme_btn()->accessibleName(), QStringLiteral("Switch to the dark theme"));
    // Starting up alone writes no state; the first toggle does.
    EXPECT_TRUE(state_json().empty());

    a.top_bar().theme_btn()->click();
    EXPECT_EQ(a.look().colors(), &theme::DARK);
    // The button names the theme a click leads to, not the one in use, so under dark it offers
    // light.
    EXPECT_EQ(a.top_bar().theme_btn()->text(), QStringLiteral("☀  Light"));
    EXPECT_EQ(a.top_bar().theme_btn()->toolTip(), QStringLiteral("Switch to the light theme"));
    EXPECT_NE(state_json().find("\"theme\": \"dark\""), std::string::npos) << state_json();

    // With the file gone, the second toggle has to create it afresh instead of relying on what the
    // first one wrote.
    std::filesystem::remove(home + "/.bramblestow/state.json");
    a.top_bar().theme_btn()->click();
    EXPECT_EQ(a.look().colors(), &theme::LIGHT);
    EXPECT_EQ(a.top_bar().theme_btn()->text(), QStringLiteral("🌙  Dark"));
    EXPECT_NE(state_json().find("\"theme\": \"light\""), std::string::npos) << state_json();
}

TEST_F(ThemeTest, WidgetsShowThePaletteOfEitherTheme) {
    // The state must be on disk before the app is made, so that it starts dark; the one root gives
    // the tree a row to select.
    write_state(R"({"theme": "dark", "roots": [")" + mkdir("Shows") + R"("]})");
    MediaPlayerApp& a = make_app();
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));

    // Dark comes first to match the stored state. The toggle at the end of each pass leads to the
    // next, so light is checked on widgets that have already been shown dark.
    for (const theme::Palette* p : {&theme::DARK, &theme::LIGHT}) {
        SCOPED_TRACE(p->name);
        ASSERT_EQ(a.look().colors(), p);

        const QImage status = a.status_label().grab().toImage();
        // Sampled near the right end at mid-height, away from the text at the left.
        EXPECT_EQ(status.pixel(status.width() - 10, status.height() / 2), p->heading_bg.rgb());
        EXPECT_TRUE(has_colour(status, p->fg));

        for (QScrollArea* canvas : {a.recent_panel().ep_canvas(), a.recent_panel().fold_canvas()}) {
            const QImage img = canvas->viewport()->grab().toImage();
            EXPECT_EQ(img.pixel(img.width() - 3, img.height() - 3), p->bg.rgb());
        }

        const QModelIndex row = a.tree().tree_model().index(0, 0);
        // The height matters below: in a 22 pixel row at the top, y = 11 is the middle. Reading
        // near the right edge shows that the selection spans the full width.
        EXPECT_EQ(a.tree().visualRect(row).height(), 22);
        a.tree().setCurrentIndex(row);
        const QImage tree = a.tree().viewport()->grab().toImage();
        EXPECT_EQ(tree.pixel(tree.width() - 3, 11), p->sel_bg.rgb());                  // the selected row
        EXPECT_EQ(tree.pixel(tree.width() - 3, tree.height() - 3), p->tree_bg.rgb());  // below the rows

        const QImage window = a.centralWidget()->grab().toImage();
        EXPECT_EQ(window.pixel(2, 2), p->bg.rgb());

        // Disabled buttons speak in the muted colour.
        QPushButton off(QStringLiteral("MMMM"), &a);
        off.setEnabled(false);
        // No layout manages this button, so it takes its size by hand before being grabbed.
        off.resize(off.sizeHint());
        EXPECT_TRUE(has_colour(off.grab().toImage(), p->muted, 12));

        // The context menu is in the theme's colours, and so is a message box.
        QMenu* menu = a.tree().menu();
        EXPECT_EQ(menu->palette().color(QPalette::Window), p->bg);
        EXPECT_EQ(menu->palette().color(QPalette::Base), p->field);
        EXPECT_EQ(menu->palette().color(QPalette::Text), p->fg);
        EXPECT_EQ(menu->palette().color(QPalette::Highlight), p->sel_bg);
        // One known entry replaces whatever the menu held, so there is certain to be text to look
        // for.
        menu->clear();
        menu->addAction(QStringLiteral("Mark as watched"));
        // The menu is never opened here, so it is polished and sized by hand, in that order, since
        // the style affects the size hint.
        menu->ensurePolished();
        menu->resize(menu->sizeHint());
        const QImage shown = menu->grab().toImage();
        EXPECT_TRUE(has_colour(shown, p->fg, 12));  // the entry's text
        // Together the two checks bound the grey difference on both sides: for a field grey of 50,
        // the pixel may be 11 to 89.
        EXPECT_LT(qGray(shown.pixel(shown.width() / 2, 2)) - qGray(p->field.rgb()), 40);
        EXPECT_LT(qGray(p->field.rgb()) - qGray(shown.pixel(shown.width() / 2, 2)), 40);
        const auto box =
            QtDialogs::message_box(&a, QStringLiteral("Cannot play"), QStringLiteral("No VLC"), false);
        box->ensurePolished();
        EXPECT_EQ(box->palette().color(QPalette::Window), p->bg);
        EXPECT_EQ(box->grab().toImage().pixel(2, 2), p->bg.rgb());

        a._toggle_theme();
    }
}

TEST_F(ThemeTest, SymbolButtonsHaveWordsAndEveryControlAName) {
    MediaPlayerApp& a = make_app();
    EXPECT_EQ(a.top_bar().info_btn()->text(), QStringLiteral("ⓘ"));
    EXPECT_EQ(a.top_bar().info_btn()->accessibleName(), QStringLiteral("About Kinoloom"));
    EXPECT_EQ(a.top_bar().info_btn()->toolTip(), QStringLiteral("About Kinoloom"));
    EXPECT_EQ(a.search_bar().clear_btn()->text(), QStringLiteral("✕"));
    EXPECT_EQ(a.search_bar().clear_btn()->accessibleName(), QStringLiteral("Clear search"));
    EXPECT_EQ(a.search_bar().clear_btn()->toolTip(), QStringLiteral("Clear search"));
    // Casts pointers of different widget classes to QWidget* and keeps their order, which the Tab
    // check depends on.
    auto widgets = [](auto... w) { return std::vector<QWidget*>{static_cast<QWidget*>(w)...}; };
    for (QWidget* w :
         widgets(add_btn(), remove_btn(), a.search_bar().search_var(), &a.tree(),
                 a.recent_panel().clear_btn(), a.recent_panel().recent_nb(), a.top_bar().theme_btn()))
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();

    // Tab walks the controls top to bottom.
    const std::vector<QWidget*> order = widgets(
        a.top_bar().info_btn(), a.top_bar().theme_btn(), add_btn(), remove_btn(), a.search_bar().search_var(),
        a.search_bar().clear_btn(), &a.tree(), a.recent_panel().clear_btn(), a.recent_panel().recent_nb());
    // Written as i + 1 < size, since size() - 1 would wrap around for an empty list. Nine controls
    // give eight neighbouring pairs.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        // The focus chain is a ring that also holds widgets Tab passes over. The walk skips those
        // and stops at the expected control, at another that takes Tab, which fails the check, or
        // back where it began, so it cannot loop forever.
        while (next != order[i + 1] && !(next->focusPolicy() & Qt::TabFocus) && next != order[i])
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i;
    }
}
