// Where the viewer stopped: the session keeps positions.json as it keeps
// the state, saves each change at once and announces it.
#include <QMetaObject>
#include <chrono>
#include <future>
#include <utility>

#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state_writer.h"

void LibrarySession::load_positions() {
#if defined(_WIN32) || defined(__APPLE__)
    // No player tells us anything there: the feature is absent.
    return;
#else
    const std::string dir = store_.state_dir();
    state::StateWriter* writer = store_.writer();
    if (!writer) {
        positions_ = std::make_unique<positions::Store>(dir);
        positions_->load();
        return;
    }
    // Read beside the window, once its first frame is up (two turns of the
    // event loop, behind the show's paint): the start-up does not share the
    // machine with them, and the rows that show a position are told once
    // they are in. A change before then reads them at once.
    auto read = std::make_shared<std::promise<std::shared_ptr<positions::Store> > >();
    positions_coming_ = read->get_future().share();
    positions_told_ = false;
    post_positions_read_ = [this, read, dir, writer] {
        writer->post([this, read, dir] {
            auto store = std::make_shared<positions::Store>(dir);
            try {
                store->load();
            } catch (...) {  // load() keeps its errors; a promise must be kept all the same
            }
            read->set_value(std::move(store));
            QMetaObject::invokeMethod(
                this, [this] { guarded([&] { announce_positions(); }); }, Qt::QueuedConnection);
        });
    };
    QMetaObject::invokeMethod(
        this,
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { guarded([&] { read_positions(); }); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
#endif
}

void LibrarySession::read_positions() const {
    if (post_positions_read_) std::exchange(post_positions_read_, nullptr)();
}

void LibrarySession::take_positions() const {
    if (!positions_coming_.valid()) return;
    read_positions();
    positions_ = std::make_unique<positions::Store>(std::move(*positions_coming_.get()));
    positions_coming_ = {};
}

void LibrarySession::announce_positions() {
    take_positions();
    if (std::exchange(positions_told_, true) || positions_->all().empty()) return;
    emit positions_changed({});
}

const positions::Store& LibrarySession::positions() const {
    take_positions();
    return *positions_;
}

positions::Store& LibrarySession::positions_for_testing() {
    take_positions();
    return *positions_;
}

std::optional<positions::Position> LibrarySession::position(const std::string& path) const {
    // A view asking while they are still being read is told when they are in.
    if (positions_coming_.valid() &&
        positions_coming_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::nullopt;
    // Most files have none, and most that have one are no link: both spare the home's lookup.
    const std::string name = paths::basename(path, paths::native);
    if (!positions().holds_name(name)) return std::nullopt;
    if (std::optional<positions::Position> p = positions_->get(state::norm(path))) return p;
    return positions_->get(home_key(path));
}

void LibrarySession::set_position(const std::string& path, const positions::Position& p) {
    take_positions();
    const std::string key = home_key(path);
    if (!positions_->set(key, p)) return;
    save_positions();
    emit positions_changed({key});
}

void LibrarySession::drop_position(const std::string& path) {
    take_positions();
    const std::string key = home_key(path);
    if (!positions_->erase(key)) return;
    save_positions();
    emit positions_changed({key});
}

bool LibrarySession::in_library(const std::string& path) const {
    const std::string key = state::norm(path);
    const char sep = paths::separator(paths::native);
    for (const std::string& root : store_.roots()) {
        const std::string r = state::norm(root);
        if (key.size() > r.size() && key.compare(0, r.size(), r) == 0 &&
            (r.back() == sep || key[r.size()] == sep))
            return true;
    }
    return false;
}

void LibrarySession::save_positions() {
    // Written on the state's writer thread when there is one, in turn with
    // the state's saves; a failure is told like theirs.
    positions::Store::Save job = positions_->prepare_save();
    if (state::StateWriter* writer = store_.writer()) {
        writer->post([this, job = std::move(job)] { saved(positions::Store::write(job)); });
        return;
    }
    saved(positions::Store::write(job));
}
