// The Recently Watched panel through the real window: rows, empty states,
// clicks, a row rebuilt by its own handler, wheel scrolling, the view kept
// through changes on the disk, and Clear.
#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <QWheelEvent>
#include <filesystem>
#include <functional>
#include <set>

#include "appearance.h"
#include "disk_work.h"
#include "folder_rows.h"
#include "harness.h"
#include "panel_rows.h"
#include "watch_settle.h"

namespace {

namespace fs = std::filesystem;

const QString EPISODES_EMPTY = QStringLiteral("Nothing watched yet — double-click an episode to start.");
const QString FOLDERS_EMPTY = QStringLiteral(
    "No shows or seasons marked as watching.\nRight-click a show or season folder to mark it.");

bool same_image(const QPixmap& shown, const QImage& icon) {
    return shown.toImage().convertToFormat(QImage::Format_ARGB32) ==
           icon.convertToFormat(QImage::Format_ARGB32);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + json_string(item);
    return out + "]";
}

class PanelTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const char* f :
             {"lib/Drama/Season 1/E01.mkv", "lib/Drama/Season 1/e02.MKV", "lib/Drama/Season 1/E02.srt",
              "lib/Drama/Season 2/E01.mkv", "lib/Comedy/Season 1/C01.mkv"})
            touch(f);
        mkdir("lib/Empty Season");
    }
    // What the state file holds when the window starts: the lists newest
    // first, as plays and marks leave them, or in any order a long-kept or
    // hand-edited file has.
    struct Stored {
        std::vector<std::string> recent;
        std::vector<std::string> watching;
        std::vector<std::string> watched;  // paths
    };
    // The window on the library lib and that state.
    void start(const Stored& s = {}) {
        std::string watched;
        for (const std::string& p : s.watched)
            watched += (watched.empty() ? "" : ", ") + json_string(state::norm(p)) + ": true";
        write_state("{\"watched\": {" + watched + "}, \"recent\": " + json_list(s.recent) + ", \"roots\": " +
                    json_list({path("lib")}) + ", \"watching\": " + json_list(s.watching) + "}");
        make_app();
    }
    // A list no play or clear leaves (a path twice, one dropped from the
    // middle), as a hand-edited file may hold, announced as the session
    // announces its changes.
    void announce_recent(const std::vector<std::string>& list) {
        app->session().store_for_testing().set_list_for_testing(state::AppState::List::recent, list);
        emit app->session().recent_changed();
    }
    void deliver_deferred_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    void send_wheel(QWidget* w, int delta, QPoint pixels = {}) {
        QWheelEvent ev(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), pixels, QPoint(0, delta), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &ev);
    }
};

TEST_F(PanelTest, EmptyStatesAndNothingToClear) {
    start();
    for (QWidget* inner : {app->recent_panel().ep_inner(), app->recent_panel().fold_inner()}) {
        const auto rows = panel_rows(inner);
        ASSERT_EQ(rows.size(), 1u);
        auto* label = qobject_cast<QLabel*>(rows[0]);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), inner == app->recent_panel().ep_inner() ? EPISODES_EMPTY : FOLDERS_EMPTY);
        EXPECT_EQ(label->property("role").toString(), QStringLiteral("Muted"));
        EXPECT_EQ(label->contentsMargins(), QMargins(8, 8, 8, 8));
    }
    for (int tab : {0, 1}) {
        app->recent_panel().recent_nb()->setCurrentIndex(tab);
        app->_set_status(QStringLiteral("before"));
        app->_clear_active_tab();
        EXPECT_EQ(status(), QStringLiteral("  Nothing to clear"));
    }
    EXPECT_TRUE(dialogs->questions.empty());
}

TEST_F(PanelTest, EpisodeRowsNameTheFileAndEnableNextOnlyWhenThereIsOne) {
    start({.recent = {path("lib/Drama/Season 1/e01.MKV"),    // spelled otherwise than on disk
                      path("lib/Drama/Season 1/e02.MKV"),    // the last video of its folder
                      path("lib/Gone/Season 9/X01.mkv")}});  // its folder was deleted
    const auto rows = panel_rows(app->recent_panel().ep_inner());
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::pair<QString, bool>> expected = {{QStringLiteral("e01.MKV"), true},
                                                            {QStringLiteral("e02.MKV"), false},
                                                            {QStringLiteral("X01.mkv"), false}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(row_label(rows[i])->text(), expected[i].first);
        EXPECT_EQ(row_label(rows[i])->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(row_button(rows[i])->text(), QStringLiteral("Next"));
        EXPECT_EQ(row_button(rows[i])->isEnabled(), expected[i].second);
    }
}

// Past the budget a Next button shows once its answer is known, never a
// wrong one meanwhile; Next plays when its folder answers.
TEST_F(PanelTest, NextButtonsPastTheBudgetShowWhenTheirAnswerIsKnown) {
    disk::set_budget_for_testing(std::chrono::milliseconds(0));
    start({.recent = {path("lib/Drama/Season 1/E01.mkv"), path("lib/Drama/Season 1/e02.MKV"),
                      path("lib/Gone/Season 9/X01.mkv")}});
    const auto rows = panel_rows(app->recent_panel().ep_inner());
    ASSERT_EQ(rows.size(), 3u);
    for (QWidget* row : rows) {
        QPushButton* next = row_button(row);
        EXPECT_TRUE(next->isHidden() || next->isEnabled() == (row == rows[0]));
    }
    const auto known = [&] {
        return std::none_of(rows.begin(), rows.end(), [](QWidget* r) { return row_button(r)->isHidden(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(known(), 5000);
    const std::vector<bool> enabled = {true, false, false};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(row_button(rows[i])->isEnabled(), enabled[i]) << i;

    app->_play_next(path("lib/Drama/Season 1/E01.mkv"));
    // The lookup answers late too: the player starts once it is in.
    QTRY_VERIFY_WITH_TIMEOUT(!player_calls(0).empty(), 5000);
    const auto calls = player_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), path("lib/Drama/Season 1/e02.MKV"));
}

TEST_F(PanelTest, NamesThatLookLikeMarkupShowAsTheyAre) {
    start({.recent = {path("lib/<i>Bold &amp; co.mkv")}});
    const auto rows = panel_rows(app->recent_panel().ep_inner());
    ASSERT_EQ(rows.size(), 1u);
    QLabel* label = row_label(rows[0]);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), QStringLiteral("<i>Bold &amp; co.mkv"));
}

TEST_F(PanelTest, ShowsAndSeasonsListsExistingWatchingFoldersWithTheirIcons) {
    start({.watching = {path("lib/Drama/Season 2"),  // complete
                        path("lib/Gone"),            // no longer exists: left out, kept stored
                        path("lib/Drama"),           // a show, not complete
                        path("lib/Empty Season")},   // no video at all: never complete
           .watched = {path("lib/Drama/Season 2/E01.mkv")}});
    const auto rows = panel_rows(app->recent_panel().fold_inner());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(row_label(rows[0])->text(), QStringLiteral("Drama  ›  Season 2"));
    EXPECT_EQ(row_label(rows[1])->text(), QStringLiteral("Drama"));
    EXPECT_TRUE(same_image(row_icon(rows[0])->pixmap(), app->look().icon_watched()));
    EXPECT_TRUE(same_image(row_icon(rows[1])->pixmap(), app->look().icon_watching()));
    EXPECT_TRUE(same_image(row_icon(rows[2])->pixmap(), app->look().icon_watching()));
    EXPECT_EQ(app->session().store().watching().size(), 4u);

    // A click on the icon or on the name reveals the folder in the tree.
    QTest::mouseClick(row_icon(rows[1]), Qt::LeftButton);
    EXPECT_EQ(app->tree().tree_model().id_of(app->tree().currentIndex()), key("lib/Drama"));
    EXPECT_EQ(status(), QStringLiteral("  Revealed Drama"));
    QTest::mouseClick(row_label(rows[0]), Qt::LeftButton);
    EXPECT_EQ(app->tree().tree_model().id_of(app->tree().currentIndex()), key("lib/Drama/Season 2"));
    EXPECT_TRUE(app->tree().isExpanded(app->tree().tree_model().index_of(key("lib/Drama/Season 2"))));
}

TEST_F(PanelTest, ClickRevealsAndDoubleClickPlaysTheTitle) {
    const std::string e01 = path("lib/Drama/Season 1/E01.mkv");
    start({.recent = {path("lib/Comedy/Season 1/C01.mkv"), e01}});
    QLabel* title = row_label(panel_rows(app->recent_panel().ep_inner())[1]);

    QTest::mouseClick(title, Qt::LeftButton);
    EXPECT_EQ(app->tree().tree_model().id_of(app->tree().currentIndex()), state::norm(e01));
    EXPECT_TRUE(player_calls(0).empty());

    // The double-click comes after the press that revealed; it replays, and
    // the very row it came from moves to the top while its handler runs.
    QPointer<QLabel> old = title;
    QTest::mouseDClick(title, Qt::LeftButton);
    ASSERT_EQ(player_calls(1).size(), 1u);
    EXPECT_EQ(player_calls(1)[0], std::vector<std::string>{e01});
    const auto rows = panel_rows(app->recent_panel().ep_inner());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(row_label(rows[0])->text(), QStringLiteral("E01.mkv"));
    EXPECT_EQ(row_label(rows[1])->text(), QStringLiteral("C01.mkv"));
    deliver_deferred_deletes();
    EXPECT_EQ(row_label(rows[0]), old.data());
}

TEST_F(PanelTest, NextButtonSurvivesTheRebuildItCauses) {
    const std::string e01 = path("lib/Drama/Season 1/E01.mkv");
    // Alone, its row stays (below the new one); last of a full list, the
    // play pushes it out of the list while its handler runs.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "last of a full list" : "alone");
        std::vector<std::string> recent;
        for (std::size_t i = 0; full && i + 1 < state::MAX_RECENT; ++i)
            recent.push_back(path("lib/Gone/x" + std::to_string(i) + ".mkv"));
        recent.push_back(e01);
        start({.recent = recent});
        const auto ep_before = panel_rows(app->recent_panel().ep_inner());
        const auto fold_before = panel_rows(app->recent_panel().fold_inner());
        QWidget* clicked_row = ep_before.back();
        QPointer<QPushButton> next = row_button(clicked_row);
        ASSERT_TRUE(next->isEnabled());

        QTest::mouseClick(next, Qt::LeftButton);  // plays e02.MKV, which refreshes both tabs
        const std::size_t plays = full ? 2 : 1;
        ASSERT_EQ(player_calls(plays).size(), plays);
        EXPECT_EQ(player_calls(plays).back(), std::vector<std::string>{path("lib/Drama/Season 1/e02.MKV")});
        EXPECT_TRUE(rebuilt_since(app->recent_panel().fold_inner(), fold_before));
        const auto rows = panel_rows(app->recent_panel().ep_inner());
        ASSERT_EQ(rows.size(), full ? state::MAX_RECENT : 2u);
        EXPECT_EQ(row_label(rows[0])->text(), QStringLiteral("e02.MKV"));
        EXPECT_FALSE(row_button(rows[0])->isEnabled());
        EXPECT_EQ(row_label(panel_rows(app->recent_panel().fold_inner())[0])->text(),
                  QStringLiteral("Drama  ›  Season 1"));
        EXPECT_EQ(std::find(rows.begin(), rows.end(), clicked_row) != rows.end(), !full);

        // A dropped button is still alive until the event loop gets back, then gone.
        ASSERT_FALSE(next.isNull());
        EXPECT_EQ(next->parentWidget()->isHidden(), full);
        deliver_deferred_deletes();
        EXPECT_EQ(next.isNull(), full);
    }
}

// What a person can tell of the Episodes rows: texts, names, Next, the picture.
struct EpisodeRowsSeen {
    std::vector<QString> texts;
    QImage picture;
    bool operator==(const EpisodeRowsSeen&) const = default;
};

EpisodeRowsSeen seen_rows(QWidget* inner) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    inner->layout()->activate();
    EpisodeRowsSeen seen;
    for (QWidget* row : panel_rows(inner)) {
        QPushButton* next = row_button(row);
        seen.texts.push_back(row_label(row)->text() + " | " + next->accessibleName() + " | " +
                             (next->isEnabled() ? "on" : "off"));
    }
    seen.picture = inner->grab().toImage();
    return seen;
}

TEST_F(PanelTest, KeptRowsShowWhatAFreshBuildShows) {
    const std::string d1 = path("lib/Drama/Season 1/E01.mkv"), d2 = path("lib/Drama/Season 1/e02.MKV"),
                      s2 = path("lib/Drama/Season 2/E01.mkv"), c1 = path("lib/Comedy/Season 1/C01.mkv");
    struct Case {
        const char* what;
        std::vector<std::string> before, after;
    } cases[] = {
        {"one moved to the top", {d1, d2, s2, c1}, {c1, d1, d2, s2}},
        {"a new one on top", {d2, s2}, {d1, d2, s2}},
        {"one dropped, order reversed", {d1, d2, s2, c1}, {c1, s2, d1}},
        {"a path twice", {d1, c1}, {c1, d1, c1}},
        {"all new", {d1}, {c1, s2}},
    };
    start();
    RecentPanel& panel = app->recent_panel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        announce_recent(c.before);
        seen_rows(panel.ep_inner());
        announce_recent(c.after);
        const EpisodeRowsSeen kept = seen_rows(panel.ep_inner());

        // Built afresh: from the empty list a clear leaves.
        ASSERT_TRUE(app->session().clear_recent());
        ASSERT_EQ(qobject_cast<QLabel*>(panel_rows(panel.ep_inner())[0])->text(), EPISODES_EMPTY);
        announce_recent(c.after);
        const EpisodeRowsSeen fresh = seen_rows(panel.ep_inner());
        EXPECT_EQ(kept.texts, fresh.texts);
        EXPECT_TRUE(kept.picture == fresh.picture);
    }
}

TEST_F(PanelTest, NextFollowsAnEpisodeCopiedIn) {
    const std::string last = path("lib/Drama/Season 2/E01.mkv");
    start({.recent = {last}});
    QPushButton* next = row_button(panel_rows(app->recent_panel().ep_inner())[0]);
    EXPECT_FALSE(next->isEnabled());
    touch("lib/Drama/Season 2/E02.mkv");
    settle(*app);
    EXPECT_EQ(row_button(panel_rows(app->recent_panel().ep_inner())[0]), next);
    EXPECT_TRUE(next->isEnabled());
}

TEST_F(PanelTest, WheelScrollsByTenthsOfTheVisibleHeightAndGathersSmallSteps) {
    start({.recent = std::vector<std::string>(50, path("lib/Drama/Season 1/E01.mkv"))});
    app->show();
    QScrollBar* bar = app->recent_panel().ep_canvas()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 5000));  // rows laid out
    const int unit = app->recent_panel().ep_canvas()->viewport()->height() / 10;
    const auto rows = panel_rows(app->recent_panel().ep_inner());

    // Angle deltas add up; each whole 120 is one unit, the rest waits for
    // the next event, and turning back drops it.
    struct Case {
        std::vector<int> deltas;
        std::vector<int> units;  // toward the bottom, after each delta
    };
    const Case cases[] = {
        {{120}, {-1}},          {{-360}, {3}},        {{-240}, {2}},
        {{60, 60}, {0, -1}},    {{-60, -60}, {0, 1}}, {{-30, -30, -30, -30}, {0, 0, 0, 1}},
        {{-1199, -1}, {9, 10}}, {{60, -120}, {0, 1}},
    };
    for (const Case& c : cases) {
        for (QWidget* target : std::vector<QWidget*>{row_label(rows[3]), row_button(rows[3]), rows[3],
                                                     app->recent_panel().ep_canvas()->viewport(),
                                                     app->recent_panel().ep_inner()}) {
            bar->setValue(bar->maximum() / 2);
            const int start = bar->value();
            for (std::size_t i = 0; i < c.deltas.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "delta " << i << " of " << c.deltas.front() << "...");
                send_wheel(target, c.deltas[i]);
                EXPECT_EQ(bar->value(), std::clamp(start + c.units[i] * unit, 0, bar->maximum()))
                    << target->metaObject()->className();
            }
        }
    }
    // A touchpad's pixel deltas move by pixels.
    bar->setValue(bar->maximum() / 2);
    const int start = bar->value();
    send_wheel(rows[3], 0, QPoint(0, -7));
    EXPECT_EQ(bar->value(), start + 7);
    send_wheel(rows[3], 0, QPoint(0, 3));
    EXPECT_EQ(bar->value(), start + 4);

    // Clamped at both ends.
    bar->setValue(0);
    send_wheel(rows[0], 120);
    EXPECT_EQ(bar->value(), 0);
    bar->setValue(bar->maximum());
    send_wheel(rows[0], -360);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(PanelTest, LongTitlesAreCutAndNeverScrollSideways) {
    const std::string long_name(300, 'W');
    touch("lib/Drama/Season 1/" + long_name + ".mkv");
    start({.recent = {path("lib/Drama/Season 1/" + long_name + ".mkv"), path("lib/Drama/Season 1/E01.mkv")}});
    app->show();
    const auto rows = panel_rows(app->recent_panel().ep_inner());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows[1]->geometry().top() > 0; }, 5000));  // laid out
    EXPECT_EQ(app->recent_panel().ep_inner()->width(), app->recent_panel().ep_canvas()->viewport()->width());
    QLabel* title = row_label(rows[0]);
    EXPECT_LT(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
    EXPECT_EQ(row_button(rows[0])->width(), row_button(rows[1])->width());
    EXPECT_LE(row_button(rows[0])->geometry().right(), rows[0]->width());
    EXPECT_EQ(app->recent_panel().ep_canvas()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(PanelTest, TabChangeSwitchesOnlyTheHint) {
    start();
    const auto ep = panel_rows(app->recent_panel().ep_inner());
    const auto fold = panel_rows(app->recent_panel().fold_inner());
    EXPECT_EQ(app->recent_panel().hint()->text(), RecentPanel::EPISODE_HINT);
    app->recent_panel().recent_nb()->setCurrentIndex(1);
    EXPECT_EQ(app->recent_panel().hint()->text(), RecentPanel::FOLDER_HINT);
    app->recent_panel().recent_nb()->setCurrentIndex(0);
    EXPECT_EQ(app->recent_panel().hint()->text(), RecentPanel::EPISODE_HINT);
    EXPECT_EQ(panel_rows(app->recent_panel().ep_inner()), ep);
    EXPECT_EQ(panel_rows(app->recent_panel().fold_inner()), fold);
}

// A tab that is not shown is rebuilt when it is shown, from the state as it
// is then; until then its old rows stay where nobody sees them.
TEST_F(PanelTest, HiddenTabIsRebuiltWhenItIsShown) {
    start();
    RecentPanel& panel = app->recent_panel();
    // The rows as they are, without bringing the tab up to date.
    const auto rows_now = [](QScrollArea* canvas) { return panel_rows(canvas->widget()); };
    EXPECT_TRUE(rows_now(panel.fold_canvas()).empty());  // nothing built at start-up

    app->session().set_watching(path("lib/Drama"), true);
    EXPECT_TRUE(rows_now(panel.fold_canvas()).empty());
    app->session().set_watching(path("lib/Comedy"), true);
    EXPECT_TRUE(rows_now(panel.fold_canvas()).empty());
    panel.recent_nb()->setCurrentIndex(1);
    ASSERT_EQ(rows_now(panel.fold_canvas()).size(), 2u);
    EXPECT_EQ(row_label(rows_now(panel.fold_canvas())[0])->text(), QStringLiteral("Comedy"));
    EXPECT_EQ(row_label(rows_now(panel.fold_canvas())[1])->text(), QStringLiteral("Drama"));

    // The Episodes tab, hidden in its turn, the same way.
    const auto episodes = rows_now(panel.ep_canvas());
    app->session().record_play(path("lib/Drama/Season 1/E01.mkv"));
    EXPECT_EQ(rows_now(panel.ep_canvas()), episodes);
    panel.recent_nb()->setCurrentIndex(0);
    ASSERT_EQ(rows_now(panel.ep_canvas()).size(), 1u);
    EXPECT_EQ(row_label(rows_now(panel.ep_canvas())[0])->text(), QStringLiteral("E01.mkv"));
}

TEST_F(PanelTest, ClearAsksAndEmptiesOnlyTheSelectedList) {
    const std::string season = path("lib/Drama/Season 2");
    start({.recent = {path("lib/Drama/Season 2/E01.mkv")},
           .watching = {path("lib/Gone"), season},
           .watched = {path("lib/Drama/Season 2/E01.mkv")}});
    app->_reveal(season);
    ASSERT_EQ(icon_of(state::norm(season)), LibraryModel::Icon::watched);

    struct Case {
        int tab;
        bool yes;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{0, true}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << "tab " << c.tab << (c.yes ? " yes" : " no"));
        app->recent_panel().recent_nb()->setCurrentIndex(c.tab);
        dialogs->answers.push_back(c.yes);
        dialogs->questions.clear();
        app->_set_status(QStringLiteral("before"));
        const auto ep = panel_rows(app->recent_panel().ep_inner());
        const auto fold = panel_rows(app->recent_panel().fold_inner());
        const std::size_t recent = app->session().store().recent().size();
        const std::size_t watching = app->session().store().watching().size();

        app->_clear_active_tab();

        ASSERT_EQ(dialogs->questions.size(), 1u);
        if (c.tab == 0) {
            EXPECT_EQ(dialogs->questions[0].title, QStringLiteral("Clear recently watched"));
            EXPECT_EQ(dialogs->questions[0].text,
                      QStringLiteral("Clear the entire Recently Watched list?\n\nThis can't be undone."));
        } else {
            EXPECT_EQ(dialogs->questions[0].title, QStringLiteral("Clear shows & seasons"));
            EXPECT_EQ(
                dialogs->questions[0].text,
                QStringLiteral("Clear all shows and seasons marked as watching?\n\nThis can't be undone."));
        }
        if (!c.yes) {
            EXPECT_EQ(status(), QStringLiteral("  before"));
            EXPECT_EQ(app->session().store().recent().size(), recent);
            EXPECT_EQ(app->session().store().watching().size(), watching);
            EXPECT_FALSE(rebuilt_since(app->recent_panel().ep_inner(), ep));
            EXPECT_FALSE(rebuilt_since(app->recent_panel().fold_inner(), fold));
            continue;
        }
        EXPECT_EQ(rebuilt_since(app->recent_panel().ep_inner(), ep), c.tab == 0);
        EXPECT_EQ(rebuilt_since(app->recent_panel().fold_inner(), fold), c.tab == 1);
        if (c.tab == 0) {
            EXPECT_EQ(status(), QStringLiteral("  Cleared recently watched"));
            EXPECT_TRUE(app->session().store().recent().empty());
            EXPECT_EQ(app->session().store().watching().size(), watching);
            EXPECT_NE(state_json().find("\"recent\": []"), std::string::npos);
            EXPECT_EQ(qobject_cast<QLabel*>(panel_rows(app->recent_panel().ep_inner())[0])->text(),
                      EPISODES_EMPTY);
        } else {
            EXPECT_EQ(status(), QStringLiteral("  Cleared shows & seasons"));
            EXPECT_TRUE(app->session().store().watching().empty());
            EXPECT_NE(state_json().find("\"watching\": []"), std::string::npos);
            // Every folder row loses its icon, the complete one too; flags stay.
            EXPECT_EQ(icon_of(state::norm(season)), LibraryModel::Icon::none);
            EXPECT_TRUE(app->session().store().is_watched(path("lib/Drama/Season 2/E01.mkv")));
            EXPECT_EQ(qobject_cast<QLabel*>(panel_rows(app->recent_panel().fold_inner())[0])->text(),
                      FOLDERS_EMPTY);
        }
    }
}

TEST_F(PanelTest, ClearAsksEvenWhenNoStoredWatchingFolderExists) {
    start({.watching = {path("lib/Gone")}});
    EXPECT_EQ(qobject_cast<QLabel*>(panel_rows(app->recent_panel().fold_inner())[0])->text(), FOLDERS_EMPTY);
    app->recent_panel().recent_nb()->setCurrentIndex(1);
    dialogs->answers.push_back(true);
    app->_clear_active_tab();
    EXPECT_EQ(dialogs->questions.size(), 1u);
    EXPECT_TRUE(app->session().store().watching().empty());
}

// Each row tells its progress: as the tooltip of the row, and to screen
// readers as its name's description, after the state.
TEST_F(PanelTest, RowsTellTheirProgressInTheTooltipAndTheDescription) {
    for (const char* f : {"lib/Drama/Season 1/E03.mkv", "lib/Drama/Season 1/Extras/B01.mkv"}) touch(f);
    struct Case {
        const char* folder;
        QString status;    // the image's name
        QString progress;  // the tooltip
    };
    const Case cases[] = {
        {"lib/Drama/Season 1", "being watched", "1 of 4 watched"},  // the subfolder's video counts
        {"lib/Drama/Season 2", "being watched, all watched", "All 1 watched"},
        {"lib/Drama", "being watched", "2 of 5 watched"},
        {"lib/Empty Season", "being watched", "No videos"},
    };
    std::vector<std::string> folders;
    for (const Case& c : cases) folders.push_back(path(c.folder));
    start({.watching = folders,
           .watched = {path("lib/Drama/Season 1/E01.mkv"), path("lib/Drama/Season 2/E01.mkv")}});
    app->recent_panel().recent_nb()->setCurrentIndex(1);
    QWidget* inner = app->recent_panel().fold_inner();
    const auto rows = panel_rows(inner);
    ASSERT_EQ(rows.size(), std::size(cases));
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(inner);
    ASSERT_EQ(tab->childCount(), static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.folder);
        EXPECT_TRUE(rows[i]->toolTip().isEmpty());  // not read before it is asked for
        QHelpEvent ask(QEvent::ToolTip, QPoint(2, 2), row_label(rows[i])->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(row_label(rows[i]), &ask);  // the name has none: its row answers
        EXPECT_EQ(rows[i]->toolTip(), c.progress);

        // One item for the whole row: its name is the label's, its
        // description says what the image shows and how far it is.
        QAccessibleInterface* row = tab->child(static_cast<int>(i));
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        EXPECT_EQ(row->childCount(), 0);
        EXPECT_EQ(row->text(QAccessible::Name), row_label(rows[i])->text());
        EXPECT_EQ(row->text(QAccessible::Description), "being watched, " + c.progress);
        EXPECT_EQ(row_icon(rows[i])->accessibleName(), c.status);
        EXPECT_EQ(row->parent(), tab);
        EXPECT_EQ(tab->indexOfChild(row), static_cast<int>(i));
    }
}

// Both tabs longer than they can show, the window shown. Each season holds
// two episodes, the first watched; the second is in Recently Watched, the
// last of its season (no Next). Two watching folders are gone.
class LongListsTest : public PanelTest {
protected:
    static constexpr int SEASONS = 50;
    static constexpr const char* GONE[] = {"lib/Long/Back", "lib/Long/Again"};
    std::vector<std::string> watching;  // as stored

    void SetUp() override {
        PanelTest::SetUp();
        std::vector<std::string> recent, watched;
        for (int i = 0; i < SEASONS; ++i) {
            watched.push_back(touch(episode(i, 1)));
            recent.push_back(touch(episode(i, 2)));
            watching.push_back(path(season(i)));
        }
        watching.insert(watching.begin() + 5, path(GONE[0]));
        watching.insert(watching.begin() + 1, path(GONE[1]));
        start({.recent = recent, .watching = watching, .watched = watched});
        // The folder that holds the seasons, as the tree watches a folder it lists.
        app->session().watch_folder(path("lib/Long"));
        app->show();
        for (int tab : {1, 0}) {
            panel().recent_nb()->setCurrentIndex(tab);
            QScrollBar* bar = canvas(tab)->verticalScrollBar();
            // Laid out, the gone folders left out.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return bar->maximum() > 0 && canvas(tab)->widget()->height() == inner_height(tab); },
                5000));
        }
    }
    static std::string season(int i) { return "lib/Long/S" + std::to_string(10 + i); }
    static std::string episode(int i, int n) {
        return season(i) + "/S" + std::to_string(10 + i) + " E0" + std::to_string(n) + ".mkv";
    }
    RecentPanel& panel() { return app->recent_panel(); }
    QScrollArea* canvas(int tab) { return tab == 0 ? panel().ep_canvas() : panel().fold_canvas(); }
    QWidget* inner(int tab) { return tab == 0 ? panel().ep_inner() : panel().fold_inner(); }
    FolderRows& folder_rows() { return *static_cast<FolderRows*>(panel().fold_inner()); }
    int inner_height(int tab) {
        return tab == 0 ? canvas(0)->widget()->sizeHint().height()
                        : folder_rows().row_height() * static_cast<int>(existing().size());
    }

    // Shows the tab with its view starting a few pixels into a row.
    void scroll_to(int tab, int row) {
        panel().recent_nb()->setCurrentIndex(tab);
        QCoreApplication::sendPostedEvents();  // the page shown takes the notebook's size
        const int top = tab == 0 ? panel_rows(inner(0))[static_cast<std::size_t>(row)]->geometry().top()
                                 : folder_rows().row_rect(row).top();
        canvas(tab)->verticalScrollBar()->setValue(top + 3);
        ASSERT_EQ(canvas(tab)->verticalScrollBar()->value(), top + 3);
    }
    // The row at the top of the tab's view: its name, and how far into it the view starts.
    std::pair<QString, int> first_shown(int tab) {
        inner(tab)->layout()->activate();
        const int top = canvas(tab)->verticalScrollBar()->value();
        for (QWidget* row : panel_rows(inner(tab)))
            if (row->geometry().bottom() >= top) return {row_label(row)->text(), top - row->geometry().top()};
        return {};
    }
    // The watching folders that exist, in the tab's order, inside the test directory.
    std::vector<std::string> existing() const {
        std::vector<std::string> out;
        for (const std::string& w : watching)
            if (fs::is_directory(w)) out.push_back(w.substr(root.size() + 1));
        return out;
    }
    static QString name_of(const std::string& folder) {
        return QString::fromStdString(fs::path(folder).filename().string());
    }
};

// A download beside a recent episode, or the next episode copied in, reads
// the Episodes rows again: no row is made again, the view does not move, and
// only the Next beside the new episode turns on.
TEST_F(LongListsTest, AChangeOnTheDiskKeepsTheEpisodesView) {
    struct Case {
        const char* what;
        std::string file;  // made in the folder of a recent episode
        int next_on;       // the row whose Next turns on; -1: none
    };
    const Case cases[] = {
        {"a download beside the first row shown", episode(20, 3) + ".part", -1},
        {"a download beside a row above the view", episode(2, 3) + ".part", -1},
        {"the next episode beside the first row shown", episode(20, 3), 20},
        {"the next episode beside a row below the view", episode(SEASONS - 1, 3), SEASONS - 1},
    };
    std::set<int> on;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scroll_to(0, 20);
        const auto rows = panel_rows(inner(0));
        const auto first = first_shown(0);
        ASSERT_EQ(first, (std::pair<QString, int>{QStringLiteral("S30 E02.mkv"), 3}));

        touch(c.file);
        settle(*app);
        EXPECT_EQ(first_shown(0), first);
        ASSERT_EQ(panel_rows(inner(0)), rows);
        if (c.next_on >= 0) on.insert(c.next_on);
        for (int i = 0; i < SEASONS; ++i)
            EXPECT_EQ(row_button(rows[static_cast<std::size_t>(i)])->isEnabled(), on.count(i) != 0) << i;
    }
}

// What the Shows & Seasons rows show changes only when a row's folder comes
// or goes or a row's image or count changes; then the rows are made again,
// with the first row shown still first. Otherwise nothing moves at all.
TEST_F(LongListsTest, AChangeOnTheDiskKeepsTheShowsAndSeasonsView) {
    // The folders of the rows as they were; the view starts a few pixels
    // into row 20, or at the very bottom.
    using Rows = std::vector<std::string>;
    const auto second = [](const std::string& folder) {
        return folder + "/" + fs::path(folder).filename().string() + " E02.mkv";
    };
    struct Case {
        const char* what;
        std::function<void(const Rows&, int first)> change;
        bool shown_changes;
        int stand_in = 0;     // the row then shown first, from the one before; another starts at its top
        bool bottom = false;  // the view at the very bottom
        bool hidden = false;  // made while the other tab is shown
    };
    const auto at = [](const Rows& r, int i) { return r[static_cast<std::size_t>(i)]; };
    const Case cases[] = {
        {"a download in the season shown first",
         [&](const Rows& r, int f) { touch(at(r, f) + "/x.mkv.part"); }, false},
        {"a download in a season above the view", [&](const Rows& r, int) { touch(r[3] + "/x.mkv.part"); },
         false},
        {"the season shown first complete", [&](const Rows& r, int f) { fs::remove(path(second(at(r, f)))); },
         true},
        {"a season above the view deleted", [&](const Rows& r, int) { fs::remove_all(path(r[3])); }, true},
        {"a deleted season back above the view", [&](const Rows&, int) { mkdir(GONE[0]); }, true},
        {"a season above the view deleted while the tab is hidden",
         [&](const Rows& r, int) { fs::remove_all(path(r[4])); }, true, 0, false, true},
        // As near above as below: the one below.
        {"the season shown first deleted", [&](const Rows& r, int f) { fs::remove_all(path(at(r, f))); },
         true, 1},
        {"the season shown first deleted, and the two below",
         [&](const Rows& r, int f) {
             for (int i : {f, f + 1, f + 2}) fs::remove_all(path(at(r, i)));
         },
         true, -1},
        // The tab grows before the view moves down with its row.
        {"a deleted season back above a view at the bottom", [&](const Rows&, int) { mkdir(GONE[1]); }, true,
         0, true},
        {"a season above a view at the bottom deleted",
         [&](const Rows& r, int) { fs::remove_all(path(r[2])); }, true, 0, true},
    };
    QScrollBar* bar = canvas(1)->verticalScrollBar();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rows before = existing();
        scroll_to(1, 20);
        if (c.bottom) bar->setValue(bar->maximum());
        const auto rows = panel_rows(inner(1));
        const auto first = first_shown(1);
        const int h = folder_rows().row_height();
        const int row = bar->value() / h;
        ASSERT_TRUE(first.first.endsWith(name_of(at(before, row))));
        const int value = bar->value();

        if (c.hidden) panel().recent_nb()->setCurrentIndex(0);
        c.change(before, row);
        settle(*app);
        if (c.hidden) {
            // Not yet: the rows are still where they were.
            auto* hidden = static_cast<FolderRows*>(canvas(1)->widget());
            EXPECT_EQ(hidden->row_of(panel_rows(hidden).front()), row);
            panel().recent_nb()->setCurrentIndex(1);
        }
        const auto now = first_shown(1);
        EXPECT_TRUE(now.first.endsWith(name_of(at(before, row + c.stand_in)))) << now.first.toStdString();
        EXPECT_EQ(now.second, c.stand_in == 0 ? first.second : 0);
        if (!c.shown_changes) {
            // The same widgets on the same rows.
            EXPECT_EQ(bar->value(), value);
            const auto still = panel_rows(inner(1));
            ASSERT_FALSE(still.empty());
            EXPECT_EQ(still.front(), rows.front());
            for (std::size_t i = 0; i < std::min(still.size(), rows.size()); ++i)
                EXPECT_EQ(still[i], rows[i]) << i;
        }
        // The rows in view are those of the folders there now, with their
        // images; the tab is as tall as they are.
        const Rows after = existing();
        for (QWidget* shown : panel_rows(inner(1))) {
            const auto i = static_cast<std::size_t>(folder_rows().row_of(shown));
            ASSERT_LT(i, after.size());
            EXPECT_TRUE(row_label(shown)->text().endsWith(name_of(after[i])));
            const bool done = library::folder_complete(path(after[i]), app->session().store());
            EXPECT_TRUE(same_image(row_icon(shown)->pixmap(),
                                   done ? app->look().icon_watched() : app->look().icon_watching()))
                << after[i];
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return canvas(1)->widget()->height() == inner_height(1); }, 5000));
        EXPECT_EQ(now, first_shown(1));
    }
}

// The user's own changes rebuild the tab and start it again at the top, a
// tab not shown when it is next shown, whatever the disk did meanwhile.
TEST_F(LongListsTest, TheUsersOwnChangesStillStartAtTheTop) {
    struct Case {
        const char* what;
        int tab;
        std::function<void()> act;
        QString first_after;  // the name of the row then shown first
        bool hidden = false;  // made while the other tab is shown, then a change on the disk
    };
    const Case cases[] = {
        {"a play", 0, [&] { app->_play_path(path(episode(40, 1))); }, QStringLiteral("S50 E01.mkv")},
        {"a play", 1, [&] { app->_play_path(path(episode(41, 1))); }, QStringLiteral("S51")},
        {"a mark", 1, [&] { app->_set_watched(path(episode(42, 2)), true); }, QStringLiteral("S51")},
        {"a mark, then a download", 1,
         [&] {
             app->_set_watched(path(episode(43, 2)), true);
             touch(episode(30, 3) + ".part");
             settle(*app);
         },
         QStringLiteral("S51"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ", tab " << c.tab);
        scroll_to(c.tab, 20);
        const auto rows = panel_rows(inner(c.tab));
        if (c.hidden) panel().recent_nb()->setCurrentIndex(1 - c.tab);
        c.act();
        if (c.hidden) panel().recent_nb()->setCurrentIndex(c.tab);
        EXPECT_EQ(canvas(c.tab)->verticalScrollBar()->value(), 0);
        EXPECT_GT(canvas(c.tab)->verticalScrollBar()->maximum(), 0);
        EXPECT_TRUE(first_shown(c.tab).first.endsWith(c.first_after))
            << first_shown(c.tab).first.toStdString();
        // Episodes keeps the row of each path still listed.
        if (c.tab == 1) EXPECT_TRUE(rebuilt_since(inner(1), rows));
    }
}

// Many watching folders, some gone, in an order of their own: widgets only
// for the rows in view, every row to screen readers, and the same rows,
// order and clicks wherever the view is scrolled to.
class ManyRowsTest : public PanelTest {
protected:
    static constexpr int FOLDERS = 1500;
    std::vector<std::string> existing;  // as the tab lists them

    void SetUp() override {
        PanelTest::SetUp();
        // Stored newest first: the reverse of the names' order; every
        // seventh is gone.
        std::vector<std::string> stored;
        for (int i = FOLDERS - 1; i >= 0; --i) {
            const std::string rel = "lib/Many/F" + std::to_string(10000 + i);
            if (i % 7 != 3) existing.push_back(mkdir(rel));
            stored.push_back(path(rel));
        }
        // As a long-kept file holds them.
        start({.watching = stored});
        app->show();
        app->recent_panel().recent_nb()->setCurrentIndex(1);
        QScrollBar* bar = app->recent_panel().fold_canvas()->verticalScrollBar();
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 5000));
    }
    FolderRows& rows() { return *static_cast<FolderRows*>(app->recent_panel().fold_inner()); }
    // Once every folder is tested, the tab is as tall as the existing ones.
    bool settled() {
        return rows().count() == static_cast<int>(existing.size()) &&
               rows().height() == rows().row_height() * static_cast<int>(existing.size());
    }
};

TEST_F(ManyRowsTest, OnlyTheRowsInViewHaveWidgets) {
    QScrollArea* canvas = app->recent_panel().fold_canvas();
    const int in_view = canvas->viewport()->height() / rows().row_height() + 2;
    ASSERT_GT(rows().row_height(), 1);
    EXPECT_LE(static_cast<int>(rows().findChildren<QLabel*>().size()), 2 * in_view);
    // The gone folders are left out in the background; the tab's height follows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled(); }, 5000));
    for (int value :
         {canvas->verticalScrollBar()->maximum() / 2, canvas->verticalScrollBar()->maximum(), 0}) {
        canvas->verticalScrollBar()->setValue(value);
        EXPECT_LE(static_cast<int>(rows().findChildren<QLabel*>().size()), 2 * in_view) << value;
    }
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(&rows());
    ASSERT_EQ(tab->childCount(), static_cast<int>(existing.size()));
    EXPECT_EQ(tab->child(tab->childCount() - 1)->text(QAccessible::Name), QStringLiteral("F10000"));
}

TEST_F(ManyRowsTest, EveryViewShowsTheStoredOrderAndItsClicksReveal) {
    QScrollBar* bar = app->recent_panel().fold_canvas()->verticalScrollBar();
    // Screen readers read every row, in the tab's order, built or not.
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(&rows());
    ASSERT_EQ(tab->childCount(), static_cast<int>(existing.size()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled(); }, 5000));
    for (int i = 0; i < tab->childCount(); i += 97)
        EXPECT_EQ(tab->child(i)->text(QAccessible::Name).toStdString(),
                  existing[static_cast<std::size_t>(i)].substr(
                      existing[static_cast<std::size_t>(i)].rfind('/') + 1));
    const int unit = app->recent_panel().fold_canvas()->viewport()->height() / 10;
    for (int value : {bar->maximum() / 3, bar->maximum() - 7, bar->maximum() / 2 + 5, 0}) {
        SCOPED_TRACE(value);
        bar->setValue(value);
        const auto built = panel_rows(&rows());
        ASSERT_FALSE(built.empty());
        // The widgets stand where their rows are, one after another.
        const int first = rows().row_of(built.front());
        for (std::size_t k = 0; k < built.size(); ++k) {
            const auto row = static_cast<std::size_t>(first) + k;
            EXPECT_EQ(rows().row_of(built[k]), static_cast<int>(row));
            EXPECT_EQ(built[k]->geometry(), rows().row_rect(static_cast<int>(row)));
            EXPECT_EQ(row_label(built[k])->text().toStdString(),
                      existing[row].substr(existing[row].rfind('/') + 1));
        }
        // A row in view, the image and the name alike, reveals its folder.
        const auto pick = static_cast<std::size_t>(first) + 2;
        QWidget* row = built[2];
        EXPECT_EQ(row_icon(row)->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(value % 2 ? row_icon(row) : row_label(row), Qt::LeftButton);
        EXPECT_EQ(app->tree().tree_model().id_of(app->tree().currentIndex()), state::norm(existing[pick]));
        // The wheel over it scrolls the tab.
        const int before = bar->value();
        send_wheel(row_label(panel_rows(&rows())[2]), -120);
        EXPECT_EQ(bar->value(), std::min(before + unit, bar->maximum()));
    }
    // A rebuild, scrolled far down, starts again from the top: here F5's.
    bar->setValue(bar->maximum());
    app->_refresh_library();
    EXPECT_EQ(bar->value(), 0);
    const auto built = panel_rows(&rows());
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(rows().row_of(built.front()), 0);
    EXPECT_EQ(row_label(built.front())->text().toStdString(), existing[0].substr(existing[0].rfind('/') + 1));
}

}  // namespace
