// The window icon, the logo and the hidden picture.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTest>
#include <filesystem>
#include <limits>

#include "appearance.h"
#include "face.h"
#include "harness.h"
#include "imagelib.h"

namespace {

// Covers the top bar's logo, the window icon and the hidden picture, from the sizing arithmetic to
// presses on a shown window. Tests that open a window on images of their own call resources before
// make_app, because icon and logo are read while the window is being made. Presses on the logo are
// counted until the tenth brings the picture; a press on the picture removes it again.
class FaceTest : public AppTest {
protected:
    // Left set, either of the two overrides would carry over into the next test of the process.
    void TearDown() override {
        AppTest::TearDown();
        face::set_resource_dir_for_testing({});
        imagelib::set_failing_for_testing(false);
    }
    // A resource directory of this test's own.
    QString resources() {
        const std::string dir = mkdir("res");
        face::set_resource_dir_for_testing(QString::fromStdString(dir));
        return QString::fromStdString(dir);
    }
    // The format is given by name because some callers use file names such as easteregg.z, whose
    // ending names no image format. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    static void picture(const QString& path, int w, int h) {
        QImage img(w, h, QImage::Format_ARGB32);
        img.fill(QColor(200, 40, 40));
        ASSERT_TRUE(img.save(path, "PNG"));
    }
    // Presses without releases, sent to the label itself: the press is what counts.
    void click_logo(MediaPlayerApp& a, int times) {
        for (int i = 0; i < times; ++i) QTest::mousePress(a.top_bar().logo_label(), Qt::LeftButton);
    }
};

}  // namespace

// Halves go to the even neighbour: 3.5 gives 4, but 2.5 gives 2 and 52.5 gives 52. What would
// round to 0 is raised, so 5 / 20 = 0.25 gives 1, and a divisor of 0 gives the largest int.
TEST(Face, WholeFactorsRoundHalvesToEvenAndNeverReachZero) {
    struct Case {
        double a, b;
        int want;
    } cases[] = {
        {70, 20, 4},                               // 3.5
        {50, 20, 2},                               // 2.5
        {29, 20, 1},                               // below 1.5: no reduction
        {30, 20, 2},                               // exactly 1.5
        {5, 20, 1},                                // 0 is raised to 1
        {300 * 35, 200, 52},                       // the picture's width at height 35: 52.5
        {1 * 35, 70, 1},                           // 0.5 wide still gives 1 pixel
        {70, 0, std::numeric_limits<int>::max()},  // no line height: no overflow either
    };
    for (const Case& c : cases) EXPECT_EQ(face::rounded_at_least_one(c.a, c.b), c.want) << c.a << "/" << c.b;
    EXPECT_EQ(face::scaled_width({300, 200}, 35), 52);
    // Sizes round up, so a partly filled last step still gives a pixel: 70 / 4 = 17.5 gives 18 and
    // 30 / 4 = 7.5 gives 8.
    EXPECT_EQ(face::subsampled_size({70, 30}, 4), QSize(18, 8));
    EXPECT_EQ(face::subsampled_size({70, 30}, std::numeric_limits<int>::max()), QSize(1, 1));

    QImage src(5, 3, QImage::Format_ARGB32);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) src.setPixel(x, y, qRgb(x * 10, y * 10, 0));
    const QImage out = face::subsample(src, 2);
    ASSERT_EQ(out.size(), QSize(3, 2));
    // Every second pixel is kept, from the top left: columns 0, 2, 4 and rows 0, 2. Pixel (2, 1)
    // is therefore (4, 2) of the source, coloured 40, 20, 0.
    EXPECT_EQ(out.pixel(2, 1), qRgb(40, 20, 0));
}

TEST_F(FaceTest, TenClicksShowThePictureAndAClickOnItHidesIt) {
    MediaPlayerApp& a = make_app();
    ASSERT_NE(a.top_bar().logo_label(), nullptr);
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    const int line = face::title_line_height();
    EXPECT_EQ(a.top_bar().logo_img()->size(), QSize(line, line));

    const int items_before = a.top_bar().layout()->count();
    click_logo(a, 9);
    EXPECT_EQ(a.top_bar().egg_label(), nullptr);
    click_logo(a, 1);
    ASSERT_NE(a.top_bar().egg_label(), nullptr);
    EXPECT_EQ(status(), QStringLiteral("  🐱"));
    EXPECT_EQ(a.top_bar().egg_img()->height(), line);
    EXPECT_EQ(a.top_bar().egg_img()->width(), face::scaled_width({240, 200}, line));  // the shipped picture
    // The layout places the new picture when events are processed; the positions read below could
    // be out of date without this.
    QCoreApplication::processEvents();
    // The picture starts 8 px right of the title; the gap is the layout's,
    // not a margin of the clickable picture.
    const int gap_x = a.top_bar().title_label()->geometry().right() + 1;
    EXPECT_EQ(a.top_bar().egg_label()->contentsRect().left(), 0);
    EXPECT_EQ(a.top_bar().egg_label()->x(), gap_x + 8);
    // A press in any of the 8 gap pixels must not land on the picture, or it would hide it.
    const int mid_y = a.top_bar().egg_label()->geometry().center().y();
    for (int x = gap_x; x < gap_x + 8; ++x)
        EXPECT_NE(a.top_bar().childAt(x, mid_y), a.top_bar().egg_label()) << x;

    click_logo(a, 1);  // ignored while shown, and not counted
    EXPECT_EQ(a.top_bar().logo_clicks(), 0);

    QPointer<QLabel> egg = a.top_bar().egg_label();
    QTest::mousePress(egg, Qt::LeftButton);
    EXPECT_EQ(a.top_bar().egg_label(), nullptr);
    EXPECT_FALSE(a.top_bar().egg_img().has_value());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(egg.isNull());
    EXPECT_EQ(a.top_bar().layout()->count(), items_before);  // the gap went with it
    EXPECT_EQ(status(), QStringLiteral("  🐱"));

    // Quick clicks arrive as double-clicks; each press counts.
    const QPoint on_logo = a.top_bar().logo_label()->mapTo(&a, a.top_bar().logo_label()->rect().center());
    // One double-click is two presses, so this counts 2, and the four below bring it to 2 + 4 * 2
    // = 10, which shows the picture.
    QTest::mouseDClick(a.windowHandle(), Qt::LeftButton, {}, on_logo);
    EXPECT_EQ(a.top_bar().logo_clicks(), 2);
    for (int i = 0; i < 4; ++i) QTest::mouseDClick(a.windowHandle(), Qt::LeftButton, {}, on_logo);
    EXPECT_NE(a.top_bar().egg_label(), nullptr);
}

TEST_F(FaceTest, FirstMatchInListingOrderIsThePicture) {
    const QString dir = resources();
    picture(dir + "/icon.png", 90, 40);
    // Only "easteregg." and something after it; case counts on this system.
    for (const char* other : {"EasterEgg.png", "easteregg", "my-easteregg.png"})
        picture(dir + "/" + other, 8, 8);
    picture(dir + "/easteregg.png", 100, 50);
    picture(dir + "/easteregg.z", 300, 50);

    // The order of a directory listing is not fixed, so the test lists the directory as well and
    // expects whichever of the two names comes first here.
    std::vector<QString> listed;
    for (const auto& e : std::filesystem::directory_iterator(dir.toStdString())) {
        const QString name = QString::fromStdString(e.path().filename().string());
        if (name == "easteregg.png" || name == "easteregg.z") listed.push_back(name);
    }
    const QStringList names = face::egg_candidates(dir);
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names.front(), listed.front());

    MediaPlayerApp& a = make_app();
    const int line = face::title_line_height();
    const auto egg = a.top_bar()._load_egg();
    ASSERT_TRUE(egg.has_value());
    // The picture is scaled to the line's height: 100 x 50 gives twice the line, 300 x 50 six
    // times; one of the 8 x 8 files would give just one.
    EXPECT_EQ(egg->width(), listed.front() == "easteregg.png" ? 2 * line : 6 * line);
    // A stretched square logo from a wide icon.
    EXPECT_EQ(a.top_bar().logo_img()->size(), QSize(line, line));
}

TEST_F(FaceTest, WithoutTheImageLibraryTheLogoKeepsItsProportions) {
    const QString dir = resources();
    picture(dir + "/icon.png", 90, 40);
    picture(dir + "/easteregg.png", 100, 50);
    imagelib::set_failing_for_testing(true);
    MediaPlayerApp& a = make_app();
    const int line = face::title_line_height();
    // The fallback divides by whole factors, taken from the icon's width but from the picture's
    // height. With a line height of 35, 90 / 35 = 2.57 gives 3 and a 30 x 14 logo; 50 / 35 = 1.43
    // gives 1, so the picture stays 100 x 50.
    const int factor = face::rounded_at_least_one(90, line);
    ASSERT_TRUE(a.top_bar().logo_img().has_value());
    EXPECT_EQ(a.top_bar().logo_img()->size(), face::subsampled_size({90, 40}, factor));
    const auto egg = a.top_bar()._load_egg();
    ASSERT_TRUE(egg.has_value());
    EXPECT_EQ(egg->size(), face::subsampled_size({100, 50}, face::rounded_at_least_one(50, line)));
}

TEST_F(FaceTest, MissingFilesLeaveNoLogoNoIconAndNoPicture) {
    const QString dir = resources();
    MediaPlayerApp& a = make_app();
    EXPECT_TRUE(a.look().icon_img().isNull());
    EXPECT_FALSE(a.top_bar().logo_img().has_value());
    EXPECT_EQ(a.top_bar().logo_label(), nullptr);
    // There is no logo to press, so the handler is called directly, as often as would otherwise
    // bring the picture.
    for (int i = 0; i < 10; ++i) a.top_bar()._on_logo_click();
    EXPECT_EQ(a.top_bar().egg_label(), nullptr);
    EXPECT_EQ(a.top_bar().logo_clicks(), 0);

    // The icon is read when a window starts.
    picture(dir + "/icon.png", 64, 64);
    MediaPlayerApp& b = make_app();
    EXPECT_FALSE(b.look().icon_img().isNull());
    EXPECT_FALSE(b.windowIcon().isNull());
    EXPECT_FALSE(QApplication::windowIcon().isNull());  // the default of later windows
}

TEST_F(FaceTest, TheLogoIsMadeFromTheIconFileAsItIsNow) {
    // The window icon's decoding is lent to the logo; a file that changed
    // in between is read afresh, and the loan serves one read only.
    const QString png = resources() + "/icon.png";
    picture(png, 64, 64);
    ASSERT_EQ(face::read_image(png, true).size(), QSize(64, 64));
    picture(png, 48, 32);
    EXPECT_EQ(face::read_image(png).size(), QSize(48, 32));

    ASSERT_EQ(face::read_image(png, true).size(), QSize(48, 32));
    EXPECT_EQ(face::read_image(png).size(), QSize(48, 32));
    QFile::remove(png);
    // The loan was used up by the read before, so with the file gone nothing is left to return.
    EXPECT_TRUE(face::read_image(png).isNull());
}
