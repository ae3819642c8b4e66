// Saves killed at any moment: a child process goes on saving a growing state
// while this one kills it with SIGKILL at random moments, 200 times, every
// other child writing its saves in the background, queued far ahead of the
// disk. After each kill the file must load and hold exactly the state of the
// last save the child finished, or of the one it was in.
#ifdef __linux__

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "json_codec.h"
#include "paths.h"
#include "state.h"
#include "testdir.h"

namespace {

constexpr int BATCH = 40;  // watched files added before each save

std::string episode(int i) {
    return "/tv/Show " + std::to_string(i / 24) + "/E" + std::to_string(i % 24) + ".mkv";
}

// The state after n saves of the child, as a save writes it.
class Model {
public:
    explicit Model(const std::string& nowhere) : s_(nowhere) {}
    const std::string& text(int n) {
        while (saves_ < n) {
            for (int i = 0; i < BATCH; ++i) s_.set_watched_key(episode(saves_ * BATCH + i), true);
            s_.set_list_for_testing(state::AppState::List::roots,
                                    {"/tv", "/saves/" + std::to_string(++saves_)});
        }
        if (saves_ != n) ADD_FAILURE() << "the model only grows";
        if (text_n_ != n) {
            text_ = state::to_json(s_, "\n");
            text_n_ = n;
        }
        return text_;
    }

private:
    state::AppState s_;
    int saves_ = 0;
    std::string text_;
    int text_n_ = -1;
};

// Goes on from the state in dir, reporting the number of each save it finished.
[[noreturn]] void saver(const std::string& dir, int report, bool background) {
    state::AppState s(dir);
    int n = static_cast<int>(s.watched().size()) / BATCH;
    int done = n;
    const auto finished = [&done, report](const std::optional<std::string>& error) {
        if (error) ::_exit(2);
        ++done;
        if (::write(report, &done, sizeof done) != sizeof done) ::_exit(3);
    };
    if (background) {
        s.on_saved(finished);  // on the writer's thread, in the order of the saves
        s.write_in_background();
    }
    for (;;) {
        // One save a round, as the model counts them: the roots change unsaved.
        for (int i = 0; i < BATCH; ++i) s.set_watched_key(episode(n * BATCH + i), true);
        s.set_list_for_testing(state::AppState::List::roots, {"/tv", "/saves/" + std::to_string(++n)});
        if (background) {
            s.save();
        } else {
            finished(s.save() ? std::nullopt : std::optional<std::string>("failed"));
        }
    }
}

std::string read_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StateCrash, KilledAtRandomMomentsLosesNothing) {
    testing_support::TestDir td;
    const std::string dir = td.path(".bramblestow");
    const std::string file = paths::join(dir, "state.json", paths::native);
    Model model(td.path("model"));
    std::mt19937 rng(20240611);
    int done = 0;  // saves in the file as last checked
    for (int kill = 0; kill < 200; ++kill) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            saver(dir, fds[1], kill % 2 == 1);
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself, status " << status;
        int n = 0, last = done;
        while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
        ::close(fds[0]);

        const std::string bytes = read_bytes(file);
        if (last == 0 && bytes.empty()) continue;  // killed before the first save of all
        state::json::StateData data;
        ASSERT_TRUE(state::json::parse_state(bytes, data)) << "after kill " << kill;
        if (bytes == model.text(last)) {
            done = last;
        } else {
            ASSERT_EQ(bytes, model.text(last + 1))
                << "after kill " << kill << ", last save reported " << last;
            done = last + 1;
        }
        EXPECT_EQ(state::AppState(dir).load_outcome(), state::LoadOutcome::loaded);
    }
    // The file was never unusable, so nothing was ever kept aside.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("state.broken-", 0), 0u) << e.path();
}

}  // namespace

#endif
