// The voice table and the MIDI it sends, through a long random run of what a
// player does: the engine with the program's own patches, processed offline,
// the real Interface and RtMidi output on a private JACK server, and every
// message read as it leaves for the port. After every step the voice table
// must hold together, and what a synth has heard must be what sounds.
//
// Each row runs seeds 1 to 8, which all found faults of the voice table and
// the MIDI output that have since been mended. WENDLE_VOICE_SEED=<n> replays
// one seed, WENDLE_VOICE_SEED=random draws one and prints it;
// WENDLE_VOICE_STEPS=<n> sets the length of a run.
#include "EngineCommandType.h"
#include "EngineRig.h"
#include "Interface.h"
#include "JackServer.h"
#include "MidiOutRtMidi.h"
#include "MidiPeer.h"
#include "PatchFolder.h"
#include "PdPlayerTestSupport.h"
#include "SynthModel.h"
#include "WendleNoteEvent.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

using namespace PdPlayerTest;

namespace {

constexpr int Voices = 24; // the patch's and the engine's
// A released voice of the patches falls silent within 320 ms: 240 callbacks
// of 64 frames at 48 kHz.
constexpr int StopCallbacks = 300;

double noteOf(float f)
{
    return 12.0 * std::log2(double(f) / 440.0) + 69.0;
}

// Every message as it leaves for the port.
class TappedOutput : public MidiOutRtMidi
{
public:
    TappedOutput()
        : MidiOutRtMidi(Api::Jack)
    {
    }

    // What was sent since the last take, once the queue has gone out:
    // setting the channel it has drains the queue and changes nothing.
    QList<QByteArray> take()
    {
        setMidiChannel(midiChannel());
        QMutexLocker lock(&mMutex);
        return std::exchange(mSent, {});
    }

protected:
    void messageSent(const quint8* bytes, int size) override
    {
        QMutexLocker lock(&mMutex);
        mSent << QByteArray(reinterpret_cast<const char*>(bytes), size);
    }

private:
    QMutex mMutex;
    QList<QByteArray> mSent;
};

// The Interface, with a synth that hears each instruction's messages as they
// go, so that every note it plays is known by the voice that started it.
class ListeningInterface : public Interface
{
public:
    explicit ListeningInterface(PdPlayer* engine)
        : Interface(new TappedOutput)
        , mEngine(engine)
    {
        for (auto& keys : owner)
            keys.fill(-1);
        limit.fill(200);
    }

    TappedOutput* output() const { return static_cast<TappedOutput*>(midiOutput()); }

    using Interface::receiveInstructions;
    void receiveInstructions(int parameter, const int* voices, const float* value1, const float* value2,
                             int count) override
    {
        hear(false);
        Interface::receiveInstructions(parameter, voices, value1, value2, count);
        if (count <= 0 || !output()->portOpen())
            return;
        int busy = 0;
        for (int c = 0; c < 16; ++c)
            busy += synth.channelSounds(c) ? 1 : 0;
        const bool start = parameter == 1;
        const int notes = hear(true, start ? voices[0] : -1, value1[0]);
        for (int i = 0; i < count && (start || parameter == 2); ++i)
            frequency[size_t(voices[i])] = value1[i];
        if (start) {
            seqId[size_t(voices[0])] = mEngine->voiceAt(voices[0]).seqId;
            noteless[size_t(voices[0])] = notes == 0;
            if (notes == 0 && !(mpe && busy == 16))
                faults << QStringLiteral("voice %1 started without a note, %2 channels busy").arg(voices[0]).arg(busy);
        }
    }

    // Takes what was sent, from an engine instruction or from the GUI side;
    // `voice` and `f` belong to a voice start. Returns the note ons.
    int hear(bool instruction, int voice = -1, float f = 0.0f)
    {
        int notes = 0;
        for (const QByteArray& m : output()->take()) {
            const int status = quint8(m.at(0)), c = status & 0x0F;
            if (instruction && (status & 0xF0) == 0xE0)
                limit[size_t(c)] = std::numeric_limits<int>::max();
            if ((status & 0xF0) == 0x90 && m.size() == 3 && m.at(2) != 0) {
                ++notes;
                const int key = m.at(1);
                if (synth.isOn(c, key) || (mpe && synth.channelSounds(c)))
                    faults << QStringLiteral("note on for a %1 already on: %2").arg(mpe ? "channel" : "key", MidiPeer::hex(m));
                if (voice < 0)
                    faults << QStringLiteral("note on outside a voice start: %1").arg(MidiPeer::hex(m));
                owner[size_t(c)][size_t(key)] = voice;
                startFrequency[size_t(c)][size_t(key)] = f;
            }
            synth.feed(m);
            for (int ch = 0; ch < 16; ++ch)
                limit[size_t(ch)] = std::min(limit[size_t(ch)], synth.rangeCents(ch) > 0 ? synth.rangeCents(ch) : 200);
        }
        return notes;
    }

    SynthModel synth;
    bool mpe = false;
    QStringList faults;
    // Per channel and key: the voice whose start put the note there, and its frequency then.
    std::array<std::array<int, 128>, 16> owner {};
    std::array<std::array<float, 128>, 16> startFrequency {};
    // The smallest range each channel's bend went out under since the audio
    // thread last computed it: how far its note may move from its start.
    std::array<int, 16> limit {};
    // Per voice: the note its last start was for, the frequency MIDI last
    // gave it, and whether that start found no MPE channel.
    std::array<quint32, PdPlayer::MaxVoices> seqId {};
    std::array<float, PdPlayer::MaxVoices> frequency {};
    std::array<bool, PdPlayer::MaxVoices> noteless {};

private:
    PdPlayer* mEngine;
};

// The commands a player's controls post, and how often each comes.
struct Move
{
    qint32 type;
    int weight;
};
const Move Moves[] = {
    { ToggleRatioNote, 30 }, { TogglePathNote, 4 }, { ToggleNodeSelection, 7 }, { SelectSounding, 2 },
    { DeselectAll, 2 }, { SetGlissOne, 5 }, { SetGlissTwo, 5 }, { SetMacro1, 2 }, { ResetSelectedNodes, 1 },
    { ResetSelectedNodesAndDeselect, 1 }, { ResetAlteredNodes, 1 }, { ResetAlteredNodesAndDeselect, 1 },
    { ResetAllParameters, 1 }, { ResetAllParametersAndDeselect, 1 }, { NodeResetGlissOne, 1 },
    { NodeResetGlissTwo, 1 }, { NodeResetGliss, 1 }, { ResetNode, 2 }, { SetMonophonic, 3 }, { SetHold, 3 },
    { AllNotesOff, 2 }, { AllNotesOffExceptHeld, 1 }, { ReplaySelection, 1 }, { TransposeByPrime, 3 },
    { SetBaseFrequency, 2 },
};

// Around 1/1, with two that lie outside what the patch and MIDI sound.
const int Pool[][2] = { { 1, 1 }, { 3, 2 }, { 5, 4 }, { 7, 4 }, { 9, 8 }, { 11, 8 }, { 13, 8 }, { 6, 5 }, { 8, 7 },
                        { 15, 8 }, { 4, 3 }, { 5, 3 }, { 1, 2 }, { 3, 4 }, { 2, 1 }, { 3, 1 }, { 7, 2 }, { 5, 8 },
                        { 1, 4 }, { 8, 1 }, { 45, 32 }, { 27, 16 }, { 21, 16 }, { 17, 16 }, { 19, 16 }, { 1, 64 },
                        { 64, 1 } };

} // namespace

class TestVoiceSequence : public QObject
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
        initLibpd();
        mServer = std::make_unique<JackServer>(JackServer::uniqueName("wendle-voices"));
        QVERIFY2(mServer->isRunning(), qPrintable(mServer->error()));
        mPeer = std::make_unique<MidiPeer>(JackServer::uniqueName("wendle-synth"));
        QVERIFY2(mPeer->isReady(), qPrintable(mPeer->error()));
    }

    void cleanupTestCase()
    {
        mPeer.reset();
        mServer.reset();
    }

    void randomPlay_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<quint32>("seed");
        const QByteArray chosen = qgetenv("WENDLE_VOICE_SEED");
        QList<quint32> seeds { 1, 2, 3, 4, 5, 6, 7, 8 };
        if (chosen == "random") {
            seeds = { QRandomGenerator::global()->generate() };
            qInfo().noquote() << QStringLiteral("seed %1 (WENDLE_VOICE_SEED=%1)").arg(seeds[0]);
        } else if (!chosen.isEmpty()) {
            bool ok = false;
            seeds = { chosen.toUInt(&ok) };
            QVERIFY2(ok, "WENDLE_VOICE_SEED is a number or \"random\"");
        }
        for (const auto& [name, channel] : { std::pair { "channel mode", 0 }, { "MPE", -1 } }) {
            for (quint32 seed : seeds)
                QTest::addRow("%s, seed %u", name, seed) << channel << seed;
        }
    }

    void randomPlay()
    {
        QFETCH(int, channel);
        QFETCH(quint32, seed);
        initTest();
        const int steps = qEnvironmentVariableIsSet("WENDLE_VOICE_STEPS") ? qEnvironmentVariableIntValue("WENDLE_VOICE_STEPS") : 1000;
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return int(random() % quint32(n)); };
        const auto chance = [&](int percent) { return pick(100) < percent; };

        EngineRig rig;
        PdPlayer& player = *rig;
        PatchFolder folder(Voices, QStringLiteral("Sine.pd"));
        const auto open = [&] { return player.loadPendingPatch(folder.path(), QStringLiteral("wendle_main.pd")); };
        player.setMaxVoices(Voices);
        player.setGlissRanges(200.0f, 50.0f);
        player.setGlissRangeOptions(200.0f, 50.0f);
        QVERIFY(folder.isValid() && open());
        ListeningInterface iface(&player);
        TappedOutput* output = iface.output();
        iface.mpe = channel == -1;
        iface.attachEngine(&player);
        QVERIFY(output->openPortByName(mPeer->port()) && output->setMidiChannel(channel) && output->setPitchBendRange(450));

        QStringList history;
        int step = 0;
        const auto explain = qScopeGuard([&] {
            if (QTest::currentTestFailed())
                qInfo().noquote() << QStringLiteral("seed %1 (WENDLE_VOICE_SEED=%1), step %2; the last steps:\n  %3")
                                         .arg(seed)
                                         .arg(step)
                                         .arg(history.mid(std::max<qsizetype>(0, history.size() - 25)).join("\n  "));
        });

        // What the open patch was last given per voice, and how long each
        // voice has waited in release since its last gate 0 there.
        std::array<float, PdPlayer::MaxVoices> patchFrequency {}, patchGate {};
        std::array<int, PdPlayer::MaxVoices> releaseAge {};
        const auto heardByPatch = [&] {
            for (const Sent& s : sent()) {
                const size_t v = size_t(s.voice - 1);
                if (s.parameter == 2)
                    patchFrequency[v] = s.value;
                if (s.parameter == 1) {
                    patchGate[v] = s.value;
                    releaseAge[v] = 0;
                }
            }
            clearSent();
        };
        const auto run = [&](int callbacks) {
            heardByPatch();
            for (int i = 0; i < callbacks; ++i) {
                rig.run();
                heardByPatch();
                for (int v = 0; v < Voices; ++v)
                    releaseAge[size_t(v)] = player.voiceAt(v).inRelease && player.hasPatch() ? releaseAge[size_t(v)] + 1 : 0;
            }
            player.deliverReports();
        };

        const auto play = [&]() -> QString {
            if (chance(4)) {
                const int ranges[] = { 300, 450, 700, 1300 };
                const int r = ranges[pick(4)];
                output->setPitchBendRange(r);
                return QStringLiteral("range %1").arg(r);
            }
            if (chance(2)) {
                const bool soft = chance(50);
                player.setSoftNodeReset(soft);
                return soft ? QStringLiteral("soft resets") : QStringLiteral("hard resets");
            }
            if (chance(10)) {
                const int callbacks = 1 + pick(chance(30) ? 300 : 20);
                run(callbacks);
                return QStringLiteral("%1 callbacks").arg(callbacks);
            }
            // One command, or a chord of note toggles in one callback.
            const int total = std::accumulate(std::begin(Moves), std::end(Moves), 0, [](int n, const Move& m) { return n + m.weight; });
            int w = pick(total);
            const Move* move = Moves;
            while (w >= move->weight)
                w -= (move++)->weight;
            QStringList done;
            for (int n = move->type == ToggleRatioNote && chance(15) ? 3 + pick(8) : 1; n > 0; --n) {
                const float transpositions[] = { 3, -3, 5, -5, 2, -2, 0 }, bases[] = { 440.0f, 220.0f, 261.63f, 415.3f };
                float value = float(pick(1001)) / 1000.0f;
                if (move->type == ToggleRatioNote)
                    value = chance(80) ? 1.0f : 2.0f;
                else if (move->type == TransposeByPrime)
                    value = transpositions[pick(7)];
                else if (move->type == SetBaseFrequency)
                    value = bases[pick(4)];
                else if (move->type == SetMonophonic || move->type == SetHold || move->type == ResetNode)
                    value = float(pick(2));
                const auto& r = Pool[pick(int(std::size(Pool)))];
                const int primes[] = { 2, 3, 5, 7 };
                WendlePath path;
                for (int k = 1 + pick(2); k > 0; --k)
                    path.append(qint8(primes[pick(4)] * (chance(50) ? 1 : -1)));
                const WendleNoteEvent e(move->type, value, path, WendleRatio(quint64(r[0]), quint64(r[1])));
                chance(20) ? rig.postSerial(e) : rig.post(e);
                done << QStringLiteral("%1 %2 %3/%4 %5").arg(engineCommandTypeName(move->type)).arg(value).arg(r[0]).arg(r[1]).arg(path.toString());
            }
            return done.join(", ");
        };

        // Empty when the voice table and what the synth heard agree.
        const auto check = [&]() -> QString {
            iface.hear(false);
            if (!iface.faults.isEmpty())
                return iface.faults.join('\n');
            QHash<WendleRatio, bool> mapped;
            for (int i = 0; i < PdPlayer::MaxVoices; ++i) {
                const Voice& v = player.voiceAt(i);
                const QString name = QStringLiteral("voice %1 (%2)").arg(i).arg(v.ratio.toString(false));
                if (v.seqId == 0 && (v.inRelease || v.mapped))
                    return name + QStringLiteral(" is free but in release or mapped");
                if (v.seqId != 0 && (i >= Voices || v.voice != i || (!v.inRelease && !v.mapped)))
                    return name + QStringLiteral(" is taken beyond the maximum, under another index, or sounds unmapped");
                if (releaseAge[size_t(i)] > StopCallbacks)
                    return name + QStringLiteral(" has waited in release for %1 callbacks of an open patch").arg(releaseAge[size_t(i)]);
                if (v.seqId != 0 && v.mapped && std::exchange(mapped[v.ratio], true))
                    return name + QStringLiteral(": its ratio is mapped twice");
            }
            // Every note the synth plays is the current note of a sounding voice, at its pitch.
            QSet<int> withNote;
            for (int c = 0; c < 16; ++c) {
                for (int k = 0; k < 128; ++k) {
                    if (!iface.synth.isOn(c, k))
                        continue;
                    const int o = iface.owner[size_t(c)][size_t(k)];
                    const QString note = QStringLiteral("note %1/%2 of voice %3").arg(c).arg(k).arg(o);
                    if (o < 0 || !player.voiceAt(o).sounds() || iface.seqId[size_t(o)] != player.voiceAt(o).seqId)
                        return note + QStringLiteral(" hangs: no current note of a sounding voice has it");
                    if (!iface.mpe && (c != channel || k != MidiOutput::KeyOffset + o))
                        return note + QStringLiteral(" is not the voice's key");
                    withNote.insert(o);
                    const float f = iface.frequency[size_t(o)];
                    if (patchFrequency[size_t(o)] != f || patchGate[size_t(o)] != 1.0f)
                        return note + QStringLiteral(": MIDI has %1 Hz, the patch %2 Hz with gate %3")
                                          .arg(f)
                                          .arg(patchFrequency[size_t(o)])
                                          .arg(patchGate[size_t(o)]);
                    // MIDI limits what lies beyond its notes, and an MPE note's
                    // moves to its range less 50 cents.
                    const double moved = (noteOf(f) - noteOf(iface.startFrequency[size_t(c)][size_t(k)])) * 100.0;
                    if (noteOf(f) < 0.0 || noteOf(f) >= 127.99 || (iface.mpe && std::abs(moved) > iface.limit[size_t(c)] - 51))
                        continue;
                    const double off = (iface.synth.pitch(c, k) - noteOf(f)) * 100.0;
                    if (std::abs(off) > 1.0)
                        return note + QStringLiteral(" sounds %1 cents off %2 Hz").arg(off).arg(f);
                }
            }
            // A voice goes without its note only when its start found every MPE channel taken.
            for (int i = 0; i < Voices; ++i) {
                const Voice& v = player.voiceAt(i);
                if (v.sounds() && iface.seqId[size_t(i)] == v.seqId && !iface.noteless[size_t(i)] && !withNote.contains(i))
                    return QStringLiteral("voice %1 sounds without its MIDI note").arg(i);
            }
            return QString();
        };

        bool closed = false;
        for (step = 0; step < steps; ++step) {
            QString what;
            if (!closed && chance(1)) {
                player.unloadPatch();
                closed = true;
                what = QStringLiteral("patch closed");
            } else if (closed && chance(30)) {
                // A new patch has heard nothing yet.
                heardByPatch();
                patchFrequency.fill(0.0f);
                patchGate.fill(0.0f);
                what = QStringLiteral("patch opened: %1").arg(open());
                rig.post(WendleEvent(MasterVolumeSet, 0.8f));
                closed = false;
            } else {
                what = play();
            }
            run(1);
            history << QStringLiteral("%1: %2").arg(step).arg(what);
            const QString fault = check();
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
        }

        // Everything ends: no key or channel left on, every voice free.
        history << QStringLiteral("all notes off, then the voices' stops");
        QVERIFY(!closed || open());
        rig.post(WendleEvent(AllNotesOff));
        const auto taken = [&] {
            int n = 0;
            for (int v = 0; v < PdPlayer::MaxVoices; ++v)
                n += player.voiceAt(v).seqId != 0 ? 1 : 0;
            return n;
        };
        for (int i = 0; i < 2 * StopCallbacks && taken() > 0; ++i)
            run(1);
        const QString fault = check();
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(taken(), 0);
        QVERIFY2(iface.synth.sounding().isEmpty(), qPrintable(iface.synth.sounding().join(' ')));
    }
};

QTEST_GUILESS_MAIN(TestVoiceSequence)
#include "tst_voicesequence.moc"
