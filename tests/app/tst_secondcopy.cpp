// A second copy of the program started on a configuration folder that a
// running copy holds: it stops before it writes anything there. A lock left
// by a copy that has gone is taken over.
#include "TuningWendleApplication.h"
#include "WindowRig.h"

#include <QDirIterator>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Every entry under `root` with its bytes and time: what a start-up may have written.
QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QFile file(info.filePath());
        const QByteArray bytes = info.isFile() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(folder)");
        out.insert(info.filePath(), QString::fromUtf8(bytes) + QLatin1Char('@') + info.lastModified().toString(Qt::ISODateWithMs));
    }
    return out;
}

// Leaves the lock file in QLockFile's own format, naming a process that has exited.
bool leaveStale(QLockFile& lock)
{
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    if (!gone.waitForStarted())
        return false;
    const qint64 pid = gone.processId();
    if (!gone.waitForFinished())
        return false;
    QFile file(lock.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    lock.unlock();
    lines[0] = QByteArray::number(pid);
    const QByteArray bytes = lines.join('\n');
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// main() below sets JACK_NO_START_SERVER as the program's does. Past the lock
// start-up stops at the audio device or, with one, at the patches, which are
// not beside this executable: no row gets a running copy.
class TestSecondCopy : public QObject
{
    Q_OBJECT

    static TuningWendleApplication* app() { return TuningWendleApplication::instance(); }

    // main()'s data folder, which outlives the application and so the lock it holds.
    QString mBase = qEnvironmentVariable("XDG_DATA_HOME");

private slots:
    void lockedFolder_data()
    {
        QTest::addColumn<bool>("holderRuns");
        QTest::newRow("another copy runs") << true;
        QTest::newRow("a copy that crashed left its lock") << false;
    }

    void lockedFolder()
    {
        QFETCH(bool, holderRuns);
        // A data folder of the row's own.
        const QString home = mBase + QLatin1Char('/') + QLatin1String(QTest::currentDataTag());
        qputenv("XDG_DATA_HOME", home.toUtf8());
        const QString config = TuningWendleApplication::configDir();
        QVERIFY(QDir().mkpath(config));
        QFile options(config + "/options.json");
        QVERIFY(options.open(QIODevice::WriteOnly) && options.write(R"({"updateCheckInterval": 4})") > 0);
        options.close();
        // This process is alive: its lock is another running copy's.
        QLockFile holder(TuningWendleApplication::instanceLockPath());
        QVERIFY(holder.tryLock());
        if (!holderRuns)
            QVERIFY(leaveStale(holder));
        const QMap<QString, QString> before = snapshot(home);

        ModalAnswerer modals;
        const bool started = app()->start();
        const QString box = QStringLiteral("%1|%1 is already running: close the other copy first.\n\n"
                                           "The program will now shut down.")
                                .arg(TuningWendleApplication::Name);
        if (holderRuns) {
            QVERIFY(!started);
            QCOMPARE(modals.seen, QStringList { box });
            QCOMPARE(snapshot(home), before);
        } else {
            QVERIFY2(!modals.seen.contains(box), qPrintable(modals.seen.join('\n')));
            qint64 pid = 0;
            QVERIFY(holder.getLockInfo(&pid, nullptr, nullptr));
            QCOMPARE(pid, QCoreApplication::applicationPid());
            QVERIFY(QFileInfo::exists(config + "/log.txt"));
        }
    }

    // Start-up past the lock installed the program's log handler.
    void cleanupTestCase() { qInstallMessageHandler(nullptr); }
};

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    qputenv("JACK_NO_START_SERVER", "1");
    QCoreApplication::setApplicationName(TuningWendleApplication::Name);
    TuningWendleApplication app(argc, argv);
    TestSecondCopy test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secondcopy.moc"
