// What the audio thread calls that could make it wait: every allocation, free
// and lock on the thread that runs the callbacks, counted over notes, chords
// and glisses with the program's own patches and MIDI out. Our C++ allocates
// through operator new, replaced here; libpd is linked in statically, so the
// linker's --wrap sees its calls to the C allocator and to pthread locks, and
// those of our own static libraries. The patch's open and close lie outside
// the count, as does a first round that lets what grows once grow.
// And libpd's one caller: a device change leaves libpd alone while a callback
// of a stream whose server died is still inside the engine.
#include "EngineCommandType.h"
#include "InstructionSink.h"
#include "Interface.h"
#include "JackServer.h"
#include "MidiOutRtMidi.h"
#include "MidiPeer.h"
#include "PaAudioOutput.h"
#include "PatchFolder.h"
#include "PdPlayer.h"
#include "WendleNodeSelectToggleEvent.h"
#include "WendleNoteEvent.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <thread>

#include "z_libpd.h"

// The JACK server is started from a process that already runs threads.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}

namespace {

thread_local bool tCounting = false;
std::atomic<int> gAllocations { 0 };
std::atomic<int> gFrees { 0 };
std::atomic<int> gLocks { 0 };

void count(std::atomic<int>& counter)
{
    if (tCounting)
        counter.fetch_add(1, std::memory_order_relaxed);
}

// Set while a callback is held inside the engine, and libpd_init_audio's
// calls made meanwhile.
std::atomic<bool> gCallbackHeld { false };
std::atomic<int> gInitAudioWhileHeld { 0 };

// Holds the callback that hands it an instruction until it is released.
class HoldingSink : public InstructionSink
{
public:
    std::atomic<bool> released { false };
    void receiveInstructions(int, const int*, const float*, const float*, int) override
    {
        gCallbackHeld.store(true);
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gCallbackHeld.store(false);
    }
};

} // namespace

// What --wrap hands here; each passes the call on to the real function.
#define WRAP(Result, name, counter, params, args)                                                                      \
    Result __real_##name params;                                                                                       \
    Result __wrap_##name params                                                                                        \
    {                                                                                                                  \
        count(counter);                                                                                                \
        return __real_##name args;                                                                                     \
    }
extern "C" {
WRAP(void*, malloc, gAllocations, (size_t size), (size))
WRAP(void*, calloc, gAllocations, (size_t n, size_t size), (n, size))
WRAP(void*, realloc, gAllocations, (void* p, size_t size), (p, size))
WRAP(int, pthread_mutex_lock, gLocks, (pthread_mutex_t * m), (m))
WRAP(int, pthread_mutex_trylock, gLocks, (pthread_mutex_t * m), (m))

int __real_libpd_init_audio(int inChannels, int outChannels, int sampleRate);
int __wrap_libpd_init_audio(int inChannels, int outChannels, int sampleRate)
{
    if (gCallbackHeld.load())
        gInitAudioWhileHeld.fetch_add(1);
    return __real_libpd_init_audio(inChannels, outChannels, sampleRate);
}

void __real_free(void* p);
void __wrap_free(void* p)
{
    if (p)
        count(gFrees);
    __real_free(p);
}
}

void* operator new(std::size_t size)
{
    count(gAllocations);
    if (void* p = __real_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align)
{
    count(gAllocations);
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), std::size_t(align)), size ? size : 1) == 0)
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    if (p)
        count(gFrees);
    __real_free(p);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    operator delete(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}

class TestAudioThreadCalls : public QObject
{
    Q_OBJECT

    std::unique_ptr<JackServer> mServer;
    std::unique_ptr<MidiPeer> mPeer;

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        const QString missing = JackServer::missingTool({ "jackd", "jack_lsp" });
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing + " not installed: this test needs the jackd2 package (scripts/setup.sh installs it)"));
        QVERIFY(PdPlayer::initLibpd());
        QCOMPARE(libpd_init_audio(0, 2, 48000), 0);
        mServer = std::make_unique<JackServer>(JackServer::uniqueName("wendle-calls"));
        QVERIFY2(mServer->isRunning(), qPrintable(mServer->error()));
        mPeer = std::make_unique<MidiPeer>(JackServer::uniqueName("wendle-synth"));
        QVERIFY2(mPeer->isReady(), qPrintable(mPeer->error()));
    }

    void cleanupTestCase()
    {
        mPeer.reset();
        mServer.reset();
    }

    void nothingThatWaits_data()
    {
        QTest::addColumn<QString>("voicePatch");
        QTest::addColumn<int>("channel");
        QTest::newRow("Sine, MTS") << "Sine.pd" << 0;
        QTest::newRow("Saw, MPE") << "Saw.pd" << -1;
        QTest::newRow("Organ, MTS") << "Organ.pd" << 0;
        QTest::newRow("Bell, MPE") << "Bell.pd" << -1;
    }

    void nothingThatWaits()
    {
        QFETCH(QString, voicePatch);
        QFETCH(int, channel);
        PdPlayer player;
        QVERIFY(player.createRings());
        PatchFolder folder(24, voicePatch);
        player.setMaxVoices(24);
        QVERIFY(folder.isValid() && player.loadPendingPatch(folder.path(), QStringLiteral("wendle_main.pd")));
        Interface iface(new MidiOutRtMidi(MidiOutRtMidi::Api::Jack));
        iface.attachEngine(&player);
        QVERIFY(iface.midiOutput()->openPortByName(mPeer->port()) && iface.midiOutput()->setMidiChannel(channel));

        // The stream: callbacks of 256 frames as fast as they come, counted
        // while `count` is set.
        std::atomic<bool> running { true }, count { false };
        std::atomic<quint64> callbacks { 0 };
        player.setStreamRunning(true);
        std::thread audio([&] {
            float out[2 * 256];
            while (running.load(std::memory_order_acquire)) {
                tCounting = count.load(std::memory_order_acquire);
                player.processCallback(out, 256, false);
                tCounting = false;
                callbacks.fetch_add(1, std::memory_order_release);
            }
        });
        // Lets the audio thread run `n` more callbacks: a release of 320 ms is 60 of them.
        bool stalled = false;
        const auto play = [&](quint64 n) {
            const quint64 until = callbacks.load() + n;
            const QDeadlineTimer deadline(10000);
            while (callbacks.load() < until && !(stalled = deadline.hasExpired()))
                std::this_thread::yield();
        };
        const auto post = [&](const WendleEvent& e) { player.guiCommandBuffer().post(&e); };
        const auto toggle = [&](quint64 n, quint64 d) { post(WendleNoteEvent(ToggleRatioNote, 1.0f, WendlePath(), WendleRatio(n, d))); };
        const auto round = [&] {
            post(WendleEvent(MasterVolumeSet, 0.8f));
            for (int i = 0; i < 3; ++i) {
                toggle(3, 2); // a note
                play(5);
                toggle(3, 2);
                for (const auto& [n, d] : { std::pair { 5u, 4u }, { 7u, 4u }, { 11u, 8u }, { 1u, 1u } }) // a chord
                    toggle(n, d);
                play(5);
                post(WendleNodeSelectToggleEvent(ToggleNodeSelection, 1.0f, WendleRatio(5, 4)));
                for (float g = 0.3f; g < 0.8f; g += 0.1f) { // a gliss
                    post(WendleEvent(SetGlissOne, g));
                    play(1);
                }
                post(WendleEvent(AllNotesOff));
                post(WendleNodeSelectToggleEvent(ToggleNodeSelection, 1.0f, WendleRatio(5, 4)));
                post(WendleEvent(NodeResetGliss));
                play(80);
            }
        };
        round();
        gAllocations.store(0);
        gFrees.store(0);
        gLocks.store(0);
        const quint64 first = callbacks.load();
        count.store(true, std::memory_order_release);
        round();
        count.store(false, std::memory_order_release);
        const quint64 counted = callbacks.load() - first;
        play(2);
        running.store(false, std::memory_order_release);
        audio.join();
        player.setStreamRunning(false);
        player.deliverReports();
        player.unloadPatch();
        QVERIFY2(!stalled, "the audio thread stopped running callbacks");

        qInfo().noquote() << QStringLiteral("%1: about %2 callbacks, %3 allocations, %4 frees, %5 locks")
                                 .arg(QLatin1String(QTest::currentDataTag()))
                                 .arg(counted)
                                 .arg(gAllocations.load())
                                 .arg(gFrees.load())
                                 .arg(gLocks.load());
        QCOMPARE(gAllocations.load(), 0);
        QCOMPARE(gFrees.load(), 0);
        QCOMPARE(gLocks.load(), 0);
    }

    // PortAudio reports a JACK stream whose server died inactive without
    // waiting for its callback. Last, since PortAudio stays bound to the
    // dead server; on a server of its own, as libjack serves one at a time.
    void deviceChangeWhileACallbackIsInside()
    {
        mPeer.reset();
        mServer.reset();
        auto server = std::make_unique<JackServer>(JackServer::uniqueName("wendle-dies"));
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        PdPlayer player;
        QVERIFY(player.createRings());
        PatchFolder folder(4, QStringLiteral("Sine.pd"));
        QVERIFY(folder.isValid() && player.loadPendingPatch(folder.path(), QStringLiteral("wendle_main.pd")));
        HoldingSink sink;
        player.setInstructionSink(&sink);
        player.setInterfaceActive(true);
        PaAudioOutput output;
        // However the test ends, the callback leaves before what it uses goes.
        const auto leave = qScopeGuard([&] {
            sink.released.store(true);
            player.streamCallbacksDone(QDeadlineTimer(10000));
        });
        QVERIFY(output.init(256, -1, &player));
        const int system = int(output.deviceNames().indexOf(QStringLiteral("JACK Audio Connection Kit: system")));
        QVERIFY(system >= 0 && (output.selectedIndex() == system || output.selectDevice(system)));

        const WendleNoteEvent note(ToggleRatioNote, 1.0f, WendlePath(), WendleRatio(3, 2));
        player.guiCommandBuffer().post(&note);
        QTRY_VERIFY_WITH_TIMEOUT(gCallbackHeld.load(), 10000);
        server.reset();
        QTRY_VERIFY_WITH_TIMEOUT(output.streamServerGone(), 10000);
        QVERIFY(!output.selectDevice(system));
        QCOMPARE(gInitAudioWhileHeld.load(), 0);

        // Once it has left, the GUI thread calls libpd again.
        sink.released.store(true);
        player.unloadPatch();
        QVERIFY(!player.hasPatch());
    }
};

QTEST_GUILESS_MAIN(TestAudioThreadCalls)
#include "tst_audiothreadcalls.moc"
