// The built program end to end, as a player meets it: scripts/headless.sh
// starts it on a private X server and JACK server, clicks, records and ends
// it with SIGTERM; these tests read what it reports and what the program left
// in its configuration folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace {

const QString ConfigName = QStringLiteral("Drovane Tuning Wendle");

// The harness's own two-ball lattice and options, written here when a test
// needs their bytes from before the run.
const QByteArray Lattice = R"({"colors":[{"prime":0,"color":"#b7b7b7"},{"prime":1,"color":"#00c800"},)"
                           R"({"prime":2,"color":"#5b5b5b"},{"prime":3,"color":"#c800c8"}],"root":{"children":{"3":{}}}})"
                           "\n";
const QByteArray Options = R"({"updateCheckInterval":4,"windowPos":"20,20","windowSize":"1316,600",)"
                           R"("circlesView":true,"defaultPatch":"Sine.pd"})"
                           "\n";

QString sourceDir()
{
    return qEnvironmentVariable("WENDLE_SOURCE_DIR", QStringLiteral(WENDLE_SOURCE_DIR_FALLBACK));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What one harness run printed ("key=value" lines) and how it ended.
struct Run
{
    int status = -1;
    QHash<QString, QString> values;
    QString log;

    QString value(const QString& key) const { return values.value(key); }
    // Enough to see what went wrong without opening the folder.
    QString report() const { return QStringLiteral("harness exit %1\n%2").arg(status).arg(log); }
};

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> mTemp;

    QString dataDir() const { return mTemp->filePath(QStringLiteral("data")); }
    QString configDir() const { return dataDir() + QLatin1Char('/') + ConfigName; }
    QString config(const QString& name) const { return configDir() + QLatin1Char('/') + name; }

    Run runHarness(const QStringList& options)
    {
        QProcess harness;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The program runs on the harness's X server, never offscreen.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        harness.setProcessEnvironment(env);
#ifdef Q_OS_LINUX
        // A test that dies takes the harness along, and it stops its servers.
        harness.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
        const QString out = mTemp->filePath(QStringLiteral("out"));
        harness.start(QStringLiteral("bash"), QStringList { sourceDir() + QStringLiteral("/scripts/headless.sh"),
                                                            QStringLiteral("--data"), dataDir(),
                                                            QStringLiteral("--out"), out,
                                                            QStringLiteral("--program"), QStringLiteral(WENDLE_PROGRAM),
                                                            QStringLiteral("--measure"), QStringLiteral(WENDLE_MEASURE) }
                          + options);
        Run run;
        if (!harness.waitForFinished(120000)) {
            harness.terminate();
            if (!harness.waitForFinished(30000))
                harness.kill();
            harness.waitForFinished(5000);
            run.log = QStringLiteral("the harness did not finish within 120 s\n");
        }
        if (harness.exitStatus() == QProcess::NormalExit)
            run.status = harness.exitCode();
        const QString printed = QString::fromLocal8Bit(harness.readAllStandardOutput());
        for (const QString& line : printed.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                run.values.insert(line.left(eq), line.mid(eq + 1));
        }
        run.log += printed + QString::fromLocal8Bit(harness.readAllStandardError());
        const QByteArray programLog = readAll(out + QStringLiteral("/program.log"));
        if (run.status != 0 && !programLog.isEmpty())
            run.log += QStringLiteral("--- program.log (end) ---\n") + QString::fromLocal8Bit(programLog.right(3000));
        return run;
    }

    QJsonObject savedOptions() const { return QJsonDocument::fromJson(readAll(config(QStringLiteral("options.json")))).object(); }

private slots:
    void initTestCase()
    {
        for (const char* tool : { "bash", "Xvfb", "xdotool", "import", "convert", "compare", "jackd", "jack_lsp", "jack_rec" }) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 not installed: the program runs on Xvfb and JACK here "
                                                "(scripts/setup.sh installs them)").arg(QLatin1String(tool))));
        }
        for (const char* path : { WENDLE_PROGRAM, WENDLE_MEASURE })
            QVERIFY2(QFileInfo(QString::fromLocal8Bit(path)).isExecutable(), path);
    }

    void init()
    {
        mTemp = std::make_unique<QTemporaryDir>();
        QVERIFY(mTemp->isValid());
        QVERIFY(QDir().mkpath(configDir()));
    }

    void cleanup()
    {
        // The screenshots, recording and logs of a failed run are kept for a look.
        if (QTest::currentTestFailed()) {
            mTemp->setAutoRemove(false);
            qWarning().noquote() << "kept" << mTemp->path();
        }
        mTemp.reset();
    }

    void plays_data()
    {
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<bool>("box");
        QTest::addColumn<bool>("circlesView");
        // Empty: the harness writes its own options.
        QTest::newRow("harness options") << QByteArray() << false << true;
        QTest::newRow("malformed options") << QByteArray("{ not json") << true << false;
        // A place no screen shows is not taken: the window stays where it can be clicked.
        QTest::newRow("window off every screen") << QByteArray(Options).replace("20,20", "-5000,-5000") << false << true;
    }

    // A click on /3 sounds 3/2 above 440 Hz; SIGTERM saves the window's state
    // and leaves the lattice as it was. Malformed options are kept aside
    // behind a box, and the program goes on with defaults.
    void plays()
    {
        QFETCH(QByteArray, options);
        QFETCH(bool, box);
        QFETCH(bool, circlesView);
        QVERIFY(writeAll(config(QStringLiteral("wendle_v2.json")), Lattice));
        if (!options.isEmpty())
            QVERIFY(writeAll(config(QStringLiteral("options.json")), options));

        const Run run = runHarness(box ? QStringList { QStringLiteral("--box") } : QStringList());
        QVERIFY2(run.status == 0, qPrintable(run.report()));
        QCOMPARE(run.value(QStringLiteral("window")), QStringLiteral("found"));
        if (box)
            QCOMPARE(run.value(QStringLiteral("box")), QStringLiteral("found"));
        // Without a flag the diagnostics window stays hidden.
        QCOMPARE(run.value(QStringLiteral("program_windows")), QStringLiteral("1"));
        bool ok = false;
        const double hz = run.value(QStringLiteral("frequency")).toDouble(&ok);
        QVERIFY2(ok && hz > 0.0, qPrintable(run.report()));
        const double cents = 1200.0 * std::log2(hz / 660.0);
        QVERIFY2(std::abs(cents) <= 1.0, qPrintable(QStringLiteral("%1 Hz, %2 cents from 660 Hz").arg(hz, 0, 'f', 3).arg(cents, 0, 'f', 2)));
        QCOMPARE(run.value(QStringLiteral("exit")), QStringLiteral("0"));

        const QJsonObject saved = savedOptions();
        QVERIFY2(saved.value(QStringLiteral("windowSize")).isString(), qPrintable(readAll(config(QStringLiteral("options.json")))));
        QVERIFY(saved.value(QStringLiteral("windowPos")).isString());
        QVERIFY(!saved.value(QStringLiteral("windowPos")).toString().startsWith(QLatin1Char('-')));
        QCOMPARE(saved.value(QStringLiteral("circlesView")), QJsonValue(circlesView));
        QCOMPARE(readAll(config(QStringLiteral("wendle_v2.json"))), Lattice);
        // The chords are saved at shutdown; nothing of the save may be left beside them.
        const QStringList temporary = QDir(configDir()).entryList({ QStringLiteral(".temp.lmpr.*") }, QDir::AllEntries | QDir::Hidden);
        QVERIFY2(temporary.isEmpty(), qPrintable(temporary.join(QLatin1Char(' '))));
        if (box)
            QCOMPARE(readAll(config(QStringLiteral("options.json.bad"))), options);
    }

    // The right arrow steps from Sine past the end of the sorted menu to Bell.
    void stepsPatch()
    {
        const Run run = runHarness({ QStringLiteral("--no-play"), QStringLiteral("--step-patch") });
        QVERIFY2(run.status == 0, qPrintable(run.report()));
        QCOMPARE(run.value(QStringLiteral("patch_step")), QStringLiteral("made"));
        const QByteArray bell = readAll(sourceDir() + QStringLiteral("/patches/Bell.pd"));
        QVERIFY(!bell.isEmpty());
        QCOMPARE(readAll(config(QStringLiteral("patch/wendle_voice.pd"))), bell);
        QCOMPARE(savedOptions().value(QStringLiteral("defaultPatch")).toString(), QStringLiteral("Bell.pd"));
    }

    // Ctrl+comma opens the options window, found by the title it shows, and
    // closes it again; the cog button opens it, Escape closes it.
    void optionsWindow()
    {
        const Run run = runHarness({ QStringLiteral("--no-play"), QStringLiteral("--options-window") });
        QVERIFY2(run.status == 0, qPrintable(run.report()));
        for (const char* key : { "options_by_key", "options_by_button" })
            QCOMPARE(run.value(QLatin1String(key)), QStringLiteral("found"));
        for (const char* key : { "options_closed_by_key", "options_closed_by_escape" })
            QCOMPARE(run.value(QLatin1String(key)), QStringLiteral("yes"));
    }

    // With a flag the diagnostics window shows once start-up is over, beside
    // the main window rather than over its lattice, and holds the forwarded
    // messages: debug ones too, which never reach the log file.
    void diagnosticsWindow()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
            QSKIP("xclip not installed: the window's text is read through the clipboard (scripts/setup.sh installs it)");
        const Run run = runHarness({ QStringLiteral("--no-play"), QStringLiteral("--flags"), QStringLiteral("-all"),
                                     QStringLiteral("--diagnostics") });
        QVERIFY2(run.status == 0, qPrintable(run.report()));
        QCOMPARE(run.value(QStringLiteral("diagnostics")), QStringLiteral("found"));
        QCOMPARE(run.value(QStringLiteral("program_windows")), QStringLiteral("2"));
        // "x,y,width,height"
        const QStringList main = run.value(QStringLiteral("main_geometry")).split(QLatin1Char(','));
        const QStringList diagnostics = run.value(QStringLiteral("diagnostics_geometry")).split(QLatin1Char(','));
        QVERIFY2(main.size() == 4 && diagnostics.size() == 4, qPrintable(run.report()));
        const int middle = main[0].toInt() + main[2].toInt() / 2;
        QVERIFY2(diagnostics[0].toInt() > middle || diagnostics[0].toInt() + diagnostics[2].toInt() < middle, qPrintable(run.report()));
        // Logged when the options dialog lists the MIDI ports, after the diagnostics window exists.
        const QString text = QString::fromUtf8(readAll(run.value(QStringLiteral("diagnostics_text"))));
        const QRegularExpression forwarded(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]  Midi Output ports available:$"),
                                           QRegularExpression::MultilineOption);
        QVERIFY2(forwarded.match(text).hasMatch(), qPrintable(text));
    }

    void jackServerStops_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("stops") << false;
        QTest::newRow("stops and comes back") << true;
    }

    // The JACK server dies under a sounding note: the player is told, clicks
    // and patch changes go on at once, and the quit is quick and saves the
    // settings. Started again, at another rate, the server plays the note
    // again once the player has picked the audio device in the options.
    void jackServerStops()
    {
        QFETCH(bool, restart);
        QVERIFY(writeAll(config(QStringLiteral("options.json")), Options));
        const Run run = runHarness({ restart ? QStringLiteral("--server-restart") : QStringLiteral("--server-stop") });
        QVERIFY2(run.status == 0, qPrintable(run.report()));
        QCOMPARE(run.value(QStringLiteral("server_told")), QStringLiteral("yes"));
        QVERIFY2(run.value(QStringLiteral("patch_loaded")).endsWith(QStringLiteral("/Bell.pd")), qPrintable(run.report()));
        qInfo().noquote() << QStringLiteral("death seen after %1 ms, click lit after %2 ms, patch change %3 ms, "
                                            "recovery %4 ms, quit %5 ms")
                                 .arg(run.value(QStringLiteral("server_seen_ms")), run.value(QStringLiteral("click_lit_ms")),
                                      run.value(QStringLiteral("patch_loaded_ms")),
                                      restart ? run.value(QStringLiteral("recovered_ms")) : QStringLiteral("-"),
                                      run.value(QStringLiteral("quit_ms")));
        if (restart) {
            const double hz = run.value(QStringLiteral("frequency_after")).toDouble();
            QVERIFY2(std::abs(1200.0 * std::log2(hz / 660.0)) <= 1.0, qPrintable(run.report()));
        }
        QCOMPARE(run.value(QStringLiteral("exit")), QStringLiteral("0"));
        // The hand-over deadlines of the engine took 3 s and more.
        QVERIFY2(run.value(QStringLiteral("quit_ms")).toInt() < 2000, qPrintable(run.report()));
        // The settings of the session reached the file: the patch played
        // last, and the device the server's death took (the one device here).
        QCOMPARE(savedOptions().value(QStringLiteral("defaultPatch")).toString(),
                 restart ? QStringLiteral("Sine.pd") : QStringLiteral("Bell.pd"));
        QCOMPARE(savedOptions().value(QStringLiteral("audioDevice")).toInt(-1), 0);
    }

    // A file where the patch folder belongs stops start-up behind a box; the
    // program then ends with 0 and saves nothing.
    void stopsWhenPatchFolderIsAFile()
    {
        QVERIFY(writeAll(config(QStringLiteral("options.json")), Options));
        QVERIFY(writeAll(config(QStringLiteral("patch")), "not a folder\n"));
        const Run run = runHarness({ QStringLiteral("--box"), QStringLiteral("--expect-stop") });
        QVERIFY2(run.status == 0, qPrintable(run.report()));
        QCOMPARE(run.value(QStringLiteral("box")), QStringLiteral("found"));
        QCOMPARE(run.value(QStringLiteral("window")), QStringLiteral("missing"));
        QCOMPARE(run.value(QStringLiteral("exit")), QStringLiteral("0"));
        QCOMPARE(readAll(config(QStringLiteral("options.json"))), Options);
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
