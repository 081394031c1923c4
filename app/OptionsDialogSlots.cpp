// What the options window's controls do. Every change reaches the options
// and, at once, the part of the program that keeps its own copy: the engine
// (through commands and its option setters), the audio and MIDI outputs
// (through their own operations only) and the lattice pages.
#include "OptionsDialog.h"

#include "EngineCommandType.h"
#include "MainWindow.h"
#include "MidiOutput.h"
#include "OptionsDialogRules.h"
#include "TuningWendleApplication.h"
#include "UpdateDialog.h"
#include "WendleEvent.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

namespace {

// Each helper looks the application up again on every call.
TuningWendleApplication* app()
{
    return TuningWendleApplication::instance();
}

Settings& options()
{
    return app()->options();
}

MidiOutput* midi()
{
    return app()->midiInterface().midiOutput();
}

} // namespace

void OptionsDialog::postToEngine(qint32 type, float value)
{
    // Wraps the command type and value in a WendleEvent on the stack and posts its address to the
    // engine's GUI command buffer.
    const WendleEvent event(type, value);
    app()->engine().guiCommandBuffer().post(&event);
}

void OptionsDialog::critical(const QString& text)
{
    // A modal error box titled with the application's name.
    QMessageBox::critical(this, QCoreApplication::applicationName(), text, QMessageBox::Ok);
}

void OptionsDialog::closeEvent(QCloseEvent* event)
{
    // Logs the position saved at the previous close before this one replaces it, then hands the
    // new position to the main window.
    qDebug() << "Options dialog last closed at" << mLastPos;
    mLastPos = pos();
    if (MainWindow* window = mainWindow())
        window->setOptionsDialogPos(mLastPos);
    // Whatever sounds is recalled as a whole, so that it plays on with the new options.
    StoreAndRecall& store = app()->chordStore();
    // Slot 0 is emptied before the store so it takes what sounds now. It is emptied again after
    // the recall and the NodesRecalled command, so the round trip leaves no chord 0 behind.
    store.chords.remove(0);
    store.store(0);
    store.recall(0, 0);
    postToEngine(NodesRecalled, 1.0f);
    store.chords.remove(0);
    qDebug() << "Options dialog closed at" << mLastPos;
    QDialog::closeEvent(event);
}

void OptionsDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape, or Ctrl+Comma with no other modifier, closes through close() so that closeEvent
    // runs. Other keys are ignored and go on to the parent.
    if (event->key() == Qt::Key_Escape
        || (event->key() == Qt::Key_Comma && event->modifiers() == Qt::ControlModifier)) {
        close();
        return;
    }
    event->ignore();
}

void OptionsDialog::onAudioDeviceMenuActivated(int index)
{
    PaAudioOutput& audio = app()->audioOutput();
    // Tries the chosen device first, then falls back to the previous one, and shows two errors
    // when both fail. Moving from device 2 to a failing device 5 tries device 2 again and returns
    // the menu to entry 2.
    const int previous = audio.selectedIndex();
    if (audio.selectDevice(index))
        return;
    critical(QStringLiteral("Failed to open audio device %1.").arg(mAudioDeviceMenu->itemText(index)));
    if (!audio.selectDevice(previous)) {
        // A previous index of -1 is named as the default device.
        const QString name = previous >= 0 ? mAudioDeviceMenu->itemText(previous) : QStringLiteral("(the default device)");
        critical(QStringLiteral("Failed to open audio device %1 again: no audio device plays now.").arg(name));
    }
    // The menu shows what plays, or nothing when nothing does.
    mAudioDeviceMenu->setCurrentIndex(audio.selectedIndex());
}

void OptionsDialog::onMainPatchNumberOfVoicesMenuActivated(int index)
{
    Settings& o = options();
    // An index outside voiceCounts yields the current count and so changes nothing.
    const qint32 count = o.voiceCounts.value(index, o.mainPatchNumberOfVoices);
    if (count == o.mainPatchNumberOfVoices)
        return;
    // Only the option changes; the engine keeps its voices until a restart, as the message box
    // tells the player.
    o.mainPatchNumberOfVoices = count;
    QMessageBox box;
    box.setText(QStringLiteral("Changing the maximum number of voices will only be effective after restart. "
                               "Please close and restart the application!"));
    box.exec();
}

void OptionsDialog::onMidiOutputDeviceMenuActivated(int index)
{
    const QString chosen = mMidiOutputDeviceMenu->itemText(index);
    const QString previous = midi()->portName();
    // The open port picked again is opened again where a patchbay cut it.
    if (chosen == previous && midi()->portConnected())
        return;
    if (index == 0) {
        // A true result from openPort(-1) is handled as a failed close, and the menu shows the old
        // port again.
        if (midi()->openPort(-1)) {
            critical(QStringLiteral("Failed to close Midi output port / device %1.").arg(previous));
            mMidiOutputDeviceMenu->setCurrentText(previous);
        }
        return;
    }
    // A failed open has closed the previous port already.
    if (!midi()->openPortByName(chosen)) {
        critical(QStringLiteral("Failed to open Midi output port / device %1.").arg(chosen));
        // After a failed open, entry 0 (no port) is shown.
        mMidiOutputDeviceMenu->setCurrentIndex(0);
    }
}

void OptionsDialog::onMidiOutputChannelMenuActivated(int index)
{
    // The inverse of the construction mapping: index 0 (MPE) gives channel -1, and "MTS Ch 1"
    // gives 0.
    midi()->setMidiChannel(index - 1);
    qDebug() << "Midi channel set to: " << index - 1;
}

void OptionsDialog::onOneOneFreqEditValueChanged(double value)
{
    // Decimals are set only when they change, because setDecimals rounds the value and can alter
    // what is shown.
    const int decimals = OptionsRules::shortDecimals(value);
    if (decimals != mOneOneFreqDecimals)
        mOneOneFreqEdit->setDecimals(decimals);
    mOneOneFreqDecimals = decimals;
    // Taken before the commit, which may write a clamped value back and come here again.
    const float last = mOneOneFreqLast;
    mOneOneFreqLast = float(value);
    // A change of about one unit is an arrow or wheel step at the default single step, and it is
    // committed at once. Going from 440 to 441 gives 1 and commits; going from 440 to 44 while
    // typing gives 396 and waits.
    const double step = std::fabs(value - double(last));
    if (step > 0.99 && step < 1.01)
        emit mOneOneFreqEdit->editingFinished();
}

void OptionsDialog::onOneOneFreqEditEditingFinished()
{
    // If the box is untouched and unchanged since the last set or commit, leaving it commits
    // nothing. A typed value is committed even when it equals the shown one.
    if (mOneOneFreqTyped || mOneOneFreqEdit->value() != mOneOneFreqShown)
        commitOneOneFreq();
}

void OptionsDialog::commitOneOneFreq()
{
    float v = float(mOneOneFreqEdit->value());
    // A typed 25000 becomes 20000 and is written back to the box; 12 becomes 20.
    const float clamped = std::clamp(v, 20.0f, 20000.0f);
    if (clamped != v) {
        v = clamped;
        mOneOneFreqEdit->setValue(double(v));
    }
    // The member, the option, the equal-tempered marking, the engine command and the cents label
    // all take the clamped value. Shown and Typed are reset last, so a later editingFinished with
    // no edit does nothing.
    mBaseFrequency = double(v);
    options().baseFrequency = double(v);
    markEqualTempered(float(mCalibrationFrequency), v, mNoteIndex);
    postToEngine(SetBaseFrequency, v);
    updateCentsLabel();
    mOneOneFreqShown = mOneOneFreqEdit->value();
    mOneOneFreqTyped = false;
}

void OptionsDialog::onBaseFrequencyChanged(float frequency)
{
    // Equal: this window's own commit, or no change.
    if (frequency == float(mBaseFrequency))
        return;
    mBaseFrequency = double(frequency);
    {
        // Shown, not edited: nothing goes back to the engine.
        const QSignalBlocker quiet(mOneOneFreqEdit);
        // Decimals are set before the value so the value is not rounded to the box's former
        // decimals.
        mOneOneFreqEdit->setDecimals(OptionsRules::longDecimals(frequency));
        mOneOneFreqEdit->setValue(double(frequency));
    }
    // Reseeded as at construction, so the next change is measured from what is shown and a bare
    // focus loss commits nothing.
    mOneOneFreqDecimals = mOneOneFreqEdit->decimals();
    mOneOneFreqLast = float(mOneOneFreqEdit->value());
    mOneOneFreqShown = mOneOneFreqEdit->value();
    mOneOneFreqTyped = false;
    markEqualTempered(float(mCalibrationFrequency), frequency, mNoteIndex);
    updateCentsLabel();
}

void OptionsDialog::onOneOneNoteChanged(int)
{
    // The index argument is ignored; the note is read from whichever menus the split option shows.
    Settings& o = options();
    if (!o.oneOneMenuSplitOctaves) {
        mNoteIndex = mOneOneNoteEdit->currentIndex();
        mBaseNote = mNoteNames.value(mNoteIndex);
    } else {
        const QString octave = mOneOneOctaveEdit->currentText();
        QString note = mOneOneNoteInOctaveEdit->currentText();
        // Octave 0 with C becomes A 0, and octave 8 with Bb becomes A 8, matching the ends of the
        // table.
        const bool aboveA = note == QLatin1String("B") || note == QLatin1String("Bb") || note == QLatin1String("A#");
        // The table holds only A to B of octave 0 and C to A of octave 8.
        if ((octave == QLatin1String("0") && !aboveA && note != QLatin1String("A")) || (octave == QLatin1String("8") && aboveA)) {
            note = QStringLiteral("A");
            mOneOneNoteInOctaveEdit->setCurrentText(note);
        }
        mBaseNote = note + QLatin1Char(' ') + octave;
        // The full menu turns the combined name into the table index.
        mOneOneNoteEdit->setCurrentText(mBaseNote);
        mNoteIndex = mOneOneNoteEdit->currentIndex();
    }
    // Without a valid index, the options are not written and the menus fall back to
    // FallbackNoteIndex.
    if (mNoteIndex < 0 || mNoteIndex >= mNoteNames.size()) {
        qWarning().noquote() << QStringLiteral("Options: no note \"%1\" in the table; the 1/1 stays").arg(mBaseNote);
        mNoteIndex = FallbackNoteIndex;
        mBaseNote = mNoteNames[mNoteIndex];
        syncSplitNoteEditors();
        mOneOneNoteEdit->setCurrentIndex(mNoteIndex);
        return;
    }
    o.baseNote = mBaseNote;
    // The ratio of the current 1/1 frequency to the calibration, taken before the 1/1 frequency
    // may move to the new note.
    o.baseNoteFreqRatio = float(mBaseFrequency / mCalibrationFrequency);
    // The chosen note at the current calibration. A 4 is 440 in the table, so with a calibration
    // of 442 this gives 442 Hz.
    const double noteFrequency = double(mNoteFrequencies[mNoteIndex]) * mCalibrationFrequency / 440.0;
    if (mBaseFrequency != noteFrequency) {
        const float f = float(noteFrequency);
        mOneOneFreqEdit->setDecimals(OptionsRules::longDecimals(f));
        mOneOneFreqEdit->setValue(double(f));
        // Committed even where the box shows no change at its decimals.
        commitOneOneFreq();
    }
    // Resynced after any correction to A, so the note list matches the chosen octave.
    syncSplitNoteEditors();
    if (MainWindow* window = mainWindow())
        window->updateAllViews();
}

void OptionsDialog::onCalibrationFreqEditValueChanged(double value)
{
    // Only the calibration changes here; the 1/1 frequency stays, so the cents offset and the
    // equal-tempered marking move instead.
    mCalibrationFrequency = value;
    options().calibrationFrequency = value;
    markEqualTempered(float(value), float(mBaseFrequency), mNoteIndex);
    if (MainWindow* window = mainWindow())
        window->updateAllViews();
    updateCentsLabel();
}

void OptionsDialog::updateCentsLabel()
{
    // Gives the cents of the 1/1 frequency from the chosen note at the current calibration, as
    // 1200 times a base-2 logarithm (0.6931472 is ln 2). For example, 445 Hz on A 4 at 440 gives
    // 1200 * log2(445 / 440), about +19.56.
    const float ref = mNoteFrequencies[mNoteIndex];
    const float c = 1200.0f * std::log((float(mBaseFrequency) / ref) / (float(mCalibrationFrequency) / 440.0f)) / 0.6931472f;
    // Rounded to hundredths only for the tests, so a tiny offset shows 0. Beyond 50 cents either
    // way, "..." is shown and baseNoteFlag is set.
    const float r = std::round(c * 100.0f) / 100.0f;
    bool far = false;
    if (r == 0.0f) {
        mCentsLabel->setText(QStringLiteral("0"));
    } else if (std::fabs(r) > 50.0f) {
        mCentsLabel->setText(QStringLiteral("..."));
        far = true;
    } else {
        mCentsLabel->setText(QStringLiteral("%1%2")
                                 .arg(c >= 0.0f ? QLatin1Char('+') : QLatin1Char('-'))
                                 .arg(double(std::fabs(c)), 4, 'f', 2));
    }
    options().baseNoteFlag = far;
}

void OptionsDialog::markEqualTempered(float calibration, float baseFrequency, int noteIndex)
{
    // Half a unit in the last decimal the 1/1 box shows. With 3 decimals it is 0.0005, so a
    // frequency within that distance of the tempered note counts as equal.
    const float halfStep = 0.5f * std::pow(10.0f, float(-OptionsRules::longDecimals(baseFrequency)));
    const float tempered = mNoteFrequencies[noteIndex] * calibration / 440.0f;
    const float off = std::fabs(baseFrequency - tempered);
    qDebug() << "Options: 1/1 equal tempered? " << baseFrequency << tempered << off << halfStep;
    const bool equal = off < halfStep;
    // When equal, the menus and the label take the dialog's own style sheet; otherwise the menus
    // turn dark and the label red and italic.
    const QString menus = equal ? styleSheet() : QStringLiteral("background-color: rgb(32, 32, 32) ;");
    for (QComboBox* m : { mOneOneNoteEdit, mOneOneNoteInOctaveEdit, mOneOneOctaveEdit })
        m->setStyleSheet(menus);
    mOneOneNoteLabel->setStyleSheet(equal ? styleSheet() : QStringLiteral("color: rgb(255, 0, 0) ; font-style: italic ;"));
    qDebug() << "Is equal tempered" << (equal ? "true" : "false");
}

void OptionsDialog::onUpdateCheckFrequencyActivated(int index)
{
    // The menu index itself is stored, 0 to 4 in the order of mUpdateIntervals.
    options().updateCheckInterval = index;
}

void OptionsDialog::onUpdateButtonClicked()
{
    // The time is taken before the check starts and is stored as text.
    const QDateTime now = QDateTime::currentDateTime();
    UpdateDialog::startCheck(this, true);
    options().tSysLastUpdateCheck = now.toString(Qt::TextDate);
}

void OptionsDialog::onFurtherOptionsChanged2(bool b)
{
    options().centralNodeColourRelativeMode = b;
    if (MainWindow* window = mainWindow())
        window->updateAllViews();
}

void OptionsDialog::onFurtherOptionsChanged5(bool b)
{
    options().oneOneMenuSplitOctaves = b;
    // Both note editors stay filled, so only their visibility changes.
    showSplitMenus(b);
}

void OptionsDialog::onAllowZoomChanged(bool b)
{
    // Checked stores 6 and unchecked stores 0; the check box reads any value of 1 or more as
    // checked.
    options().wendleZoomMode = b ? 6 : 0;
    if (MainWindow* window = mainWindow())
        window->applyViewScale();
}

void OptionsDialog::onSoftNodeResetChanged(bool b)
{
    options().softNodeReset = b;
    // The option and the engine's own copy are set together.
    app()->engine().setSoftNodeReset(b);
}

void OptionsDialog::onMaintainMacrosChanged(bool b)
{
    options().maintainMacroParameters = b;
    // The option and the engine's own copy are set together.
    app()->engine().setMaintainMacroParameters(b);
}

void OptionsDialog::onGlissOneRangeChanged(double data)
{
    Settings& o = options();
    o.glissOneRangeCents = float(data);
    // The engine reads its own copy when it runs the reset.
    app()->engine().setGlissRangeOptions(o.glissOneRangeCents, o.glissTwoRangeCents);
    // The engine setter runs before the reset command is posted.
    postToEngine(NodeResetGlissOne, 1.0f);
}

void OptionsDialog::onGlissTwoRangeChanged(double data)
{
    Settings& o = options();
    o.glissTwoRangeCents = float(data);
    app()->engine().setGlissRangeOptions(o.glissOneRangeCents, o.glissTwoRangeCents);
    postToEngine(NodeResetGlissTwo, 1.0f);
}

// The options' bounds are the MIDI output's, less the 50 cents added here and at start-up.
static_assert(Settings::MinGlissRangeMPECents + 50 == MidiOutput::MinRangeCents
              && Settings::MaxGlissRangeMPECents + 50 == MidiOutput::MaxRangeCents);

void OptionsDialog::onGlissRangeMPEChanged(double data)
{
    Settings& o = options();
    o.glissRangeMPECents = qint32(data);
    // The MIDI output receives the range plus 50 cents, so 200 in the box sends 250.
    midi()->setPitchBendRange(o.glissRangeMPECents + 50);
}

void OptionsDialog::onCentsShowDecimalsChanged(int n)
{
    // The menu index equals the number of decimals, 0 to 2.
    options().centsShowDecimals = n;
    if (MainWindow* window = mainWindow())
        window->updateAllViews();
}
