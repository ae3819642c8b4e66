// The application writes nothing in the home folder outside its state
// folder: not the history of Qt's file dialogs, nor anything else.
#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::uint32_t mode;
    std::int64_t size;
    std::int64_t mtime_ns;
    bool operator==(const Entry&) const = default;
};

// Every entry below dir but those of skip, with what a write changes.
std::map<std::string, Entry> listing(const std::string& dir, const std::string& skip) {
    std::map<std::string, Entry> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string p = it->path().string();
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        out[p] = {st.st_mode, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

// Answers the next real file dialog, once it is up, by setting it and accepting it.
void answer_next_file_dialog(std::function<void(QFileDialog*)> fill) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fill] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        timer->deleteLater();
        timer->stop();
        fill(dialog);
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its button calls it
    });
    timer->start();
}

class HomeWritesTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Whatever Qt and the libraries below it keep for a user goes to the home.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        AppTest::TearDown();
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HomeWritesTest, AWholeSessionWithTheRealDialogsWritesOnlyTheStateFolder) {
    const std::string episode = touch("TV/Show/S01/e1.mkv");
    fs::create_directories(home + "/.config");
    fs::create_directories(home + "/Documents");
    const std::string state_dir = home + "/.bramblestow";
    const auto before = listing(home, state_dir);

    app = std::make_unique<MediaPlayerApp>(std::make_unique<QtDialogs>());
    MediaPlayerApp& a = *app;
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));

    answer_next_file_dialog([&](QFileDialog* d) {
        EXPECT_TRUE(
            d->testOption(QFileDialog::DontUseNativeDialog));  // a platform's chooser keeps its own lists
        d->setDirectory(QString::fromStdString(path("TV")));
    });
    add_btn()->click();
    ASSERT_EQ(a.session().store().roots(), std::vector<std::string>{path("TV")});

    a.tree()._populate(key("TV"));
    a.tree()._populate(key("TV/Show"));
    a.tree()._populate(key("TV/Show/S01"));
    a._play_path(path("TV/Show/S01/e1.mkv"));
    EXPECT_EQ(player_calls().size(), 1u);

    a._show_info();
    auto* about = a.findChild<QDialog*>(QStringLiteral("about"));
    ASSERT_NE(about, nullptr);
    answer_next_file_dialog([&](QFileDialog* d) {
        // Typed, as a person would: the dialog lists its folder in the background.
        d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(episode));
    });
    for (auto* b : about->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Set VLC location…")) b->click();
    EXPECT_EQ(a.session().store().vlc_path(), episode);
    about->close();

    a.close();
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(fs::exists(state_dir + "/state.json"));
    const auto after = listing(home, state_dir);
    for (const auto& [p, entry] : after) {
        const auto was = before.find(p);
        EXPECT_TRUE(was != before.end() && was->second == entry) << "written: " << p;
    }
    for (const auto& [p, entry] : before) EXPECT_TRUE(after.count(p)) << "removed: " << p;
}

}  // namespace
