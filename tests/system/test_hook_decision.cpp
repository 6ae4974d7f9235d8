// The hook's decision: what the user answered, whether the point maker runs and with what,
// and the installed program's cost when there is nothing to do.
#include "SystemTestSupport.h"
#include "system/Hook.h"
#include "system/SystemStore.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace vigilorn;
using namespace vigilorn::sys;
using namespace vigilorn::test;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The stand-in's 2 s leave it half a second to end on its own, and a second to spare.
const QStringList kAskedArgs{"create",       "--reason", "asked",
                             "--frontend",   "apt-get",  "--description",
                             "QMAutoResPnt", "--change", "apt-get install -y probe",
                             "--within",     "1"};
const QStringList kAutoArgs{"create",
                            "--reason",
                            "auto",
                            "--frontend",
                            "apt-get",
                            "--description",
                            "apt-get install -y probe",
                            "--within",
                            "1"};
const QStringList kUnattendedArgs{"create",
                                  "--reason",
                                  "unattended",
                                  "--frontend",
                                  "apt-get",
                                  "--description",
                                  "apt-get install -y probe",
                                  "--within",
                                  "1"};

// APT's input on a pipe, written whole; its reading end, or -1.
int aptInput(const QByteArray& input) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return -1;
    const bool whole = ::write(p[1], input.constData(), input.size()) == ssize_t(input.size());
    ::close(p[1]);
    if (!whole)
        ::close(p[0]);
    return whole ? p[0] : -1;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Spawned {
    int status = -1;
    qint64 ms = 0;
    QByteArray err;
};

// The real program, with `input` (when given) on descriptor 20 as APT gives it.
Spawned runBinary(const QStringList& args, const QStringList& env,
                  const std::optional<QByteArray>& input) {
    Spawned out;
    int in[2] = {-1, -1};
    int err[2];
    if ((input && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(err, O_CLOEXEC) != 0)
        return out;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (input)
        posix_spawn_file_actions_adddup2(&files, in[0], 20);
    posix_spawn_file_actions_adddup2(&files, err[1], 2);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    std::vector<QByteArray> keep;
    std::vector<char*> argv{const_cast<char*>(VIGILORN_HOOK_EXE)};
    for (const auto& a : args)
        keep.push_back(a.toUtf8());
    const std::size_t argCount = keep.size();
    for (const auto& e : env)
        keep.push_back(e.toUtf8());
    for (std::size_t i = 0; i < argCount; ++i)
        argv.push_back(keep[i].data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::size_t i = argCount; i < keep.size(); ++i)
        envp.push_back(keep[i].data());
    envp.push_back(nullptr);

    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, VIGILORN_HOOK_EXE, &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    ::close(err[1]);
    if (input) {
        ::close(in[0]);
        [[maybe_unused]] const ssize_t n = ::write(in[1], input->constData(), input->size());
        ::close(in[1]);
    }
    if (spawned != 0) {
        ::close(err[0]);
        return out;
    }
    char buf[512];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0)
        out.err.append(buf, n);
    ::close(err[0]);
    ::waitpid(pid, &out.status, 0);
    out.ms = clock.elapsed();
    return out;
}

} // namespace

class TestHookDecision : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString errPath;
    int errFd = -1;

    QString path(const QString& name) const { return dir.filePath(name); }

    void writeFile(const QString& name, const QByteArray& data) {
        QDir().mkpath(QFileInfo(path(name)).path());
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(data), data.size());
    }

    // A stand-in point maker: keeps its arguments and input, then answers as the files beside
    // it say.
    QString writeMaker() {
        const QString maker = path("maker");
        writeFile("maker", "#!/bin/sh\n"
                           "d='" +
                               QFile::encodeName(dir.path()) +
                               "'\n"
                               "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                               "cat > \"$d/stdin\"\n"
                               "[ -f \"$d/hang\" ] && exec sleep 30\n"
                               "[ -f \"$d/fail\" ] && exit 3\n"
                               "echo 7\n"
                               "[ -f \"$d/unkept\" ] && echo 'not kept 2'\n"
                               "exit 0\n");
        QFile::setPermissions(maker, QFile::ReadOwner | QFile::ExeOwner);
        return maker;
    }

    HookSettings settings(const QString& maker) {
        HookSettings s;
        s.runUserRoot = path("run-user").toStdString();
        s.makerPath = maker.toStdString();
        s.procRoot = path("proc").toStdString();
        s.sessionsDir = path("no-sessions").toStdString();
        s.answerCap = 300ms;
        s.makerCap = 2s;
        s.errFd = errFd;
        return s;
    }

    QStringList makerArgs() const {
        QByteArray args = readAll(path("args"));
        if (args.isEmpty())
            return {};
        args.chop(1);
        return QString::fromUtf8(args).split(u'\n');
    }

    QByteArray errText() const { return readAll(errPath); }

private slots:
    // A program that ends before it has read its input must not end the test.
    void initTestCase() { ::signal(SIGPIPE, SIG_IGN); }

    void init() {
        for (const char* f : {"args", "stdin", "hang", "fail", "unkept", "errors"})
            QFile::remove(path(f));
        QDir(path("run-user")).removeRecursively();
        QDir(path("proc")).removeRecursively();
        errPath = path("errors");
        errFd = ::open(QFile::encodeName(errPath).constData(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        QVERIFY(errFd >= 0);
    }
    void cleanup() { ::close(errFd); }

    void decide_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QString>("maker");
        QTest::addColumn<int>("decision");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error");
        // What the program is told after the maker ended, on a connection of its own.
        QTest::addColumn<QByteArray>("note");
        const QStringList notRun;
        const QByteArray autoNote("auto 7 0 apt-get\n");

        QTest::newRow("go") << "program" << QByteArray("go\n") << true << "ok" << int(Decision::Go)
                            << notRun << QByteArray() << "" << QByteArray();
        QTest::newRow("off") << "program" << QByteArray("off\n") << true << "ok"
                             << int(Decision::Off) << kAutoArgs << QByteArray() << "" << autoNote;
        QTest::newRow("point") << "program" << QByteArray("point\n") << true << "ok"
                               << int(Decision::Asked) << kAskedArgs << QByteArray("made 7\n") << ""
                               << QByteArray();
        QTest::newRow("point, the maker fails")
            << "program" << QByteArray("point\n") << true << "fails" << int(Decision::Asked)
            << kAskedArgs << QByteArray("failed\n") << "failed with exit status 3" << QByteArray();
        QTest::newRow("auto") << "program" << QByteArray("auto\n") << true << "ok"
                              << int(Decision::Auto) << kAutoArgs << QByteArray() << "" << autoNote;
        QTest::newRow("an answer not known")
            << "program" << QByteArray("yes please\n") << true << "ok" << int(Decision::NoAnswer)
            << kAutoArgs << QByteArray() << "" << autoNote;
        QTest::newRow("no answer in time")
            << "program" << QByteArray() << false << "ok" << int(Decision::NoAnswer) << kAutoArgs
            << QByteArray() << "" << autoNote;
        QTest::newRow("no program running")
            << "no-program" << QByteArray() << true << "ok" << int(Decision::NoProgram) << kAutoArgs
            << QByteArray() << "" << QByteArray();
        QTest::newRow("nobody to ask")
            << "nobody" << QByteArray() << true << "ok" << int(Decision::Unattended)
            << kUnattendedArgs << QByteArray() << "" << QByteArray();
        QTest::newRow("the maker missing")
            << "nobody" << QByteArray() << true << "missing" << int(Decision::Unattended) << notRun
            << QByteArray() << "cannot be run" << QByteArray();
        QTest::newRow("the maker hangs")
            << "program" << QByteArray("point\n") << true << "hangs" << int(Decision::Asked)
            << kAskedArgs << QByteArray("failed\n") << "did not finish within 2 s" << QByteArray();
        QTest::newRow("auto, the maker fails")
            << "program" << QByteArray("auto\n") << true << "fails" << int(Decision::Auto)
            << kAutoArgs << QByteArray() << "failed with exit status 3"
            << QByteArray("nopoint apt-get\n");
        QTest::newRow("auto, packages not kept")
            << "program" << QByteArray("auto\n") << true << "unkept" << int(Decision::Auto)
            << kAutoArgs << QByteArray() << "" << QByteArray("auto 7 2 apt-get\n");
        QTest::newRow("point, packages not kept")
            << "program" << QByteArray("point\n") << true << "unkept" << int(Decision::Asked)
            << kAskedArgs << QByteArray("made 7\n") << "" << QByteArray("unkept 7 2 apt-get\n");
    }
    void decide() {
        QFETCH(QByteArray, note);
        QFETCH(QString, who);
        QFETCH(QByteArray, answer);
        QFETCH(bool, answers);
        QFETCH(QString, maker);
        QFETCH(int, decision);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        const QString makerPath = maker == "missing" ? path("absent") : writeMaker();
        if (maker == "fails" || maker == "hangs" || maker == "unkept")
            writeFile(maker == "fails" ? "fail" : maker == "hangs" ? "hang" : "unkept", "");
        const uid_t me = ::getuid();
        const std::string folder = makeRunUserFolder(path("run-user"), me);
        std::optional<AnswerServer> server;
        if (who == "program")
            server.emplace(listenAt(folder + '/' + kSocketName), answer, answers);

        const sys::Change change{"apt-get",
                                 "apt-get install -y probe",
                                 {{"probe", "-", "1.0", ActionKind::Install}},
                                 0,
                                 {}};
        const Hook hook(settings(makerPath));
        QElapsedTimer clock;
        clock.start();
        const HookOutcome outcome =
            hook.decide(change, who == "nobody" ? std::vector<uid_t>{} : std::vector<uid_t>{me});
        QVERIFY(clock.elapsed() < 5000);

        QCOMPARE(int(outcome.decision), decision);
        QCOMPARE(outcome.maker.has_value(), !args.isEmpty() || maker == "missing");
        QCOMPARE(makerArgs(), args);
        if (!args.isEmpty())
            QCOMPARE(readAll(path("stdin")), QByteArray("probe - 1.0 install\n"));
        if (server) {
            server->stop();
            QCOMPARE(server->received(), "hold apt-get\n" + reply);
            QCOMPARE(server->notes(), note);
        }
        if (error.isEmpty())
            QCOMPARE(errText(), QByteArray());
        else
            QVERIFY2(errText().contains(error.toUtf8()) && errText().count('\n') == 1,
                     errText().constData());
    }

    // Users found only through the sessions at the machine: whatever they answer, the change
    // gets its point. Where nothing of theirs started it (an unattended run) it is not held for
    // them, whatever their program does; they are told of its point.
    void bystandersCannotSkipThePoint_data() {
        QTest::addColumn<int>("standing");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<bool>("makerFails");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("received");
        const int pk = int(Standing::AtTheMachine);
        const int by = int(Standing::Bystanders);
        const QByteArray told("auto 7 0 apt-get\n");
        const QByteArray held("hold apt-get\n");
        QTest::newRow("go") << pk << QByteArray("go\n") << true << false << kAutoArgs << held;
        QTest::newRow("off") << pk << QByteArray("off\n") << true << false << kAutoArgs << held;
        QTest::newRow("point") << pk << QByteArray("point\n") << true << false << kAskedArgs
                               << held + "made 7\n";
        QTest::newRow("no answer") << pk << QByteArray() << true << false << kAutoArgs << held;
        QTest::newRow("unattended, go")
            << by << QByteArray("go\n") << true << false << kAutoArgs << told;
        QTest::newRow("unattended, point")
            << by << QByteArray("point\n") << true << false << kAutoArgs << told;
        QTest::newRow("unattended, a listener that never answers")
            << by << QByteArray() << false << false << kAutoArgs << told;
        QTest::newRow("unattended, the maker fails")
            << by << QByteArray("point\n") << true << true << kAutoArgs
            << QByteArray("nopoint apt-get\n");
    }
    void bystandersCannotSkipThePoint() {
        QFETCH(int, standing);
        QFETCH(QByteArray, answer);
        QFETCH(bool, answers);
        QFETCH(bool, makerFails);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, received);
        const std::string folder = makeRunUserFolder(path("run-user"), ::getuid());
        AnswerServer server(listenAt(folder + '/' + kSocketName), answer, answers);
        if (makerFails)
            writeFile("fail", "");
        const sys::Change change{"apt-get",
                                 "apt-get install -y probe",
                                 {{"probe", "-", "1.0", ActionKind::Install}},
                                 0,
                                 {}};
        HookSettings s = settings(writeMaker());
        // A hold of a program that never answers would keep the change waiting this long.
        if (!answers)
            s.answerCap = 20s;
        QElapsedTimer clock;
        clock.start();
        Hook(s).decide(change, {::getuid()}, static_cast<Standing>(standing));
        QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()).constData());
        server.stop();
        QVERIFY(server.received().startsWith(received));
        QCOMPARE(makerArgs(), args);
    }

    void aptRunAsksTheFrontEndsUser_data() {
        QTest::addColumn<QByteArray>("frontend");
        QTest::addColumn<bool>("viaPackageKit");
        QTest::addColumn<QByteArray>("commandLine");
        QTest::addColumn<QString>("change");
        // sudo keeps the login uid; packagekitd is a daemon without one and names its caller,
        // and its command line only its role.
        QTest::newRow("apt-get, its login user")
            << QByteArray("apt-get") << false
            << QByteArray("CommandLine::AsString=apt-get%20install%20rcprobe\n")
            << "apt-get install rcprobe";
        QTest::newRow("packagekitd, its caller")
            << QByteArray("packagekitd") << true
            << QByteArray("CommandLine::AsString=packagekit%20role%3d'install-files'\n")
            << "packagekitd install rcprobe";
    }
    void aptRunAsksTheFrontEndsUser() {
        // The whole apt way in: input on a descriptor, the front end found in /proc, its user's
        // program asked, the point made with the change described.
        QFETCH(QByteArray, frontend);
        QFETCH(bool, viaPackageKit);
        QFETCH(QByteArray, commandLine);
        QFETCH(QString, change);
        const QString maker = writeMaker();
        const QByteArray me = QByteArray::number(::getuid());
        writeFile("proc/300/stat", "300 (sh) S 200 1");
        writeFile("proc/200/stat", "200 (" + frontend + ") S 1 1");
        writeFile("proc/200/loginuid", viaPackageKit ? "4294967295" : me);
        const std::string folder = makeRunUserFolder(path("run-user"), ::getuid());
        AnswerServer server(listenAt(folder + '/' + kSocketName), "point\n");
        const QByteArray input = "VERSION 3\n" + commandLine +
                                 "\n"
                                 "rcprobe - - none < 1.0 all none /tmp/rc/rcprobe_1.0_all.deb\n"
                                 "rcprobe - - none < 1.0 all none **CONFIGURE**\n";
        const int in = aptInput(input);
        QVERIFY(in >= 0);
        HookEnvironment env;
        env.infoFd = std::to_string(in);
        env.parent = 300;
        if (viaPackageKit)
            env.ids.packagekitUid = me.toStdString();
        QCOMPARE(Hook(settings(maker)).runApt(env), 0);
        server.stop();
        QCOMPARE(server.received(), "hold " + frontend + "\nmade 7\n");
        QCOMPARE(makerArgs(), (QStringList{"create", "--reason", "asked", "--frontend",
                                           QString::fromUtf8(frontend), "--description",
                                           "QMAutoResPnt", "--change", change, "--within", "1"}));
        QCOMPARE(readAll(path("stdin")), QByteArray("rcprobe - 1.0 install\n"));
        QCOMPARE(::fcntl(in, F_GETFD), -1); // the input descriptor is closed once read
    }

    // APT's command line may hold a proxy's password: the point keeps it as its change, the
    // description every user reads names the packages only.
    void aptCommandLineStaysInThePoint() {
        const QString maker = writeMaker();
        writeFile("proc/300/stat", "300 (sh) S 200 1");
        writeFile("proc/200/stat", "200 (apt-get) S 1 1");
        const QByteArray input =
            "VERSION 3\nCommandLine::AsString=apt-get%20-o%20Acquire::http::Proxy="
            "http://ann:s3cret@proxy/%20purge%20rcprobe\n\n"
            "rcprobe 1.0 all none > - - none **REMOVE**\n";
        const int in = aptInput(input);
        QVERIFY(in >= 0);
        HookEnvironment env;
        env.infoFd = std::to_string(in);
        env.parent = 300;
        QCOMPARE(Hook(settings(maker)).runApt(env), 0);
        const QStringList args = makerArgs();
        QCOMPARE(args.mid(0, 7),
                 (QStringList{"create", "--reason", "unattended", "--frontend", "apt-get",
                              "--description", "apt-get remove rcprobe"}));
        QCOMPARE(args.value(7), "--change");
        QCOMPARE(args.value(8),
                 "apt-get -o Acquire::http::Proxy=http://ann:s3cret@proxy/ purge rcprobe");
    }

    // The root side's own restore runs apt-get with its option: that run is neither held nor
    // given a point of its own, whatever the option's case; any other option changes nothing.
    void aptRunOfTheRestoreItself_data() {
        QTest::addColumn<QByteArray>("option");
        QTest::addColumn<bool>("pointMade");
        QTest::newRow("the restore's own run") << QByteArray("QMVigilorn::Restoring=7\n") << false;
        QTest::newRow("in another case") << QByteArray("qmvigilorn::restoring=7\n") << false;
        QTest::newRow("empty") << QByteArray("QMVigilorn::Restoring=\n") << true;
        QTest::newRow("another option") << QByteArray("QMVigilorn::Other=7\n") << true;
    }
    void aptRunOfTheRestoreItself() {
        QFETCH(QByteArray, option);
        QFETCH(bool, pointMade);
        const QString maker = writeMaker();
        writeFile("proc/300/stat", "300 (sh) S 200 1");
        writeFile("proc/200/stat", "200 (apt-get) S 1 1");
        const QByteArray input = "VERSION 3\n" + option +
                                 "\nrcprobe 1.0 all none > 0.9 all none /tmp/rcprobe_0.9_all.deb\n";
        const int in = aptInput(input);
        QVERIFY(in >= 0);
        HookEnvironment env;
        env.infoFd = std::to_string(in);
        env.parent = 300;
        QCOMPARE(Hook(settings(maker)).runApt(env), 0);
        QCOMPARE(!makerArgs().isEmpty(), pointMade);
    }

    void dpkgRun_data() {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("cmdline");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QByteArray>("actions"); // what the point maker reads
        const QByteArray install("/usr/bin/dpkg\0-i\0/tmp/probe_1.0_all.deb\0", 40);
        auto dpkgI = [](const QByteArray& file) {
            return QByteArray("dpkg\0-i\0", 8) + file + '\0';
        };
        QTest::newRow("install") << false << "install" << install
                                 << "dpkg -i /tmp/probe_1.0_all.deb"
                                 << QByteArray("probe - - install\n");
        QTest::newRow("under APT") << true << "install" << install << "" << QByteArray();
        QTest::newRow("no-act") << false << "install"
                                << QByteArray("dpkg\0--no-act\0-i\0x.deb\0", 23) << ""
                                << QByteArray();
        QTest::newRow("triggers only")
            << false << "triggers-only" << QByteArray("dpkg\0--triggers-only\0-a\0", 24) << ""
            << QByteArray();
        QTest::newRow("no action") << false << "" << install << "" << QByteArray();
        QTest::newRow("arguments too long to read")
            << false << "remove" << QByteArray("dpkg\0-r\0", 8) + QByteArray(70000, 'a')
            << "dpkg remove" << QByteArray();
        // The package in the file, not the file's name; a name relative to dpkg's folder.
        QTest::newRow("a renamed package file")
            << false << "install" << dpkgI("setup.deb") << "dpkg -i setup.deb"
            << QByteArray("rcprobe - - install\n");
        QTest::newRow("a package file named with spaces")
            << false << "unpack" << QByteArray("dpkg\0--unpack\0--\0my setup.deb\0", 30)
            << "dpkg --unpack -- my setup.deb" << QByteArray("rcprobe - - install\n");
        QTest::newRow("a package file by its absolute path")
            << false << "install" << dpkgI(QFile::encodeName(path("cwd/setup.deb")))
            << "dpkg -i " + path("cwd/setup.deb") << QByteArray("rcprobe - - install\n");
        QTest::newRow("a file that is no package")
            << false << "install" << dpkgI("junk_1.0_all.deb") << "dpkg -i junk_1.0_all.deb"
            << QByteArray("junk - - install\n");
    }
    void dpkgRun() {
        QFETCH(bool, locked);
        QFETCH(QString, action);
        QFETCH(QByteArray, cmdline);
        QFETCH(QString, description);
        QFETCH(QByteArray, actions);
        const QString maker = writeMaker();
        writeFile("proc/300/stat", "300 (sh) S 200 1");
        writeFile("proc/200/stat", "200 (dpkg) S 1 1");
        writeFile("proc/200/cmdline", cmdline);
        // dpkg's folder: a package rcprobe in setup.deb (and "my setup.deb"), and a file that is
        // no package.
        QDir(path("cwd")).removeRecursively();
        writeFile("cwd/junk_1.0_all.deb", "!<arch>\nnot a package\n");
        if (actions.startsWith("rcprobe")) {
            if (!QFile::exists("/usr/bin/dpkg-deb"))
                QSKIP("dpkg-deb is not installed");
            writeFile("cwd/build/DEBIAN/control",
                      "Package: rcprobe\nVersion: 2.0\nArchitecture: all\n"
                      "Maintainer: Test <test@localhost>\nDescription: probe\n");
            QCOMPARE(
                QProcess::execute("/usr/bin/dpkg-deb", {"--root-owner-group", "-Zgzip", "--build",
                                                        path("cwd/build"), path("cwd/setup.deb")}),
                0);
            QVERIFY(QFile::copy(path("cwd/setup.deb"), path("cwd/my setup.deb")));
        }
        QVERIFY(QFile::link(path("cwd"), path("proc/200/cwd")));
        HookEnvironment env;
        env.parent = 300;
        if (locked)
            env.frontendLocked = "true";
        if (!action.isEmpty())
            env.hookAction = action.toStdString();
        QCOMPARE(Hook(settings(maker)).runDpkg(env), 0);
        // Nobody can be asked here, so a run that changes packages gets an unattended point.
        const QStringList args = makerArgs();
        if (description.isEmpty()) {
            QCOMPARE(args, QStringList());
        } else {
            QCOMPARE(args.mid(0, 6), (QStringList{"create", "--reason", "unattended", "--frontend",
                                                  "dpkg", "--description"}));
            QCOMPARE(args.value(6), description);
            QCOMPARE(readAll(path("stdin")), actions);
        }
    }

    // Names the hook passes on as it finds them: whatever they hold, the point maker takes them,
    // mended, rather than refusing the change its point.
    void hostileNames_data() {
        QTest::addColumn<QByteArray>("parent"); // the hook's parent's process name
        QTest::addColumn<QByteArray>("cmdline");
        QTest::addColumn<QByteArray>("frontend");
        QTest::addColumn<QByteArray>("description");
        const QByteArray fffd("\xef\xbf\xbd");
        auto dpkg = [](const QByteArray& file) {
            return QByteArray("dpkg\0-i\0", 8) + file + '\0';
        };
        QTest::newRow("a Latin-1 file name")
            << QByteArray("dpkg") << dpkg("setup\xe9.deb") << QByteArray("dpkg")
            << "dpkg -i setup" + fffd + ".deb";
        QTest::newRow("an overlong slash and a lone continuation byte")
            << QByteArray("dpkg") << dpkg("a\xc0\xaf\x80.deb") << QByteArray("dpkg")
            << "dpkg -i a" + fffd + fffd + fffd + ".deb";
        QTest::newRow("a surrogate and a cut character")
            << QByteArray("dpkg") << dpkg("\xed\xa0\x80\xe2\x82") << QByteArray("dpkg")
            << "dpkg -i " + fffd + fffd + fffd + fffd + fffd;
        QTest::newRow("C1 and C0 controls")
            << QByteArray("dpkg") << dpkg("a\xc2\x85\x1b[0m.deb") << QByteArray("dpkg")
            << QByteArray("dpkg -i a  [0m.deb");
        QTest::newRow("a parent whose name holds a space")
            << QByteArray("my installer") << QByteArray() << QByteArray("myinstaller")
            << QByteArray("dpkg remove");
        QTest::newRow("a parent named with parentheses and a Latin-1 byte")
            << QByteArray("a) (b\xe9 c") << QByteArray() << QByteArray("abc")
            << QByteArray("dpkg remove");
    }
    void hostileNames() {
        QFETCH(QByteArray, parent);
        QFETCH(QByteArray, cmdline);
        QFETCH(QByteArray, frontend);
        QFETCH(QByteArray, description);
        const QString maker = writeMaker();
        writeFile("proc/300/stat", "300 (" + parent + ") S 200 1");
        writeFile("proc/200/stat", "200 (sh) S 1 1");
        if (!cmdline.isEmpty()) {
            // dpkg runs the hook through a shell: the file name is dpkg's own argument.
            writeFile("proc/300/stat", "300 (sh) S 200 1");
            writeFile("proc/200/stat", "200 (dpkg) S 1 1");
            writeFile("proc/200/cmdline", cmdline);
        }
        HookEnvironment env;
        env.parent = 300;
        env.hookAction = "remove";
        QCOMPARE(Hook(settings(maker)).runDpkg(env), 0);
        // The arguments as bytes: a conversion to text here would mend them itself.
        QByteArray raw = readAll(path("args"));
        QVERIFY(raw.endsWith('\n'));
        raw.chop(1);
        const QList<QByteArray> args = raw.split('\n');
        std::vector<std::string> given;
        for (const auto& a : args)
            given.push_back(a.toStdString());
        Request request;
        const Failure refused = parseArguments(given, request);
        QVERIFY2(!refused, refused ? refused->description.c_str() : "");
        QCOMPARE(QByteArray::fromStdString(request.frontend), frontend);
        QCOMPARE(QByteArray::fromStdString(request.description), description);
    }

    // APT's package list that cannot be taken still gives the change its point, naming no
    // packages, and says why where the change runs.
    void aptListNotTaken_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("keepOpen");
        QTest::addColumn<QByteArray>("why");
        const QByteArray body =
            "VERSION 3\nquiet=0\n\nprobe - - none < 1.0 all none **CONFIGURE**\n";
        QTest::newRow("over the bound")
            << body + QByteArray(5000, 'x') << false << QByteArray("is too large");
        QTest::newRow("never ends") << body << true << QByteArray("did not end in time");
        QTest::newRow("version 2") << QByteArray("VERSION 2\n\nprobe - - none\n") << false
                                   << QByteArray("is not in its version 3 form");
    }
    void aptListNotTaken() {
        QFETCH(QByteArray, input);
        QFETCH(bool, keepOpen);
        QFETCH(QByteArray, why);
        const QString maker = writeMaker();
        writeFile("proc/300/stat", "300 (sh) S 200 1");
        writeFile("proc/200/stat", "200 (apt-get) S 1 1");
        int p[2];
        QCOMPARE(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        QCOMPARE(::write(p[1], input.constData(), input.size()), ssize_t(input.size()));
        if (!keepOpen)
            ::close(p[1]);
        HookEnvironment env;
        env.infoFd = std::to_string(p[0]);
        env.parent = 300;
        HookSettings s = settings(maker);
        s.maxInput = 4096;
        s.inputCap = 300ms;
        QCOMPARE(Hook(s).runApt(env), 0);
        if (keepOpen)
            ::close(p[1]);
        QCOMPARE(makerArgs(),
                 (QStringList{"create", "--reason", "unattended", "--frontend", "apt-get",
                              "--description", "apt-get change (its package list " + why + ")",
                              "--within", "1"}));
        QCOMPARE(readAll(path("stdin")), QByteArray());
        QVERIFY2(errText().contains("APT's package list " + why), errText().constData());
    }

    void binaryWithNothingToDo_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<bool>("input");
        QTest::addColumn<int>("errorLines");
        const QStringList apt{"apt"};
        QTest::newRow("no package line") << apt << QStringList{"APT_HOOK_INFO_FD=20"} << true << 0;
        QTest::newRow("descriptor not a number")
            << apt << QStringList{"APT_HOOK_INFO_FD=twenty"} << true << 1;
        QTest::newRow("descriptor not open")
            << apt << QStringList{"APT_HOOK_INFO_FD=999"} << true << 1;
        QTest::newRow("descriptor negative")
            << apt << QStringList{"APT_HOOK_INFO_FD=-1"} << true << 1;
        QTest::newRow("descriptor unset") << apt << QStringList{} << true << 1;
        QTest::newRow("descriptor standard error")
            << apt << QStringList{"APT_HOOK_INFO_FD=2"} << true << 1;
        QTest::newRow("dpkg under APT")
            << QStringList{"dpkg"}
            << QStringList{"DPKG_FRONTEND_LOCKED=true", "DPKG_HOOK_ACTION=install"} << false << 0;
        QTest::newRow("no mode") << QStringList{} << QStringList{} << false << 1;
    }
    void binaryWithNothingToDo() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, env);
        QFETCH(bool, input);
        QFETCH(int, errorLines);
        const Spawned run = runBinary(
            args, env, input ? std::optional<QByteArray>("VERSION 3\nquiet=0\n\n") : std::nullopt);
        QVERIFY(WIFEXITED(run.status));
        QCOMPARE(WEXITSTATUS(run.status), 0);
        QCOMPARE(int(run.err.count('\n')), errorLines);
        if (errorLines)
            QVERIFY(run.err.startsWith("Vigilorn: "));
        qInfo("%s: %lld ms", QTest::currentDataTag(), run.ms);
        // The target is 20 ms; the bound leaves room for a loaded machine.
        QVERIFY2(run.ms < 1000, QByteArray::number(run.ms).constData());
    }
};

QTEST_GUILESS_MAIN(TestHookDecision)
#include "test_hook_decision.moc"
