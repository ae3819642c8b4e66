/*
 * Runs GUI tests against a real window while everything around it is replaced. SetUp builds a
 * temporary tree, points PATH, HOME and the session bus address into it, and puts a shell script
 * in place of the player; TearDown undoes this after the window is gone. Dialogs take their
 * answers from queues in a script object shared with the fixture, which records what was shown.
 * Starts of the player come back through files that the script writes and player_calls polls for.
 * The remaining helpers build folders or read the window, and those that read it need make_app to
 * have run first.
 */
#include "harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "disk_work.h"
#include "vlc_launcher.h"

namespace fs = std::filesystem;

// The title is recorded before the queue is looked at, so a chooser that ends up cancelled still
// leaves a trace for the test.
std::string FakeDialogs::choose_directory(QWidget*, const QString& title) {
    script_->chooser_titles.push_back(title);
    if (script_->directories.empty()) return {};
    std::string answer = script_->directories.front();
    script_->directories.pop_front();
    return answer;
}

std::string FakeDialogs::choose_file(QWidget*, const QString& title) {
    script_->chooser_titles.push_back(title);
    if (script_->files.empty()) return {};
    std::string answer = script_->files.front();
    script_->files.pop_front();
    return answer;
}

void FakeDialogs::show_error(QWidget*, const QString& title, const QString& text) {
    script_->errors.push_back({title, text});
}

bool FakeDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    script_->questions.push_back({title, text});
    if (script_->answers.empty()) return false;
    bool answer = script_->answers.front();
    script_->answers.pop_front();
    return answer;
}

namespace {

// mkdtemp overwrites the six X characters in place, so the string passed in as the template is
// also the finished path.
std::string make_temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "kinoloom-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before chmod. An existing file is replaced, and chmod sets the mode regardless of
// the umask.
void write_file(const std::string& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

}  // namespace

void AppTest::SetUp() {
    // Work handed off the GUI thread answers in time on a loaded test
    // machine too, so that each test sees one outcome; the tests of late
    // answers set their own budget.
    disk::set_budget_for_testing(std::chrono::seconds(60));
    root = make_temp_dir();
    home = root + "/home";
    fs::create_directories(home);
    bin_dir_ = root + "/bin";
    calls_dir_ = root + "/player-calls";
    fs::create_directories(bin_dir_);
    fs::create_directories(calls_dir_);
    // Each start writes its arguments NUL-terminated into a file of its own,
    // renamed into place when complete, so a reader never sees half a call.
    write_file(bin_dir_ + "/vlc",
               "#!/bin/sh\n"
               "d='" +
                   calls_dir_ +
                   "'\n"
                   "t=$(mktemp \"$d/.part.XXXXXX\")\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$t\"\n"
                   "mv \"$t\" \"$d/call.$(date +%s%N).$$\"\n",
               0755);

    // The values are copied into strings before setenv, which may invalidate the pointers that
    // getenv returned.
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "/usr/bin:/bin";
    const char* h = std::getenv("HOME");
    old_home_ = h ? h : "";
    ::setenv("PATH", (bin_dir_ + ":" + old_path_).c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    state::set_home_for_testing(home);
    // Only the stand-in counts: no player installed on this machine may.
    vlc_launcher::set_fixed_locations_for_testing(std::vector<std::string>{});
    // Nor a player on this desktop's session bus: a test that follows one starts a bus of its own.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Empty stands for a variable that was not set; TearDown then removes it instead of restoring
    // it.
    old_bus_ = bus ? bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
}

void AppTest::TearDown() {
    // The window goes first, while its folders, environment and time budget are still those it ran
    // with.
    app.reset();
    disk::set_budget_for_testing(disk::BUDGET);
    vlc_launcher::set_fixed_locations_for_testing(std::nullopt);
    // Without its permissions back, a folder could not be listed, and remove_all below would leave
    // it behind.
    for (const auto& p : unreadable_) ::chmod(p.c_str(), 0755);
    ::setenv("PATH", old_path_.c_str(), 1);
    if (!old_home_.empty()) ::setenv("HOME", old_home_.c_str(), 1);
    if (old_bus_.empty())
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_.c_str(), 1);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
}

std::string AppTest::path(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

std::string AppTest::mkdir(const std::string& rel) {
    fs::create_directories(path(rel));
    return path(rel);
}

std::string AppTest::touch(const std::string& rel) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    write_file(path(rel), "");
    return path(rel);
}

// The target is stored as given: a relative one is resolved from the link's own folder, not from
// root, and it need not exist.
std::string AppTest::symlink(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
    return path(rel);
}

bool AppTest::make_unreadable(const std::string& rel) {
    std::string p = path(rel);
    ::chmod(p.c_str(), 0);
    // Noted before the probe, so TearDown restores the mode whichever result is returned.
    unreadable_.push_back(p);
    DIR* d = ::opendir(p.c_str());
    if (!d) return true;
    ::closedir(d);
    return false;
}

void AppTest::write_state(const std::string& json) {
    if (app) app->session().wait_for_saves();  // none of a running window's lands after it
    fs::create_directories(home + "/.bramblestow");
    write_file(home + "/.bramblestow/state.json", json);
}

std::string AppTest::state_json() const {
    if (app) app->session().wait_for_saves();
    std::ifstream in(home + "/.bramblestow/state.json", std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

MediaPlayerApp& AppTest::make_app() {
    // Destroyed before the new window is built; the assignment alone would construct the second
    // while the first was still alive.
    app.reset();
    app = std::make_unique<MediaPlayerApp>(std::make_unique<FakeDialogs>(dialogs));
    return *app;
}

void AppTest::hide_player() {
    // The machine's PATH without any folder that holds a vlc of its own.
    std::string kept;
    std::stringstream dirs(old_path_);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (::access((dir.empty() ? std::string("vlc") : dir + "/vlc").c_str(), F_OK) == 0) continue;
        if (!kept.empty()) kept += ':';
        // An empty entry means the current directory and is written as a dot. With a vlc in
        // /usr/bin only, "/usr/bin::/opt" becomes ".:/opt".
        kept += dir.empty() ? "." : dir;
    }
    ::setenv("PATH", kept.c_str(), 1);
}

std::vector<std::vector<std::string>> AppTest::player_calls(std::size_t expected) const {
    auto list = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(calls_dir_)) {
            std::string n = e.path().filename().string();
            // Calls still being written are named .part and are passed over.
            if (n.rfind("call.", 0) == 0) names.push_back(n);
        }
        // The names carry the time in nanoseconds since the epoch, of equal length, so text order
        // is time order.
        std::sort(names.begin(), names.end());
        return names;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> names = list();
    // Past the deadline the calls found so far are returned, so the caller must check the count.
    // An expected count of 0 does not wait at all.
    while (names.size() < expected && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(10);
        names = list();
    }
    std::vector<std::vector<std::string>> calls;
    for (const auto& n : names) {
        std::ifstream in(calls_dir_ + "/" + n, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        std::vector<std::string> args;
        std::size_t start = 0;
        // Each NUL closes one argument, so spaces, newlines and empty arguments survive. For "ab",
        // NUL, "c", NUL the cuts fall at 2 and 4, giving "ab" and "c".
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\0') {
                args.push_back(bytes.substr(start, i - start));
                start = i + 1;
            }
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

QPushButton* AppTest::add_btn() const { return app->findChild<QPushButton*>(QStringLiteral("add_btn")); }
QPushButton* AppTest::remove_btn() const {
    return app->findChild<QPushButton*>(QStringLiteral("remove_btn"));
}

QString AppTest::status() const { return app->status_label().text(); }

std::vector<QString> AppTest::row_texts(const std::string& parent_id) const {
    std::vector<QString> out;
    for (const auto& id : model().children(parent_id)) out.push_back(model().text(id));
    return out;
}

std::vector<std::string> AppTest::row_ids(const std::string& parent_id) const {
    return model().children(parent_id);
}

LibraryModel::Icon AppTest::icon_of(const std::string& id) const { return model().icon(id); }

LibraryModel& AppTest::model() const { return app->tree().tree_model(); }

// Depth first with an explicit stack whose back is the next row, hence the reversed pushes. With
// top rows A and B, and a1 and a2 under A, the stack goes from B, A to B, a2, a1, and the result
// is A, a1, a2, B.
std::vector<std::string> AppTest::all_ids() const {
    std::vector<std::string> out;
    std::vector<std::string> todo = row_ids();
    std::reverse(todo.begin(), todo.end());
    while (!todo.empty()) {
        out.push_back(todo.back());
        todo.pop_back();
        std::vector<std::string> kids = row_ids(out.back());
        todo.insert(todo.end(), kids.rbegin(), kids.rend());
    }
    return out;
}

std::string AppTest::key(const std::string& rel) const { return state::norm(path(rel)); }

int main(int argc, char** argv) {
    // Offscreen's own screen (800x600) is smaller than the window's first
    // 900x600: the tests get a common laptop's screen, where it fits.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Qt reads this variable while QApplication is constructed, so it is set before that. Another
    // platform chosen by the caller is kept.
    if (platform.isEmpty() || platform == "offscreen")
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" KINOLOOM_TEST_SCREEN);
    QApplication qapp(argc, argv);
    // A loaded machine must not make a start take the late path: the tests
    // of that path hold the load themselves.
    LibrarySession::set_load_budget_for_testing(std::chrono::minutes(1));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
