// A JACK server that dies under the playing instrument and is started again:
// the engine runs on without a stream, and a device and a port picked once a
// server runs again bring the sound and MIDI back, in the same process.
#include "EngineCommandType.h"
#include "Interface.h"
#include "JackServer.h"
#include "MidiOutRtMidi.h"
#include "MidiPeer.h"
#include "PaAudioOutput.h"
#include "PatchFolder.h"
#include "PdPlayer.h"
#include "SignalMeasure.h"
#include "WendleNoteEvent.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>

// The JACK servers are started from a process that already runs threads.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}

namespace {

const QString SystemDevice = QStringLiteral("JACK Audio Connection Kit: system");

QtMessageHandler gPrevious = nullptr;
QStringList gCriticals;

void keepCriticals(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtCriticalMsg)
        gCriticals << message;
    gPrevious(type, context, message);
}

} // namespace

class TestServerRestart : public QObject
{
    Q_OBJECT

    // The tone JACK hears from this process's PortAudio client: within a cent of `hz`.
    void expectHeard(double hz, int rate)
    {
        const QStringList ports = JackServer::ports().filter(QRegularExpression("^PortAudio[^:]*:out_\\d+$"));
        QVERIFY2(ports.size() == 2, qPrintable(JackServer::ports().join(' ')));
        std::vector<float> channels[2];
        int fileRate = 0;
        QString error;
        QVERIFY2(JackServer::record(ports, 2, channels, &fileRate, &error), qPrintable(error));
        QCOMPARE(fileRate, rate);
        const double measured = SignalMeasure::medianPeriodFrequency(channels[0], rate);
        QVERIFY2(std::abs(SignalMeasure::centsBetween(measured, hz)) <= 1.0, qPrintable(QString::number(measured)));
    }

private slots:
    void initTestCase()
    {
        const QString missing = JackServer::missingTool({ "jackd", "jack_lsp", "jack_rec" });
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing + " not installed: this test needs the jackd2 package (scripts/setup.sh installs it)"));
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        gPrevious = qInstallMessageHandler(keepCriticals);
        QVERIFY(PdPlayer::initLibpd());
    }

    void cleanupTestCase() { qInstallMessageHandler(gPrevious); }

    void serverDiesAndComesBack()
    {
        const QString name = JackServer::uniqueName("wendle-restart");
        auto server = std::make_unique<JackServer>(name, 48000);
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        auto peer = std::make_unique<MidiPeer>(JackServer::uniqueName("wendle-synth"));
        QVERIFY2(peer->isReady(), qPrintable(peer->error()));

        PdPlayer player;
        QVERIFY(player.createRings());
        PatchFolder folder(8, QStringLiteral("Sine.pd"));
        QVERIFY(folder.isValid());
        Interface iface(new MidiOutRtMidi(MidiOutRtMidi::Api::Jack));
        iface.attachEngine(&player);
        MidiOutput& midi = *iface.midiOutput();
        QVERIFY(midi.openPortByName(peer->port()));
        // Opened before the stream, which ThreadSanitizer could not follow
        // through the hand-over's wait condition in an uninstrumented Qt.
        QVERIFY(player.loadPendingPatch(folder.path(), QStringLiteral("wendle_main.pd")));
        PaAudioOutput output;
        QVERIFY(output.init(256, -1, &player));
        const int system = int(output.deviceNames().indexOf(SystemDevice));
        QVERIFY(system >= 0 && (output.selectedIndex() == system || output.selectDevice(system)));
        QVERIFY(player.streamRunning());

        // The test's own client leaves first: the clients left are the instrument's.
        peer.reset();
        QSignalSpy lost(&output, &AudioOutput::streamLost);
        gCriticals.clear();
        QVERIFY(server->kill());
        QElapsedTimer sinceDeath;
        sinceDeath.start();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 5000);
        qInfo() << "the death was seen after" << sinceDeath.elapsed() << "ms";
        QVERIFY2(sinceDeath.elapsed() < 1000, qPrintable(QString::number(sinceDeath.elapsed())));
        QVERIFY(!player.streamRunning() && !output.hasStream());

        // The GUI thread runs the engine: a note and a patch change go through at once.
        QSignalSpy toggled(&player, &PdPlayer::noteToggled);
        const WendleNoteEvent fifth(ToggleRatioNote, 1.0f, WendlePath(), WendleRatio(3, 2));
        player.guiCommandBuffer().post(&fifth);
        QTRY_COMPARE(toggled.size(), 1);
        QVERIFY(player.getAllSoundingRatios().contains(WendleRatio(3, 2)));
        player.unloadPatch();
        QVERIFY(player.loadPendingPatch(folder.path(), QStringLiteral("wendle_main.pd")));
        QVERIFY2(gCriticals.filter("did not").isEmpty(), qPrintable(gCriticals.join('\n')));

        // The server is started again, at another rate; the device and a
        // port picked from fresh lists play again.
        server = std::make_unique<JackServer>(name, 44100);
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        peer = std::make_unique<MidiPeer>(JackServer::uniqueName("wendle-synth"));
        QVERIFY2(peer->isReady(), qPrintable(peer->error()));
        const int again = int(output.deviceNames().indexOf(SystemDevice));
        QVERIFY(again >= 0 && output.selectDevice(again));
        QCOMPARE(output.sampleRate(), 44100);
        const WendleEvent volume(MasterVolumeSet, 0.8f);
        player.guiCommandBuffer().post(&volume);
        expectHeard(660.0, 44100);
        QVERIFY(midi.portNames().contains(peer->port()));
        QVERIFY(midi.openPortByName(peer->port()));
        const WendleNoteEvent third(ToggleRatioNote, 1.0f, WendlePath(), WendleRatio(5, 4));
        player.guiCommandBuffer().post(&third);
        // Its retune and note on, on key 32 + its voice.
        QVERIFY2(peer->waitFor([](const MidiPeer::Messages& m) {
            return std::any_of(m.begin(), m.end(), [](const QByteArray& b) { return quint8(b[0]) == 0x90; });
        }),
                 qPrintable(peer->account()));

        output.term();
        midi.term();
        peer.reset();
    }
};

QTEST_GUILESS_MAIN(TestServerRestart)
#include "tst_serverrestart.moc"
