/*
 * Exercises PdPlayer's side that faces the Pd patch and the audio thread. Each test builds an
 * EngineRig, drives it with toggles, commands and libpd messages, and checks three things: the
 * signals caught by SignalLog, the warnings caught by WarningCatcher, and the per-voice messages
 * returned by sent(). Patch reports such as voice-stop and the macro answer reach the player
 * through its libpd hook, while warnings and some signals only show on the GUI side after
 * rig.deliver(). The patch tests load engine_macros.pd or engine_latemacros.pd from dataDir(), and
 * two tests run a real second thread against the rig. Qt Test calls initTestCase once, and init
 * before every test function and data row.
 */
#include "EngineCommand.h"
#include "EngineCommandType.h"
#include "EngineRig.h"
#include "PdPlayerTestSupport.h"
#include "SignalLog.h"
#include "StreamThread.h"
#include "WarningCatcher.h"
#include "WendleNoteEvent.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "z_libpd.h"

using namespace PdPlayerTest;

// The patch and the audio thread: macro names, open and close, the patch's
// stop reports, what the callback writes and publishes.
class TestPdPlayerPatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initLibpd(); }
    void init() { initTest(); }

    // Rows: source is the list's receiver name, number its single float, valid whether voice index
    // 0 ends free, and warns whether the one warning is expected. Patch voice numbers start at 1,
    // so 1 names voice index 0. The numbers 0, 5 (past the four voices), 1.5, NaN and infinity
    // name no voice and warn. A list to another name or a symbol atom is ignored without a
    // warning.
    void voiceStop_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<float>("number");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("warns");
        QTest::newRow("1") << "voice-stop" << 1.0f << true << false;
        QTest::newRow("0") << "voice-stop" << 0.0f << false << true;
        QTest::newRow("beyond the voices") << "voice-stop" << 5.0f << false << true;
        QTest::newRow("1.5") << "voice-stop" << 1.5f << false << true;
        QTest::newRow("NaN") << "voice-stop" << NaN << false << true;
        QTest::newRow("infinity") << "voice-stop" << Inf << false << true;
        QTest::newRow("other list") << "voice-stopped" << 1.0f << false << false;
        QTest::newRow("a symbol") << "symbol" << 1.0f << false << false;
    }

    // Four voices; toggling 5/4 twice starts it on voice index 0 and then releases it, so that
    // voice waits in release for the stop report this test sends by hand.
    void voiceStop()
    {
        QFETCH(QString, source);
        QFETCH(float, number);
        QFETCH(bool, valid);
        QFETCH(bool, warns);
        EngineRig rig;
        rig->setMaxVoices(4);
        rig.toggle(R(5, 4));
        rig.toggle(R(5, 4));
        rig.deliver();
        t_atom atom;
        // Neither a symbol atom nor an empty list is a stop report: both pass through the hook and
        // must leave the voice taken and log nothing.
        if (source == "symbol") {
            libpd_set_symbol(&atom, "1");
            PdPlayer::pdListHook("voice-stop", 1, &atom);
            PdPlayer::pdListHook("voice-stop", 0, nullptr);
        } else {
            libpd_set_float(&atom, number);
            PdPlayer::pdListHook(qPrintable(source), 1, &atom);
        }
        // The catcher starts after the hook has run, so the test expects the warning only from the
        // deliver that follows.
        WarningCatcher catcher;
        rig.deliver();
        // The expected text is built from the same float, so each bad number's warning names it as
        // QString::arg formats it.
        QCOMPARE(catcher.warnings(), warns ? L{ QStringLiteral("voice-stop for voice %1 ignored: no such voice").arg(double(number)) } : L{});
        // A valid report frees the slot (seqId 0 marks a free voice) and unmaps 5/4; otherwise
        // both stay.
        QCOMPARE(rig->voiceAt(0).seqId == 0, valid);
        QCOMPARE(rig->voiceOf(R(5, 4)) == nullptr, valid);
    }

    // The late stop report of a voice whose ratio sounds again elsewhere frees only that voice.
    void releasedNoteToggledAgain()
    {
        EngineRig rig;
        // On, off, on: the first start of 5/4 rings out in release on voice index 0 while the new
        // one sounds on voice index 1.
        for (int i = 0; i < 3; ++i)
            rig.toggle(R(5, 4));
        // Report 1 names voice index 0, the released one; report 2 names voice index 1, which
        // still sounds.
        sendVoiceStop(1.0f);
        QCOMPARE(rig->voiceAt(0).seqId, quint32(0));
        sendVoiceStop(2.0f); // not in release: changes nothing
        QVERIFY(!rig->voiceOf(R(5, 4))->inRelease);
        // The new toggle turns 5/4 off, which shows the ratio still maps to its sounding voice
        // after the stale voice was freed.
        SignalLog log(rig.get(), { "noteToggled" });
        rig.toggle(R(5, 4));
        QCOMPARE(log.take(), L{ "noteToggled(5/4,false)" });
    }

    void soundingRatiosFollowCallbacks()
    {
        // 3/2 is toggled twice, so it ends off; only 5/4 and 7/4 remain among the sounding ratios.
        EngineRig rig;
        for (const WendleRatio& r : { R(5, 4), R(3, 2), R(7, 4), R(3, 2) })
            rig.toggle(r);
        QCOMPARE(asSet(rig->getAllSoundingRatios()), asSet({ R(5, 4), R(7, 4) }));
        rig.exec(AllNotesOff);
        QVERIFY(rig->getAllSoundingRatios().isEmpty());
    }

    // The GUI thread reads the sounding ratios while the audio thread changes
    // them: every read is one whole published state.
    void soundingSnapshotAcrossThreads()
    {
        EngineRig rig(ownPlayerStorage<1>());
        // Eight voices leave room for one chord sounding and the other waiting in release within
        // one round.
        rig->setMaxVoices(8);
        // Each audio round toggles both chords, so chordX goes off and chordY on, or the other way
        // round. Every voice is then reported stopped and a callback runs. A published state
        // should therefore be exactly one chord, and any other set this thread reads counts as
        // torn.
        const QList<WendleRatio> chordX { R(5, 4), R(3, 2), R(7, 4) }, chordY { R(9, 8), R(11, 8) };
        for (const WendleRatio& r : chordX)
            rig.toggle(r);
        const QSet<WendleRatio> x = asSet(chordX), y = asSet(chordY);
        // Silences debug output while thousands of toggles run; the filter rule is cleared again
        // after the join.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        std::atomic<bool> done { false };
        std::thread audio([&] {
            float out[2 * 64];
            // 3000 rounds, each ending in one 64-frame stereo callback into the 128-float buffer.
            for (int i = 0; i < 3000; ++i) {
                for (const WendleRatio& r : chordX + chordY)
                    rig->processEvent(EngineCommand::fromEvent(WendleNoteEvent(ToggleRatioNote, 1.0f, WendlePath(), r)));
                for (int v = 0; v < 8; ++v)
                    rig->onVoiceStopped(v);
                rig->processCallback(out, 64, false);
            }
            done.store(true, std::memory_order_release);
        });
        int reads = 0, torn = 0;
        // Reads run only while the audio thread works; the release store after its loop ends this
        // loop once it has finished.
        while (!done.load(std::memory_order_acquire)) {
            const QSet<WendleRatio> seen = asSet(rig->getAllSoundingRatios());
            torn += seen != x && seen != y;
            // Every sixteenth read also calls rig.deliver(), as the GUI side would, while the
            // audio thread keeps changing state.
            if (++reads % 16 == 0)
                rig.deliver();
        }
        audio.join();
        QLoggingCategory::setFilterRules(QString());
        // Guards against a run with no reads at all, where torn == 0 would prove nothing.
        QVERIFY(reads > 0);
        QCOMPARE(torn, 0);
    }

    // Text is colon-separated pieces of the form name(default). A piece without brackets, such as
    // "drive", gets -1. A piece with ")" before "(" or with no ")" keeps its whole text as the
    // name and also gets -1. A number that does not parse, is empty or is not finite gives 0. Text
    // after ")" is dropped, and of nine pieces only the first eight are kept.
    void parseMacroNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("maintain");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<float>>("defaults");
        QTest::newRow("two macros") << "cutoff(0.25):res(0.5)" << false << L{ "cutoff", "res" } << QList<float>{ 0.25f, 0.5f };
        QTest::newRow("two, maintained") << "cutoff(0.25):res(0.5)" << true << L{ "cutoff", "res" } << QList<float>{ 0.25f, 0.5f };
        QTest::newRow("no brackets") << "drive" << false << L{ "drive" } << QList<float>{ -1.0f };
        QTest::newRow("empty pieces dropped") << ":a(0.1)::b(0.2):" << false << L{ "a", "b" } << QList<float>{ 0.1f, 0.2f };
        QTest::newRow("closing before opening") << ")x(0.3" << false << L{ ")x(0.3" } << QList<float>{ -1.0f };
        QTest::newRow("no closing bracket") << "a(0.5" << false << L{ "a(0.5" } << QList<float>{ -1.0f };
        QTest::newRow("not a number") << "gain(loud)" << false << L{ "gain" } << QList<float>{ 0.0f };
        QTest::newRow("empty brackets") << "gain()" << false << L{ "gain" } << QList<float>{ 0.0f };
        QTest::newRow("not finite") << "gain(inf)" << false << L{ "gain" } << QList<float>{ 0.0f };
        QTest::newRow("text after the bracket dropped") << "q(0.75)x" << false << L{ "q" } << QList<float>{ 0.75f };
        QTest::newRow("nine: the first eight") << "a(0.1):b(0.2):c(0.3):d(0.4):e(0.5):f(0.6):g(0.7):h(0.8):i(0.9)" << false
                                               << L{ "a", "b", "c", "d", "e", "f", "g", "h" }
                                               << QList<float>{ 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f };
        QTest::newRow("empty") << "" << false << L{} << QList<float>{};
    }

    void parseMacroNames()
    {
        QFETCH(QString, text);
        QFETCH(bool, maintain);
        QFETCH(QStringList, names);
        QFETCH(QList<float>, defaults);
        EngineRig rig;
        rig->setMaintainMacroParameters(maintain);
        // Command types 24 to 31 set macros 1 to 8 to 0.33 first, so the checks below can tell a
        // default that was taken from a value left alone.
        for (int m = 1; m <= 8; ++m)
            rig.exec(23 + m, 0.33f);
        SignalLog log(rig.get(), { "macroNamesReceived", "macroDefaultsReceived" });
        rig->parseMacroNames(text.toUtf8().constData());
        WarningCatcher catcher;
        QStringList defaultTexts;
        // Defaults print with six significant digits, matching the log: -1 as "-1" and 0.25 as
        // "0.25".
        for (float d : defaults)
            defaultTexts << QString::number(d, 'g', 6);
        QCOMPARE(log.take(), (L{ "macroNamesReceived([" + names.join(';') + "])", "macroDefaultsReceived([" + defaultTexts.join(';') + "])" }));
        // Eight colons mean nine pieces in the rows here; the warning names nine and the cap of
        // eight.
        const bool tooMany = text.count(':') >= 8;
        QCOMPARE(catcher.warnings(), tooMany ? L{ "The patch reported 9 macros; only the first 8 are used" } : L{});
        QCOMPARE(rig->macroNames(), names);
        // A macro past the reported ones keeps default 0 and its 0.33. A given default replaces
        // the live value only when macros are not maintained. In the "no brackets" row macro 1
        // becomes -1, while the maintained row keeps 0.33 for both macros.
        for (int m = 1; m <= 8; ++m) {
            const bool given = m <= defaults.size();
            QCOMPARE(rig->macroDefault(m), given ? defaults.at(m - 1) : 0.0f);
            QCOMPARE(rig->macro(m), given && !maintain ? defaults.at(m - 1) : 0.33f);
        }
    }

    void openTakesMacroNames_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<bool>("maintain");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<float>("macro1");
        // engine_macros.pd answers the query at once with cutoff at 0.25 and res at 0.5.
        // engine_latemacros.pd answers some blocks later with three macros, mix reporting -1. The
        // expected macro1 is 0.25 or 0.75 from the patch, or the 0.9 set by hand when macros are
        // maintained.
        const L macros{ "macroNamesReceived([cutoff;res])", "macroDefaultsReceived([0.25;0.5])" };
        QTest::newRow("answer at once") << "engine_macros.pd" << false << macros << 0.25f;
        QTest::newRow("answer at once, maintainMacroParameters") << "engine_macros.pd" << true << macros << 0.9f;
        QTest::newRow("answer some blocks later") << "engine_latemacros.pd" << false
                                                  << L{ "macroNamesReceived([drive;tone;mix])", "macroDefaultsReceived([0.75;0.125;-1])" } << 0.75f;
    }

    // The patch's one answer to the query at its open gives the macros.
    void openTakesMacroNames()
    {
        QFETCH(QString, patch);
        QFETCH(bool, maintain);
        QFETCH(QStringList, reports);
        QFETCH(float, macro1);
        EngineRig rig;
        rig->setMaintainMacroParameters(maintain);
        rig.exec(SetMacro1, 0.9f);
        SignalLog log(rig.get(), { "macroNamesReceived", "macroDefaultsReceived", "patchLoaded" });
        answerMacros("early(0.5)"); // no open is waiting for it
        QVERIFY(rig->loadPendingPatch(dataDir(), patch));
        // Runs the rig again until macro 1's default arrives, at most 20 times so that a silent
        // patch cannot hang the test; the late patch needs some of these runs.
        for (int i = 0; i < 20 && rig->macroDefault(1) == 0.0f; ++i)
            rig.run();
        answerMacros("other(0.1)"); // the answer was taken: a second one is not
        // An answer at once comes with the open; a late one after the GUI side has announced the patch.
        const L loaded { "patchLoaded(" + QFileInfo(dataDir() + '/' + patch).absoluteFilePath() + ")" };
        QCOMPARE(log.take(), patch.contains("late") ? loaded + reports : reports + loaded);
        QCOMPARE(rig->macro(1), macro1);
        // Closing clears the macro names; only the names signal is logged, with no defaults
        // signal.
        rig->unloadPatch();
        QVERIFY(!rig->hasPatch());
        QCOMPARE(log.take(), L{ "macroNamesReceived([])" });
        QVERIFY(rig->macroNames().isEmpty());
    }

    // Without a patch the engine plays on, and a close changes nothing.
    void withoutPatch()
    {
        EngineRig rig;
        // 5/4 sounds and 3/2 is selected before the failed open, so the checks below can show both
        // survive the close.
        rig.toggle(R(5, 4));
        rig.select(R(3, 2));
        clearSent();
        SignalLog log(rig.get());
        // The failed open is expected to log one critical message that starts with this text.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Opening PD patch failed: ")));
        QVERIFY(!rig->loadPendingPatch(dataDir(), QStringLiteral("no_such_patch.pd")));
        // With nothing open, the close must return well before the hand-over timeout instead of
        // waiting out a hand-over.
        QElapsedTimer clock;
        clock.start();
        rig->unloadPatch();
        QVERIFY(clock.elapsed() < PdPlayer::HandOverTimeoutMs);
        QVERIFY(!rig->hasPatch());
        QCOMPARE(log.take(), L{});
        QCOMPARE(sent().size(), 0);
        QVERIFY(!rig->voiceOf(R(5, 4))->inRelease);
        QCOMPARE(rig->selection(), QList<WendleRatio>{ R(3, 2) });
        // A new note after all this still produces the full note-on parameter sequence.
        rig.toggle(R(7, 4));
        QCOMPARE(parameters(sent()), NoteOnOrder);
    }

    // With a stream running the GUI thread really waits: each hand-over must wake it.
    void openAndCloseWithStreamThread()
    {
        EngineRig rig(ownPlayerStorage<2>());
        SignalLog log(rig.get(), { "macroNamesReceived" });
        QStringList names;
        {
            // StreamThread answers hand-overs for the life of this block. One clock covers an
            // empty close, an open and a close, and all three together must finish before the
            // timeout.
            StreamThread stream(*rig);
            QElapsedTimer clock;
            clock.start();
            rig->unloadPatch(); // nothing open
            QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
            names = log.take(); // a later hand-over replaces one not yet delivered
            // Volume 0.4 is posted while the patch is open; the patch receives it ahead of the 0
            // sent by the close.
            rig.post(WendleEvent(MasterVolumeSet, 0.4f));
            rig->unloadPatch();
            QVERIFY2(clock.elapsed() < PdPlayer::HandOverTimeoutMs, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(!rig->hasPatch());
        }
        // The names taken right after the open and those left in the log together hold exactly one
        // report for the open and one for the close.
        QCOMPARE(names + log.take(), (L{ "macroNamesReceived([cutoff;res])", "macroNamesReceived([])" }));
        // The unload silenced the patch; the stored master volume stays.
        QCOMPARE(masterVolumes(), (QList<float>{ 0.4f, 0.0f }));
        QCOMPARE(rig->masterVolume(), 0.4f);
    }

    void reloadRestoresNotesAndSelection_data()
    {
        QTest::addColumn<bool>("maintain");
        QTest::newRow("macros from the patch") << false;
        QTest::newRow("maintainMacroParameters") << true;
    }

    void reloadRestoresNotesAndSelection()
    {
        QFETCH(bool, maintain);
        EngineRig rig;
        rig->setMaintainMacroParameters(maintain);
        QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
        for (const WendleRatio& r : { R(5, 4), R(3, 2), R(7, 4) })
            rig.toggle(r);
        rig.select(R(3, 2));
        rig.exec(SetGlissOne, 0.7f);
        rig.exec(SetMacro3, 0.45f);
        SignalLog log(rig.get(), { "noteToggled", "nodeSelected", "setMacroSliders" });
        // The close turns each sounding note off and drops the selection in the log, yet the
        // engine keeps them to restore at the next open.
        rig->unloadPatch();
        QCOMPARE(log.take(), (L{ "noteToggled(5/4,false)", "noteToggled(3/2,false)", "noteToggled(7/4,false)", "nodeSelected(3/2,false)" }));
        QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
        // The sliders first, then the notes, then the selection.
        L expected = maintain ? L{ "setMacroSliders([0;0;0.45;0;0;0;0;0])" } : L{};
        expected << "noteToggled(5/4,true)" << "noteToggled(3/2,true)" << "noteToggled(7/4,true)" << "nodeSelected(3/2,true)";
        QCOMPARE(log.take(), expected);
        // The closed patch could never report its released voices stopped:
        // the open freed them, and the notes take the lowest again.
        QCOMPARE(rig->voiceOf(R(5, 4))->voice, 0);
        // The gliss position survives the reload.
        QCOMPARE(rig->glissPosition(0), 0.7f);
        // When maintained, macro 1 keeps the 0 it never left; otherwise it takes the patch default
        // 0.25.
        QCOMPARE(rig->macro(1), maintain ? 0.0f : 0.25f);
    }

    // A note started while no patch is open sounds on in MIDI: the new patch
    // gets it as it is, and the reload does not start it a second time.
    void noteStartedWhileNoPatchIsOpen()
    {
        EngineRig rig;
        // With the interface active, MIDI instructions are logged.
        rig->setInterfaceActive(true);
        QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
        rig.toggle(R(5, 4));
        rig.toggle(R(3, 2));
        // The close turns both notes off; toggling 5/4 in the gap starts it again on a voice of
        // its own.
        rig->unloadPatch();
        rig.toggle(R(5, 4));
        const int gapVoice = rig->voiceOf(R(5, 4))->voice;
        SignalLog log(rig.get(), { "noteToggled", "instructionsToInterface" });
        clearSent();
        QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
        // The open keeps 5/4 on its gap voice and sends that voice the full note-on sequence, but
        // logs neither a MIDI note on nor a toggle for it. Only 3/2 is restarted, on voice index
        // 0, with velocity 0.25 taken from the patch's default for macro 1.
        QCOMPARE(rig->voiceOf(R(5, 4))->voice, gapVoice);
        QCOMPARE(parameters(sent(gapVoice)), NoteOnOrder);
        QCOMPARE(log.take(), (L{ QStringLiteral("instructionsToInterface(1,[0],[%1],[0.25])").arg(frequency(R(3, 2))),
                                 "noteToggled(3/2,true)" }));
    }

    void voiceStopFromPatch()
    {
        EngineRig rig;
        QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
        rig.toggle(R(5, 4));
        rig.toggle(R(5, 4));
        // libpd_start_message returns 0 once room for the one atom is reserved. The list then
        // reaches the receiver bound by the open, and 5/4, toggled on and then off, loses its
        // released voice.
        QCOMPARE(libpd_start_message(1), 0);
        libpd_add_float(1.0f);
        QCOMPARE(libpd_finish_list("voice-stop"), 0);
        QVERIFY(!rig->voiceOf(R(5, 4)));
        rig->unloadPatch();
        // Closed: the receiver is gone.
        QCOMPARE(libpd_start_message(1), 0);
        libpd_add_float(1.0f);
        // libpd_finish_list returns nonzero when nothing is bound to the name.
        QVERIFY(libpd_finish_list("voice-stop") != 0);
    }

    void callbackWritesEveryFrame_data()
    {
        QTest::addColumn<bool>("withPatch");
        QTest::addColumn<bool>("silenced");
        QTest::addColumn<int>("frames");
        // The frame counts cover less than one 64-frame block (20), exactly one block (64), and a
        // partial block after one or two whole ones (100, 130).
        for (int frames : { 100, 64, 130, 20 }) {
            QTest::addRow("no patch, %d frames", frames) << false << false << frames;
            QTest::addRow("patch, %d frames", frames) << true << false << frames;
            QTest::addRow("patch, silenced, %d frames", frames) << true << true << frames;
        }
    }

    void callbackWritesEveryFrame()
    {
        QFETCH(bool, withPatch);
        QFETCH(bool, silenced);
        QFETCH(int, frames);
        EngineRig rig;
        if (withPatch)
            QVERIFY(rig->loadPendingPatch(dataDir(), QStringLiteral("engine_macros.pd")));
        // Interleaved stereo needs 2 * frames floats; 64 more, filled with 7, show any write past
        // the end.
        std::vector<float> buffer(size_t(2 * frames + 64), 7.0f);
        rig->processCallback(buffer.data(), (unsigned long)frames, silenced);
        // Only whole 64-frame blocks are filled from the patch, and the rest of the requested
        // frames is zeroed. For example, 100 frames give one block: 128 samples of 0.25, then 72
        // zeros. 130 frames give 256 samples, then 4 zeros, and 20 frames give 40 zeros. Without a
        // patch, or when silenced, all 2 * frames samples are zero.
        const int processed = withPatch && !silenced ? (frames / 64) * 64 * 2 : 0;
        for (int i = 0; i < 2 * frames + 64; ++i) {
            // The patch plays a constant 0.25 on both channels; past the end stays untouched.
            const float expected = i < processed ? 0.25f : i < 2 * frames ? 0.0f : 7.0f;
            if (buffer[size_t(i)] != expected)
                QFAIL(qPrintable(QStringLiteral("sample %1 is %2, not %3").arg(i).arg(buffer[size_t(i)]).arg(expected)));
        }
    }
};

QTEST_GUILESS_MAIN(TestPdPlayerPatch)
#include "tst_pdplayerpatch.moc"
