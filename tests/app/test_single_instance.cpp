// One instance per user: a later start of the real program brings the
// running window to the front and ends; a crashed one blocks nothing; the
// state folder's lock, not the socket's name, decides who runs, so a name
// taken first by someone else switches nothing off.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "instance_lock.h"
#include "single_instance.h"

namespace {

const QString ALREADY_RUNNING = QStringLiteral("Kinoloom is already running for this user.");

class SingleInstanceTest : public AppTest {
protected:
    std::string state_dir() const { return home + "/.bramblestow"; }
    // A start as main makes it, answered through the fake dialogs; it must
    // end with this exit code and one error box, whose text is given.
    QString start_that_ends(SingleInstance& instance, SingleInstance::Start expected, bool ok) {
        FakeDialogs fake(dialogs);
        const SingleInstance::Start got = instance.claim(fake);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(SingleInstance::exit_code(got) == 0, ok);
        EXPECT_EQ(dialogs->errors.size(), 1u);
        return dialogs->errors.empty() ? QString() : dialogs->errors[0].text;
    }
    QString name() const { return SingleInstance::name_for(state_dir()); }

    // A start of the program itself, offscreen, in the test's home.
    std::unique_ptr<QProcess> start() const {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(KINOLOOM_BINARY), {});
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }
    // Whether someone serves the name (asking nothing of it).
    bool served() const {
        QLocalSocket s;
        s.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        s.connectToServer(name());
        return s.waitForConnected(1000);
    }
    // The process that holds the lock, read from the kernel's list so that
    // looking never takes the lock from a start; 0 when nobody holds it.
    qint64 lock_holder() const {
        struct stat st {};
        if (::stat(state::InstanceLock::file_in(state_dir()).c_str(), &st) != 0) return 0;
        char device[64];
        std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string n, kind, advisory, mode, at;
            qint64 pid = 0;
            fields >> n >> kind;
            if (kind == "->") fields >> kind;  // a waiter
            fields >> advisory >> mode >> pid >> at;
            if (kind == "FLOCK" && at == device) return pid;
        }
        return 0;
    }
    // Until it has ended, with its exit code; -1 when it has not ended or crashed.
    static int ended(QProcess& p) {
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) return -1;
        return p.exitCode();
    }
    // Until p holds the lock; false when it ended first or never took it.
    bool holds_lock(QProcess& p) const {
        const qint64 pid = p.processId();  // 0 once it has ended
        return pid != 0 &&
               QTest::qWaitFor([&] { return lock_holder() == pid || p.state() != QProcess::Running; },
                               30000) &&
               lock_holder() == pid;
    }
    static void stop(QProcess& p) {
        p.kill();
        p.waitForFinished();
    }
    void SetUp() override {
        AppTest::SetUp();
        if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the lock's holder in";
    }
};

TEST_F(SingleInstanceTest, ALaterStartBringsTheRunningWindowToTheFrontAndEnds) {
    MediaPlayerApp& a = make_app();
    ASSERT_EQ(state_dir(), a.session().store().state_dir());
    SingleInstance instance(state_dir());
    FakeDialogs fake(dialogs);
    ASSERT_EQ(instance.claim(fake), SingleInstance::Start::run);
    int raised = 0;
    QObject::connect(&instance, &SingleInstance::raise_requested, &a, [&] {
        ++raised;
        bring_to_front(&a);
    });
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    // Another window in front, this one minimised.
    QWidget other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    other.activateWindow();
    a.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &other; }));

    auto second = start();
    EXPECT_EQ(ended(*second), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised == 1; }));
    EXPECT_FALSE(a.isMinimized());
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &a; }));
    EXPECT_TRUE(dialogs->errors.empty());
}

TEST_F(SingleInstanceTest, TheProgramRunsOnceAndAKilledOneBlocksNoStart) {
    auto first = start();
    ASSERT_TRUE(holds_lock(*first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return served(); }, 30000));
    auto second = start();
    EXPECT_EQ(ended(*second), 0);
    EXPECT_EQ(first->state(), QProcess::Running);

    stop(*first);  // SIGKILL: no chance to tidy up
    EXPECT_EQ(lock_holder(), 0);
    auto third = start();
    ASSERT_TRUE(holds_lock(*third));
    ASSERT_TRUE(QTest::qWaitFor([&] { return served(); }, 30000));
    auto fourth = start();
    EXPECT_EQ(ended(*fourth), 0);
    EXPECT_EQ(third->state(), QProcess::Running);
    stop(*third);
}

TEST_F(SingleInstanceTest, ASocketFileLeftBehindIsTakenOver) {
    const std::string file = path("instance.sock");
    // Bound and abandoned, as by a process that crashed: the file stays, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, file.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    FakeDialogs fake(dialogs);
    SingleInstance first(state_dir(), QString::fromStdString(file), QLocalServer::UserAccessOption);
    ASSERT_EQ(first.claim(fake), SingleInstance::Start::run);
    int raised = 0;
    QObject::connect(&first, &SingleInstance::raise_requested, [&] { ++raised; });
    SingleInstance second(state_dir(), QString::fromStdString(file), QLocalServer::UserAccessOption);
    EXPECT_EQ(second.claim(fake), SingleInstance::Start::already_running);
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised == 1; }));
    EXPECT_TRUE(dialogs->errors.empty());
}

// The holder cannot be reached (another network namespace, another machine
// on the same home, or a socket that never came up): the start still ends.
TEST_F(SingleInstanceTest, WithTheLockHeldAndNobodyAnsweringTheStartEndsAndSaysSo) {
    state::InstanceLock holder;
    ASSERT_EQ(holder.acquire(state_dir()), state::InstanceLock::Outcome::acquired) << holder.error();

    SingleInstance second(state_dir());
    EXPECT_EQ(start_that_ends(second, SingleInstance::Start::already_running, true), ALREADY_RUNNING);
    EXPECT_FALSE(served());
}

// Someone of this user listens on the name first: the program still runs
// once, guarded, and a later start's request goes nowhere harmful.
TEST_F(SingleInstanceTest, ASocketNameTakenFirstLeavesTheProgramGuarded) {
    QLocalServer squatter;
    squatter.setSocketOptions(SingleInstance::default_options());
    ASSERT_TRUE(squatter.listen(name()));

    auto first = start();
    ASSERT_TRUE(holds_lock(*first));
    auto second = start();
    EXPECT_EQ(ended(*second), 0);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(lock_holder(), first->processId());
    stop(*first);
}

// Another user listens on the name first, as anyone on the machine can with
// an abstract name: the program runs guarded, and a later start, finding
// nobody of this user to ask, says the program is running and ends.
TEST_F(SingleInstanceTest, ASocketNameTakenByAnotherUserLeavesTheProgramGuarded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // Qt's own address for the name, then free again for the other user.
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    {
        QLocalServer probe;
        probe.setSocketOptions(SingleInstance::default_options());
        ASSERT_TRUE(probe.listen(name()));
        ASSERT_EQ(::getsockname(static_cast<int>(probe.socketDescriptor()),
                                reinterpret_cast<sockaddr*>(&addr), &len),
                  0);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Dies with the test (set after setuid, which clears it).
        const bool up = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                        ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && fd >= 0 &&
                        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0;
        const char said = up ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        for (;;) ::pause();
    }
    // Ended however the test ends.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> ender(&squatter, [](const pid_t* pid) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    });
    ::close(ready[1]);
    char said = 0;
    const bool up = ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
    if (!up) GTEST_SKIP() << "cannot listen as another user here";

    auto first = start();
    EXPECT_TRUE(holds_lock(*first));
    FakeDialogs fake(dialogs);
    SingleInstance second(state_dir());
    EXPECT_EQ(second.claim(fake), SingleInstance::Start::already_running);
    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(dialogs->errors[0].text, ALREADY_RUNNING);
    EXPECT_EQ(first->state(), QProcess::Running);
    stop(*first);
}

// Never unguarded: when the lock cannot be had for a reason of the system,
// the start says why and ends with a failure.
TEST_F(SingleInstanceTest, ALockThatCannotBeTakenRefusesTheStartAndSaysWhy) {
    touch("home/.bramblestow");  // a file where the state folder belongs

    SingleInstance instance(state_dir());
    const QString said = start_that_ends(instance, SingleInstance::Start::refused, false);
    EXPECT_TRUE(said.contains(QString::fromStdString(state_dir()))) << said.toStdString();
    EXPECT_FALSE(served());
}

TEST(SingleInstanceName, DiffersBetweenStateFolders) {
    EXPECT_EQ(SingleInstance::name_for("/home/a/.bramblestow"),
              SingleInstance::name_for("/home/a/.bramblestow"));
    EXPECT_NE(SingleInstance::name_for("/home/a/.bramblestow"),
              SingleInstance::name_for("/home/b/.bramblestow"));
}

}  // namespace
