// The library tree through the real window: lazy listing, order, roots,
// adding and removing, and names that are not UTF-8.
#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTreeView>
#include <filesystem>

#include "harness.h"

namespace {

class TreeTest : public AppTest {
protected:
    // Stores rel as a library folder and shows it, as "Add Folder…" would.
    void add_root(const std::string& rel) { app->session().add_root(path(rel)); }
    void expand(const std::string& rel) { app->tree().expand(app->tree().tree_model().index_of(key(rel))); }
    void collapse(const std::string& rel) {
        app->tree().collapse(app->tree().tree_model().index_of(key(rel)));
    }
    QString name(const std::string& id) const { return app->tree().tree_model().text(id); }
};

TEST_F(TreeTest, FolderListsSubfoldersThenVideosEachInPlainLowerCasedOrder) {
    for (const char* d : {"lib/Season 10", "lib/season 2", "lib/Season 1", "lib/z"}) mkdir(d);
    for (const char* f : {"lib/b.mkv", "lib/A.MP4", "lib/notes.txt", "lib/.mkv", "lib/e.mkv.part"}) touch(f);
    mkdir("lib/fake.mkv");  // a folder named like a video is a folder
    make_app();
    add_root("lib");

    ASSERT_EQ(row_ids(key("lib")), std::vector<std::string>{key("lib") + DUMMY_SUFFIX});
    EXPECT_EQ(row_texts(key("lib")), std::vector<QString>{""});

    expand("lib");
    EXPECT_EQ(row_texts(key("lib")), (std::vector<QString>{"  fake.mkv", "  Season 1", "  Season 10",
                                                           "  season 2", "  z", " A.MP4", " b.mkv"}));
    EXPECT_EQ(model().node_type(key("lib/z")), LibraryModel::Kind::folder);
    EXPECT_EQ(model().node_type(key("lib/b.mkv")), LibraryModel::Kind::file);
    EXPECT_EQ(model().node_path(key("lib/b.mkv")), path("lib/b.mkv"));
    // Each new folder is expandable through its placeholder; files have no children.
    EXPECT_EQ(row_ids(key("lib/z")), std::vector<std::string>{key("lib/z") + DUMMY_SUFFIX});
    EXPECT_TRUE(row_ids(key("lib/b.mkv")).empty());
    EXPECT_EQ(icon_of(key("lib/b.mkv")), LibraryModel::Icon::unwatched);
    EXPECT_EQ(icon_of(key("lib/z")), LibraryModel::Icon::none);
    EXPECT_FALSE(model().node_path(key("lib/z") + DUMMY_SUFFIX));

    // Expanding again reads nothing: a file that appears later comes in
    // through the folder's events (none are handled here) or a rebuild.
    touch("lib/c.mkv");
    collapse("lib");
    expand("lib");
    EXPECT_EQ(row_texts(key("lib")).size(), 7u);
    app->_rebuild_tree();
    EXPECT_EQ(status(), "  Ready");
    expand("lib");
    EXPECT_EQ(row_texts(key("lib")).back(), " c.mkv");
}

TEST_F(TreeTest, WatchedFileShowsTheCheckAsSoonAsItsFolderIsListed) {
    touch("lib/s/e1.mkv");
    touch("lib/s/e2.mkv");
    make_app();
    app->session().store_for_testing().mark_watched(path("lib/s/e2.mkv"));
    add_root("lib");
    expand("lib");
    expand("lib/s");
    EXPECT_EQ(icon_of(key("lib/s/e1.mkv")), LibraryModel::Icon::unwatched);
    EXPECT_EQ(icon_of(key("lib/s/e2.mkv")), LibraryModel::Icon::watched);
}

TEST_F(TreeTest, FolderThatCannotBeReadShowsTheMessageOnceAndNoChildren) {
    mkdir("lib/gone");
    mkdir("lib/locked");
    make_app();
    add_root("lib");
    expand("lib");

    // Vanished between listing its parent and being expanded: works as root too.
    std::filesystem::remove(path("lib/gone"));
    expand("lib/gone");
    EXPECT_TRUE(status().startsWith("  Cannot read folder: ")) << status().toStdString();
    EXPECT_GT(status().size(), QStringLiteral("  Cannot read folder: ").size());
    EXPECT_TRUE(row_ids(key("lib/gone")).empty());
    EXPECT_TRUE(model().loaded(key("lib/gone")));

    app->_set_status(QStringLiteral("other"));
    collapse("lib/gone");
    app->tree()._populate(key("lib/gone"));
    expand("lib/gone");
    EXPECT_EQ(status(), "  other");

    if (make_unreadable("lib/locked")) {
        expand("lib/locked");
        EXPECT_TRUE(status().startsWith("  Cannot read folder: "));
        EXPECT_TRUE(row_ids(key("lib/locked")).empty());
    }
}

TEST_F(TreeTest, ExpandingAFileChangesNothing) {
    touch("lib/a.mkv");
    make_app();
    add_root("lib");
    expand("lib");
    app->_set_status(QStringLiteral("before"));
    app->tree()._on_open(key("lib/a.mkv"));
    EXPECT_EQ(status(), "  before");
    EXPECT_TRUE(row_ids(key("lib/a.mkv")).empty());
    EXPECT_FALSE(model().loaded(key("lib/a.mkv")));
}

TEST_F(TreeTest, NestedRootsEachAppearOnceWhereInsertedFirst) {
    mkdir("TV/Anime/S1");
    mkdir("TV/Drama");
    mkdir("TV/Kids");
    write_state("{\"roots\": [\"" + path("TV") + "\", \"" + path("TV/Anime") + "\"]}");
    make_app();
    EXPECT_EQ(row_ids(), (std::vector<std::string>{key("TV"), key("TV/Anime")}));
    expand("TV");
    EXPECT_EQ(row_texts(key("TV")), (std::vector<QString>{"  Drama", "  Kids"}));

    // Adding a folder that is already a row stores it but makes no new row;
    // after the next start it is a root of its own, missing beneath TV.
    dialogs->directories.push_back(path("TV/Kids"));
    app->_add_folder();
    EXPECT_EQ(status(), QString::fromStdString("  Added " + path("TV/Kids")));
    EXPECT_EQ(row_ids().size(), 2u);
    EXPECT_EQ(app->session().store().roots().size(), 3u);

    make_app();
    // Kids is read before TV is expanded this time, so the order decides.
    EXPECT_EQ(row_ids(), (std::vector<std::string>{key("TV"), key("TV/Anime"), key("TV/Kids")}));
    expand("TV");
    EXPECT_EQ(row_texts(key("TV")), std::vector<QString>{"  Drama"});
}

TEST_F(TreeTest, AddFolderAsksAndReports) {
    mkdir("a");
    make_app();
    app->_add_folder();  // cancelled: nothing
    ASSERT_EQ(dialogs->chooser_titles, std::vector<QString>{"Add a folder to your library"});
    EXPECT_TRUE(row_ids().empty());
    EXPECT_EQ(status(), "  Ready");

    dialogs->directories.push_back(path("a"));
    app->_add_folder();
    EXPECT_EQ(status(), QString::fromStdString("  Added " + path("a")));
    EXPECT_EQ(row_texts(), std::vector<QString>{"  a"});
    EXPECT_NE(state_json().find(path("a")), std::string::npos);

    dialogs->directories.push_back(path("a") + "/");  // same key
    app->_add_folder();
    EXPECT_EQ(status(), "  Folder is already in your library");
    EXPECT_EQ(row_ids().size(), 1u);
}

TEST_F(TreeTest, RemoveTakesTheTopLevelFolderAboveTheSelection) {
    touch("lib/Show/S1/e1.mkv");
    mkdir("other");
    make_app();
    add_root("lib");
    add_root("other");

    app->_remove_selected_root();
    EXPECT_EQ(status(), "  Select a top-level folder to remove");
    EXPECT_EQ(row_ids().size(), 2u);

    expand("lib");
    expand("lib/Show");
    expand("lib/Show/S1");
    app->tree().selectionModel()->select(app->tree().tree_model().index_of(key("lib/Show/S1/e1.mkv")),
                                         QItemSelectionModel::ClearAndSelect);
    app->_remove_selected_root();
    EXPECT_EQ(status(), "  Removed folder from library");
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("other")});
    EXPECT_EQ(app->session().store().roots(), std::vector<std::string>{path("other")});
    EXPECT_EQ(state_json().find(path("lib")), std::string::npos);
    // Nothing of the removed subtree stays in the bookkeeping.
    for (const char* rel : {"lib", "lib/Show", "lib/Show/S1", "lib/Show/S1/e1.mkv"}) {
        EXPECT_FALSE(model().node_path(key(rel))) << rel;
        EXPECT_FALSE(model().node_type(key(rel))) << rel;
        EXPECT_FALSE(model().loaded(key(rel))) << rel;
    }
}

TEST_F(TreeTest, RootAtTheFileSystemRootIsLabelledWithItsPath) {
    make_app();
    model().insert_root("/");
    EXPECT_EQ(row_texts(), std::vector<QString>{"  /"});
    model().insert_root(path("x") + "/");
    EXPECT_EQ(row_texts().back(), "  x");
}

TEST_F(TreeTest, NameThatIsNotUtf8IsListedAndItsWatchedMarkSurvivesARestart) {
    const std::string raw = std::string("Ep \xff\xfe 1.mkv");
    touch("lib/" + raw);
    make_app();
    add_root("lib");
    expand("lib");
    const std::string id = key("lib/" + raw);
    ASSERT_TRUE(app->tree().tree_model().exists(id));
    EXPECT_EQ(model().node_path(id), path("lib/" + raw));
    EXPECT_EQ(from_qstring(name(id)), " " + raw);  // the bytes come back out of the row text

    app->_play_path(*model().node_path(id));  // the row's own bytes
    ASSERT_EQ(player_calls().size(), 1u);
    EXPECT_EQ(player_calls()[0], std::vector<std::string>{path("lib/" + raw)});

    make_app();
    expand("lib");
    EXPECT_EQ(icon_of(id), LibraryModel::Icon::watched);
}

// The model keeps Qt's contract through batches, placeholders and removals,
// and what it knows of a row leaves with the row.
TEST(LibraryModelContract, HoldsThroughInsertsAndRemovals) {
    using Icon = LibraryModel::Icon;
    using Kind = LibraryModel::Kind;
    using Ids = std::vector<std::string>;
    LibrarySession session;
    LibraryModel m(session);
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);

    LibraryModel::Batch top;
    top.add_folder("/a", "a", Icon::none, "/a");
    top.add_folder("/b", "b", Icon::none, "/b/");      // the path is kept as given
    top.add_folder("/a", "again", Icon::none, "/a2");  // an id earlier in the batch: left out
    m.append_rows({}, std::move(top));
    EXPECT_EQ(m.children({}), (Ids{"/a", "/b"}));
    EXPECT_EQ(m.text("/a"), "  a");
    EXPECT_EQ(m.children("/a"), Ids{"/a" + DUMMY_SUFFIX});
    EXPECT_EQ(m.node_type("/a" + DUMMY_SUFFIX), Kind::placeholder);
    EXPECT_FALSE(m.node_path("/a" + DUMMY_SUFFIX));
    EXPECT_EQ(m.parent_id("/a" + DUMMY_SUFFIX), "/a");

    LibraryModel::Batch kids;
    kids.add_folder("/a/s", "s", Icon::watching);
    kids.add_file("/a/1", "1", Icon::watched);
    kids.add_file("/a/2", "2", Icon::unwatched);
    kids.add_file("/b", "b", Icon::unwatched);  // an id elsewhere in the tree: left out
    kids.add_file("/a/3", "3", Icon::unwatched);
    m.append_rows("/a", std::move(kids));  // the placeholder goes first
    m.set_loaded("/a");
    EXPECT_EQ(m.children("/a"), (Ids{"/a/s", "/a/1", "/a/2", "/a/3"}));
    EXPECT_EQ(m.node_type("/a/s"), Kind::folder);
    EXPECT_EQ(m.node_type("/a/1"), Kind::file);
    EXPECT_EQ(m.node_path("/a/2"), "/a/2");
    EXPECT_EQ(m.text("/a/1"), " 1");
    EXPECT_TRUE(m.loaded("/a"));
    EXPECT_FALSE(m.loaded("/a/s"));

    LibraryModel::Batch below_b;
    below_b.add_file("/b/x", "x", Icon::unwatched);
    m.append_rows("/b", std::move(below_b));
    EXPECT_EQ(m.node_path("/b/x"), "/b/x");  // the parent's path joined with the name

    // Rows after a removed one move up, and their indexes follow.
    m.remove("/a/2");
    EXPECT_EQ(m.index_of("/a/3").row(), 2);
    EXPECT_EQ(m.id_of(m.index(2, 0, m.index_of("/a"))), "/a/3");
    EXPECT_EQ(m.parent_id("/a/3"), "/a");
    m.set_icon("/a/3", Icon::watching);
    EXPECT_EQ(m.icon("/a/3"), Icon::watching);
    // A new set of images reaches the rows through a complete layout change.
    QSignalSpy before(&m, &QAbstractItemModel::layoutAboutToBeChanged);
    QSignalSpy after(&m, &QAbstractItemModel::layoutChanged);
    m.set_icons(QIcon(), QIcon(), QIcon());
    EXPECT_EQ(before.count(), 1);
    EXPECT_EQ(after.count(), 1);

    // A removed subtree takes every fact about its rows along, and its ids
    // are free again.
    LibraryModel::Batch deeper;
    deeper.add_file("/a/s/e", "e", Icon::unwatched);
    m.append_rows("/a/s", std::move(deeper));
    m.set_loaded("/a/s");
    m.remove("/a");
    for (const char* id : {"/a", "/a/s", "/a/s/e", "/a/1", "/a/3"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(m.exists(id));
        EXPECT_FALSE(m.node_type(id));
        EXPECT_FALSE(m.node_path(id));
        EXPECT_FALSE(m.loaded(id));
    }
    LibraryModel::Batch back;
    back.add_folder("/a", "a", Icon::none, "/a");
    m.append_rows({}, std::move(back));
    EXPECT_EQ(m.children({}), (Ids{"/b", "/a"}));
    EXPECT_EQ(m.folder_ids(), (Ids{"/b", "/a"}));
    EXPECT_EQ(m.index_of("/b").row(), 0);

    m.remove_children({});
    EXPECT_FALSE(m.exists("/b"));
    EXPECT_FALSE(m.exists("/b/x"));
    m.clear();
    EXPECT_EQ(m.rowCount(), 0);
}

// Ids stay found while many rows around them come and go, whatever runs of
// colliding hashes their removal reshapes.
TEST(LibraryModelContract, IdsStayFoundThroughManyRemovals) {
    LibrarySession session;
    LibraryModel m(session);
    LibraryModel::Batch rows;
    for (int i = 0; i < 3000; ++i)
        rows.add_file("/f/" + std::to_string(i), std::to_string(i), LibraryModel::Icon::none);
    m.append_rows({}, std::move(rows));
    for (int i = 0; i < 3000; i += 3) m.remove("/f/" + std::to_string(i));
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(m.exists("/f/" + std::to_string(i)), i % 3 != 0) << i;
    EXPECT_EQ(m.rowCount(), 2000);
    EXPECT_EQ(m.id_of(m.index(1999, 0)), "/f/2999");
}

}  // namespace
