// One instance per user: a later start of the real program brings the
// running window to the front and ends; a crashed one blocks nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <cstring>

#include "harness.h"
#include "single_instance.h"

namespace {

class SingleInstanceTest : public AppTest {
protected:
    QString name() const { return SingleInstance::name_for(home + "/.bramblestow"); }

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
    // Until it has ended, with its exit code; -1 when it has not ended or crashed.
    static int ended(QProcess& p) {
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) return -1;
        return p.exitCode();
    }
    static void stop(QProcess& p) {
        p.kill();
        p.waitForFinished();
    }
};

TEST_F(SingleInstanceTest, ALaterStartBringsTheRunningWindowToTheFrontAndEnds) {
    MediaPlayerApp& a = make_app();
    ASSERT_EQ(name(), SingleInstance::name_for(a.session().store().state_dir()));
    SingleInstance instance(name());
    ASSERT_TRUE(instance.claim());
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
}

TEST_F(SingleInstanceTest, TheProgramRunsOnceAndAKilledOneBlocksNoStart) {
    auto first = start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return served(); }, 30000));
    auto second = start();
    EXPECT_EQ(ended(*second), 0);
    EXPECT_EQ(first->state(), QProcess::Running);

    stop(*first);  // SIGKILL: no chance to tidy up
    auto third = start();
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

    SingleInstance first(QString::fromStdString(file), QLocalServer::UserAccessOption);
    ASSERT_TRUE(first.claim());
    int raised = 0;
    QObject::connect(&first, &SingleInstance::raise_requested, [&] { ++raised; });
    SingleInstance second(QString::fromStdString(file), QLocalServer::UserAccessOption);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised == 1; }));
}

TEST(SingleInstanceName, DiffersBetweenStateFolders) {
    EXPECT_EQ(SingleInstance::name_for("/home/a/.bramblestow"),
              SingleInstance::name_for("/home/a/.bramblestow"));
    EXPECT_NE(SingleInstance::name_for("/home/a/.bramblestow"),
              SingleInstance::name_for("/home/b/.bramblestow"));
}

}  // namespace
