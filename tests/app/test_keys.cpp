// The window's standard keys: Ctrl+F, Ctrl+Q and Ctrl+W, F5, Delete,
// Shift+F10, and the folders that open again when a search ends.
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "harness.h"
#include "watch_settle.h"

namespace {

// Sends real key presses to a shown, active window and checks what they change in the library
// tree, the search field, the saved roots and the status line. Each test starts from the same
// small two-root library on disk and puts the tree in a known state through the helpers. It then
// presses a key and compares rows, open folders and selection. Folders are named by paths relative
// to the test's directory, which key() turns into row ids and path() into disk paths. The window
// must be active before a key is sent, since focus and shortcuts depend on it.
class KeysTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const char* f : {"lib/Show/S1/e1.mkv", "lib/Show/S1/e2.mkv", "lib/Show/S2/e1.mkv",
                              "lib/Other/x.mkv", "more/Film/f.mkv"})
            touch(f);
        make_app();
        for (const char* r : {"lib", "more"}) app->session().add_root(path(r));
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    }
    // Looked up afresh on each call, since a QModelIndex is not to be kept across a change of the
    // model such as the one F5 makes.
    QModelIndex index(const std::string& rel) const { return model().index_of(key(rel)); }
    void open(const std::string& rel) { app->tree().expand(index(rel)); }
    bool is_open(const std::string& rel) const { return app->tree().isExpanded(index(rel)); }
    // Makes the row both current and the only one selected, and gives the tree the focus, so a key
    // sent next acts on this row.
    void select(const std::string& rel) {
        app->tree().setFocus();
        app->tree().selectionModel()->setCurrentIndex(
            index(rel), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    std::string current() const { return model().id_of(app->tree().currentIndex()); }
    // Runs the search at once: stopping the timer that setting the text may have started keeps a
    // second, delayed search from running later in the test. Empty text ends the search.
    void search_for(const QString& text) {
        app->search_bar()._set_search_text(text);
        app->search_bar()._search_after()->stop();
        app->search_bar()._do_search();
    }
};

TEST_F(KeysTest, CtrlFFocusesTheSearchFieldWithItsTextSelected) {
    QLineEdit* field = app->search_bar().search_var();
    field->setText(QStringLiteral("season"));
    app->search_bar()._search_after()->stop();
    // The focus starts elsewhere, so finding it in the field afterwards proves that the shortcut
    // moved it.
    app->tree().setFocus();
    QTest::keyClick(app.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->selectedText(), QStringLiteral("season"));
    // Escape there still empties it.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(field->text().isEmpty());
}

TEST_F(KeysTest, CtrlQAndCtrlWCloseTheWindow) {
    for (Qt::Key k : {Qt::Key_Q, Qt::Key_W}) {
        SCOPED_TRACE(k);
        // Ctrl+Q has hidden the window by the second round, so it is shown and activated again
        // before Ctrl+W.
        app->show();
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
        app->tree().setFocus();
        QTest::keyClick(&app->tree(), k, Qt::ControlModifier);
        EXPECT_FALSE(app->isVisible());
    }
}

TEST_F(KeysTest, F5ReadsTheDiskAgainKeepingOpenFoldersAndTheSelection) {
    open("lib");
    open("lib/Show");
    open("lib/Show/S1");
    app->tree()._populate(key("lib/Other"));  // listed, left closed
    // Opened and then collapsed, so "more" is listed but closed, the same state as lib/Other
    // reached by another way.
    open("more");
    app->tree().collapse(index("more"));
    select("lib/Show/S1/e2.mkv");
    touch("lib/Show/S1/e3.mkv");
    touch("lib/New/n.mkv");

    QTest::keyClick(&app->tree(), Qt::Key_F5);
    EXPECT_EQ(status(), QStringLiteral("  Ready"));
    EXPECT_EQ(row_ids(key("lib/Show/S1")),
              (std::vector<std::string>{key("lib/Show/S1/e1.mkv"), key("lib/Show/S1/e2.mkv"),
                                        key("lib/Show/S1/e3.mkv")}));
    EXPECT_EQ(row_ids(key("lib")),
              (std::vector<std::string>{key("lib/New"), key("lib/Other"), key("lib/Show")}));
    for (const char* rel : {"lib", "lib/Show", "lib/Show/S1"}) EXPECT_TRUE(is_open(rel)) << rel;
    for (const char* rel : {"lib/Other", "more"}) {
        EXPECT_TRUE(model().loaded(key(rel))) << rel;
        EXPECT_FALSE(is_open(rel)) << rel;
    }
    // S2 was never opened, so F5 must not list it either: only folders already listed are read
    // again.
    EXPECT_FALSE(model().loaded(key("lib/Show/S2")));
    EXPECT_EQ(current(), key("lib/Show/S1/e2.mkv"));

    // A selected row that has gone from the disk leaves no selection; its
    // folder, still there, stays open.
    std::filesystem::remove(path("lib/Show/S1/e2.mkv"));
    QTest::keyClick(&app->tree(), Qt::Key_F5);
    EXPECT_TRUE(is_open("lib/Show/S1"));
    EXPECT_TRUE(app->tree().selectionModel()->selectedIndexes().isEmpty());
}

// A relisting still waiting when F5 comes (a busy machine) is taken in by
// it: F5 reads the library after the change, and nothing of the old tree is
// done after F5.
TEST_F(KeysTest, F5TakesInTheChangesWaitingBeforeItReadsTheLibrary) {
    // A minute between relistings keeps the one for S3 waiting until F5 is pressed.
    app->session().set_relist_interval(60000);
    open("lib");
    open("lib/Show");
    mkdir("lib/Show/S3");
    for (int i = 0; i < 1000 && !app->session().folder_watcher().waiting(); ++i) QTest::qWait(1);
    QCoreApplication::processEvents();  // the event read; its relisting waits
    // Without a change still waiting here, the rest would pass without testing anything.
    ASSERT_FALSE(app->session().watch_settled());
    select("lib/Show");
    QTest::keyClick(&app->tree(), Qt::Key_F5);
    int relisted = 0;
    // Connected after F5, so only a relisting left over from before it would be counted.
    QObject::connect(&model(), &LibraryModel::relisted, [&] { ++relisted; });
    // The short interval gives such a leftover the chance to run while settle() waits.
    app->session().set_relist_interval(100);
    settle(*app);
    EXPECT_EQ(relisted, 0);
    for (const char* rel : {"lib", "lib/Show"}) EXPECT_TRUE(is_open(rel)) << rel;
    EXPECT_EQ(row_ids(key("lib/Show")),
              (std::vector<std::string>{key("lib/Show/S1"), key("lib/Show/S2"), key("lib/Show/S3")}));
    EXPECT_EQ(current(), key("lib/Show"));
}

TEST_F(KeysTest, F5WhileSearchingSearchesAgain) {
    search_for(QStringLiteral("s1"));
    // The match ignores case and goes by the row's own name: "s1" finds the folder S1 but not the
    // episodes inside it.
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib/Show/S1")});
    mkdir("more/Film/S1");
    QTest::keyClick(&app->tree(), Qt::Key_F5);
    EXPECT_EQ(row_ids(), (std::vector<std::string>{key("lib/Show/S1"), key("more/Film/S1")}));
    EXPECT_TRUE(app->search_bar()._searching());
}

TEST_F(KeysTest, DeleteRemovesOnlyATopLevelFolder) {
    open("lib");
    open("lib/Show");
    for (const char* rel : {"lib/Show", "lib/Show/S1"}) {
        SCOPED_TRACE(rel);
        select(rel);
        // A marker text: if Delete did anything that reports itself, it would be replaced. The
        // status line puts two spaces before it.
        app->_set_status(QStringLiteral("before"));
        QTest::keyClick(&app->tree(), Qt::Key_Delete);
        EXPECT_EQ(status(), QStringLiteral("  before"));
        EXPECT_EQ(row_ids().size(), 2u);
    }
    select("more");
    QTest::keyClick(&app->tree(), Qt::Key_Delete);
    EXPECT_EQ(status(), QStringLiteral("  Removed folder from library"));
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib")});
    EXPECT_EQ(app->session().store().roots(), std::vector<std::string>{path("lib")});

    // Nothing selected: nothing happens.
    app->tree().selectionModel()->clearSelection();
    // Clearing the selection leaves the current index alone, so a row that is merely current must
    // not be enough for Delete.
    QTest::keyClick(&app->tree(), Qt::Key_Delete);
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib")});
}

TEST_F(KeysTest, ShiftF10OpensTheMenuOfTheFocusedRow) {
    open("lib");
    open("lib/Show");
    open("lib/Show/S1");
    select("lib/Show/S1/e1.mkv");
    QMenu* menu = app->tree().menu();
    // Emptied first, so that entries found afterwards were put there by the key press.
    menu->clear();
    QTest::keyClick(&app->tree(), Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("Play in VLC"));
    menu->hide();
    // F10 alone is not the menu's.
    menu->clear();
    QTest::keyClick(&app->tree(), Qt::Key_F10);
    EXPECT_TRUE(menu->actions().isEmpty());
}

TEST_F(KeysTest, FoldersOpenBeforeASearchOpenAgainAfterIt) {
    open("lib");
    open("lib/Show");
    open("lib/Show/S2");
    app->tree().collapse(index("lib/Show/S2"));
    app->tree()._populate(key("lib/Other"));  // listed, never opened
    search_for(QStringLiteral("s"));
    // A second search keeps what was open before the first.
    search_for(QStringLiteral("s1"));
    // S1 was closed before the search, so opening it among the results must not leave it open
    // later.
    app->tree().expand(model().index_of(key("lib/Show/S1")));
    search_for(QString());

    EXPECT_FALSE(app->search_bar()._searching());
    for (const char* rel : {"lib", "lib/Show"}) EXPECT_TRUE(is_open(rel)) << rel;
    // Closed folders come back closed and, unless above an open one, unlisted;
    // what was opened among the results is not carried over.
    for (const char* rel : {"lib/Show/S1", "lib/Show/S2", "more"}) EXPECT_FALSE(is_open(rel)) << rel;
    // Unlike F5, which keeps lib/Other listed, the end of a search lists again only what the open
    // folders need.
    for (const char* rel : {"lib/Other", "lib/Show/S1", "more"})
        EXPECT_FALSE(model().loaded(key(rel))) << rel;
    EXPECT_EQ(status(), QStringLiteral("  Ready"));

    // The next search starts from the tree as it is now.
    app->tree().collapse(index("lib/Show"));
    // lib/Show was open before the earlier searches and is closed now; a list of open folders kept
    // from then would wrongly open it again.
    search_for(QStringLiteral("s"));
    search_for(QString());
    EXPECT_TRUE(is_open("lib"));
    EXPECT_FALSE(is_open("lib/Show"));
}

}  // namespace
