// What a screen reader reads, through the interfaces Qt hands it: the status
// bar, the tree's rows, the Next buttons and the Shows & Seasons images.
#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <map>

#include "harness.h"
#include "panel_rows.h"

namespace {

// Checks the words a screen reader gets by three routes: the accessibility interfaces of widgets,
// the accessible and tooltip roles of the tree's model, and the functions that word a folder's
// progress. The tree tests make a small library on disk, add it as a root and populate folders
// from the top down; then they change watched marks and read the rows again. name_of gives a
// marker text for an object without an interface, so a missing one shows up as a wrong name in a
// comparison.
QString name_of(QObject* o) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
    return a ? a->text(QAccessible::Name) : QStringLiteral("<none>");
}

class AccessibleTest : public AppTest {};

TEST_F(AccessibleTest, TheStatusBarReadsAsItsMessage) {
    make_app();
    QLabel* label = &app->status_label();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::StatusBar);
    // The label itself keeps the padding in front of the message.
    for (const QString& m : {QStringLiteral("Ready"), QStringLiteral("Cannot read folder: x"),
                             QStringLiteral("5 folder(s) match “a”"), QStringLiteral("  spaced")}) {
        app->_set_status(m);
        EXPECT_EQ(label->text(), QStringLiteral("  ") + m);
        // Only the label's own two spaces are taken off: “  spaced” is shown with four in front
        // and still read with its own two.
        EXPECT_EQ(a->text(QAccessible::Name), m);
    }
}

TEST_F(AccessibleTest, TreeRowsGiveTheNameAloneAndTheirState) {
    for (const char* f :
         {"lib/Show/S1/e1.mkv", "lib/Show/S1/e2.mkv", "lib/Show/S2/e1.mkv", "lib/Plain/p.mkv"})
        touch(f);
    make_app();
    // Set before the root's row is made: nothing to announce yet.
    state::AppState& store = app->session().store_for_testing();
    store.add_watching(path("lib/Show/S1"));
    store.add_watching(path("lib/Show/S2"));
    store.mark_watched(path("lib/Show/S1/e1.mkv"));
    store.mark_watched(path("lib/Show/S2/e1.mkv"));
    app->session().add_root(path("lib"));
    // Each call fills one folder, so the parent comes first. S2 is left unfilled, yet its row is
    // listed under Show and its count below still covers its episode.
    for (const char* rel : {"lib", "lib/Show", "lib/Show/S1"}) app->tree()._populate(key(rel));

    // lib counts all four episodes beneath it: S1/e1 and S2/e1 are marked, S1/e2 and Plain/p are
    // not, hence 2 of 4.
    struct Case {
        const char* rel;
        const char* name;
        const char* description;
    } cases[] = {
        {"lib", "lib", "2 of 4 watched"},
        {"lib/Plain", "Plain", "0 of 1 watched"},
        {"lib/Show/S1", "S1", "being watched, 1 of 2 watched"},
        {"lib/Show/S2", "S2", "being watched, All 1 watched"},
        {"lib/Show/S1/e1.mkv", "e1.mkv", "watched"},
        {"lib/Show/S1/e2.mkv", "e2.mkv", "not watched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        const QModelIndex i = model().index_of(key(c.rel));
        EXPECT_EQ(i.data(Qt::AccessibleTextRole).toString(), QString::fromUtf8(c.name));
        EXPECT_EQ(i.data(Qt::AccessibleDescriptionRole).toString(), QString::fromUtf8(c.description));
    }

    // The view's own cells read what the model says, as a reader meets them.
    app->tree().expand(model().index_of(key("lib")));
    app->tree().expand(model().index_of(key("lib/Show")));
    app->tree().expand(model().index_of(key("lib/Show/S1")));
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(&app->tree());
    ASSERT_NE(view, nullptr);
    // The position of the cell among the view's children is not assumed; it is searched for by
    // name, and `found` keeps the test from passing when no cell matches.
    bool found = false;
    for (int n = 0; n < view->childCount(); ++n) {
        QAccessibleInterface* cell = view->child(n);
        if (!cell || cell->text(QAccessible::Name) != QStringLiteral("e2.mkv")) continue;
        found = true;
        EXPECT_EQ(cell->text(QAccessible::Description), QStringLiteral("not watched"));
    }
    EXPECT_TRUE(found);

    // A change of state reaches the description.
    app->_set_watched(path("lib/Show/S1/e2.mkv"), true);
    EXPECT_EQ(model().index_of(key("lib/Show/S1/e2.mkv")).data(Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("watched"));
    // S1 now has both episodes watched but stays “being watched”: that mark is kept apart from the
    // count.
    EXPECT_EQ(model().index_of(key("lib/Show/S1")).data(Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("being watched, All 2 watched"));
}

// A Progress holds the total, then the watched count. A total of 0 gives “No videos”, equal counts
// give “All 8 watched”, and the rest read like “3 of 8 watched”. The description puts “being
// watched” in front for the watching and the watched icon alike; with no icon it is the tooltip's
// text alone.
TEST(ProgressWords, CountAloneOrAfterTheState) {
    using Icon = LibraryModel::Icon;
    struct Case {
        library::Progress p;
        Icon icon;
        const char* tooltip;
        const char* description;
    } cases[] = {
        {{0, 0}, Icon::none, "No videos", "No videos"},
        {{8, 0}, Icon::none, "0 of 8 watched", "0 of 8 watched"},
        {{8, 3}, Icon::watching, "3 of 8 watched", "being watched, 3 of 8 watched"},
        {{8, 8}, Icon::watched, "All 8 watched", "being watched, All 8 watched"},
        {{0, 0}, Icon::watching, "No videos", "being watched, No videos"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_words(c.p), QString::fromUtf8(c.tooltip));
        EXPECT_EQ(folder_description(c.icon, c.p), QString::fromUtf8(c.description));
    }
}

// Listed subfolders and search results show their counts, a library folder
// its whole path; a row that showed them is told when they change; file
// rows have no tooltip.
TEST_F(AccessibleTest, FolderRowsShowTheirProgressAndFollowIt) {
    for (const char* f : {"lib/Show/S1/e1.mkv", "lib/Show/S1/e2.mkv", "lib/Empty/notes.txt"}) touch(f);
    make_app();
    app->session().add_root(path("lib"));
    for (const char* rel : {"lib", "lib/Show"}) app->tree()._populate(key(rel));
    // Reading a folder's progress here has an effect: the row then counts as having shown it and
    // is reported when it changes. Which rows are asked before the change thus decides what `told`
    // receives.
    const auto tip = [this](const char* rel) {
        return model().index_of(key(rel)).data(Qt::ToolTipRole).toString();
    };
    EXPECT_EQ(tip("lib"), QString::fromStdString(path("lib")));
    EXPECT_EQ(tip("lib/Empty"), QStringLiteral("No videos"));
    EXPECT_EQ(tip("lib/Show/S1"), QStringLiteral("0 of 2 watched"));

    std::vector<std::string> told;
    QObject::connect(&model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& i, const QModelIndex&, const QList<int>& roles) {
                         if (roles.contains(Qt::ToolTipRole)) told.push_back(model().id_of(i));
                     });
    app->tree()._populate(key("lib/Show/S1"));
    app->_set_watched(path("lib/Show/S1/e1.mkv"), true);
    // lib is absent too, though it was asked: its tooltip is its path, which a watched mark does
    // not change.
    EXPECT_EQ(told, (std::vector<std::string>{key("lib/Show/S1")}));  // lib/Show never showed its
    // Though no change was reported for this row, its count is right when first asked for.
    EXPECT_EQ(tip("lib/Show"), QStringLiteral("1 of 2 watched"));
    EXPECT_EQ(tip("lib/Show/S1/e1.mkv"), QString());

    app->tree()._show_search_results({path("lib/Show/S1")}, QStringLiteral("s1"));
    EXPECT_EQ(tip("lib/Show/S1"), QStringLiteral("1 of 2 watched"));
}

TEST_F(AccessibleTest, NextButtonsAndRowImagesAreNamedByWhatTheyDoAndShow) {
    for (const char* f : {"lib/A/S1/e1.mkv", "lib/A/S1/e2.mkv", "lib/B/S1/b1.mkv"}) touch(f);
    make_app();
    app->session().add_root(path("lib"));
    // Each played: watched, in Recently Watched, its season being watched.
    for (const char* f : {"lib/A/S1/e1.mkv", "lib/B/S1/b1.mkv"}) app->session().record_play(path(f));

    std::map<QString, QString> named;  // row text to the name of its button or image
    for (QWidget* row : panel_rows(app->recent_panel().ep_inner()))
        named[row_label(row)->text()] = name_of(row_button(row));
    EXPECT_EQ(named, (std::map<QString, QString>{{"b1.mkv", "Play the episode after b1.mkv"},
                                                 {"e1.mkv", "Play the episode after e1.mkv"}}));

    // Shows & Seasons has widgets only for the rows in view, so its tab is brought to the front
    // before its rows are read.
    app->recent_panel().recent_nb()->setCurrentIndex(1);
    // The map is used again, now keyed by the first word of each row's text, which is enough to
    // tell A from B.
    named.clear();
    for (QWidget* row : panel_rows(app->recent_panel().fold_inner()))
        named[row_label(row)->text().section(QLatin1Char(' '), 0, 0)] = name_of(row_icon(row));
    // B's season is all watched, A's is not.
    EXPECT_EQ(named,
              (std::map<QString, QString>{{"A", "being watched"}, {"B", "being watched, all watched"}}));
}

}  // namespace
