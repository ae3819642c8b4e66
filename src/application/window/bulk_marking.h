// "Mark all as watched" and "Clear all watch status" on a folder: the walk
// below it runs off the GUI thread. Then the session marks and saves once,
// and the walk's listings go into the tree, their rows born with the new
// marks. A walk that takes longer than the budget says so in the status bar,
// with the videos found so far; its rows, and those of any walk that found
// many, go in a slice of the event loop at a time.
//
// Markings of folders apart from each other go on at once. One that
// overlaps an earlier marking still under way (the same folder, one inside
// the other) waits for it, so that the last one asked decides; the same
// folder asked again replaces the earlier marking while that one is still
// walking, since its result would be overwritten anyway.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "disk_work.h"
#include "library_model.h"

class LibrarySession;
class StatusBar;
class QTimer;

class BulkMarking : public QObject {
    Q_OBJECT
public:
    BulkMarking(LibrarySession& session, LibraryModel& model, StatusBar& status, QObject* parent);

    void mark(const std::string& folder, bool watched);
    // Markings under way or waiting for one.
    bool busy() const { return !marks_.empty(); }

private:
    struct Mark {
        std::string folder, key;
        bool watched = false;
        bool started = false;
        disk::Job<LibraryModel::Below> job;  // pending while the walk is past the budget
        std::shared_ptr<std::atomic<std::size_t>> found = std::make_shared<std::atomic<std::size_t>>(0);
        std::optional<LibraryModel::Below> below;  // walked; its listings going into the tree
        bool marked = false;
    };
    using Marks = std::list<Mark>;

    // Starts every waiting marking that overlaps none asked before it.
    void start_ready();
    void start(Marks::iterator m);
    void walked(Marks::iterator m, LibraryModel::Below below, bool late);
    void mark_now(Mark& m);
    // The walked ones marked and their listings put into the tree, for one
    // slice of the loop.
    void show_some();
    void show_progress();

    LibrarySession& session_;
    LibraryModel& model_;
    StatusBar& status_;
    Marks marks_;  // in the order asked
    QTimer* progress_timer_;
    QTimer* show_timer_;
    QString shown_;   // the progress text the bar shows; empty when none
    QString before_;  // the message it replaced
};
