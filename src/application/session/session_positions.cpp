// Where the viewer stopped: the session keeps positions.json as it keeps
// the state, saves each change at once and announces it.
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "state_writer.h"

void LibrarySession::load_positions() {
#if defined(_WIN32) || defined(__APPLE__)
    // No player tells us anything there: the feature is absent.
    return;
#else
    positions_ = std::make_unique<positions::Store>(store_.state_dir());
    positions_->load();
#endif
}

std::optional<positions::Position> LibrarySession::position(const std::string& path) const {
    if (positions_->all().empty()) return std::nullopt;  // spares the home's lookup
    return positions_->get(home_key(path));
}

void LibrarySession::set_position(const std::string& path, const positions::Position& p) {
    const std::string key = home_key(path);
    if (!positions_->set(key, p)) return;
    save_positions();
    emit positions_changed({key});
}

void LibrarySession::drop_position(const std::string& path) {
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
