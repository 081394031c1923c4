// The options window's construction: the note table and the three pages.
// What each control does when the player changes it is in OptionsDialogSlots.cpp.
#include "OptionsDialog.h"

#include "MainWindow.h"
#include "MidiOutput.h"
#include "OptionsDialogRules.h"
#include "TuningWendleApplication.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// Builds a whole-cent editor running from zero to the given maximum. With keyboard tracking off,
// valueChanged fires when typing ends or an arrow steps, not on each keystroke, and a typed value
// out of range is corrected to the nearest bound.
QDoubleSpinBox* centsEdit(const char* objectName, double maximum, double value)
{
    auto edit = new QDoubleSpinBox;
    edit->setObjectName(QLatin1String(objectName));
    edit->setDecimals(0);
    edit->setRange(0.0, maximum);
    edit->setValue(value);
    edit->setAlignment(Qt::AlignRight);
    edit->setAccelerated(true);
    edit->setKeyboardTracking(false);
    edit->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    return edit;
}

// A combo box carrying only its object name; the caller adds the items.
QComboBox* menu(const char* objectName)
{
    auto box = new QComboBox;
    box->setObjectName(QLatin1String(objectName));
    return box;
}

// Buttons are lettered in capitals by the application's button font; the
// check boxes and the update button here keep their captions as written.
void keepCaptionCase(QAbstractButton* button)
{
    QFont font = button->font();
    font.setCapitalization(QFont::MixedCase);
    button->setFont(font);
}

// A check box that starts in the stored state, with its caption kept in mixed case.
QCheckBox* checkBox(const QString& text, const char* objectName, bool checked)
{
    auto box = new QCheckBox(text);
    box->setObjectName(QLatin1String(objectName));
    box->setChecked(checked);
    keepCaptionCase(box);
    return box;
}

} // namespace

OptionsDialog::OptionsDialog(QWidget* parent)
    : QDialog(parent)
{
    // A tool window. The note table is built before the pages because buildMainPage looks up the
    // stored 1/1 note in it.
    setWindowFlag(Qt::Tool, true);
    buildNoteTable();
    // The 17 names of one octave, enharmonic pairs included, are reversed to run from B down to C,
    // matching the highest-first note table; syncSplitNoteEditors cuts this list for octaves 0 and
    // 8.
    mNotesInOctave = { "C", "C#", "Db", "D", "D#", "Eb", "E", "F", "F#", "Gb", "G", "G#", "Ab", "A", "A#", "Bb", "B" };
    std::reverse(mNotesInOctave.begin(), mNotesInOctave.end());
    // Octaves run from 8 down to 0, again highest first. This list and the one above must be
    // filled before buildMainPage calls syncSplitNoteEditors.
    for (int octave = 8; octave >= 0; --octave)
        mOctaves << QString::number(octave);
    // The update page fills its menu from these, and the chosen menu index is what gets stored as
    // the interval option.
    mUpdateIntervals = { "always", "weekly", "monthly", "quarterly", "never" };

    auto outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    mTabWidget = new QTabWidget;
    outer->addWidget(mTabWidget);
    mTabWidget->addTab(buildMainPage(), QStringLiteral("Options"));
    mTabWidget->addTab(buildUpdatePage(), QStringLiteral("Update"));
    mTabWidget->addTab(buildAboutPage(), QStringLiteral("About"));

    // The Close button has the reject role, so its rejected signal goes to close(). That sends a
    // close event and runs closeEvent's store and recall, which a plain reject() would skip by
    // only hiding the dialog.
    auto buttons = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal);
    buttons->setStyleSheet(QStringLiteral("margin: 12px;"));
    outer->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept, Qt::DirectConnection);
    connect(buttons, &QDialogButtonBox::rejected, this, &QWidget::close, Qt::DirectConnection);

    // Equal minimum and maximum sizes fix the window at 450 by 540.
    setMinimumSize(450, 540);
    setMaximumSize(450, 540);
}

OptionsDialog::~OptionsDialog() = default;

MainWindow* OptionsDialog::mainWindow() const
{
    // Returns null when the parent is not a MainWindow, and every caller checks for that before
    // use.
    return qobject_cast<MainWindow*>(parentWidget());
}

// Builds two parallel lists, names such as "C# 4" and their frequencies, from A 0 up to A 8. Both
// are then reversed so index 0 is the highest note, and entry k of one list stays paired with
// entry k of the other.
void OptionsDialog::buildNoteTable()
{
    // Each name with its semitones from the A of the same octave number.
    static const struct { const char* name; int fromA; } inOctave[] = {
        { "C", -9 }, { "C#", -8 }, { "Db", -8 }, { "D", -7 }, { "D#", -6 }, { "Eb", -6 }, { "E", -5 }, { "F", -4 }, { "F#", -3 },
        { "Gb", -3 }, { "G", -2 }, { "G#", -1 }, { "Ab", -1 }, { "A", 0 }, { "A#", 1 }, { "Bb", 1 }, { "B", 2 },
    };
    // The index of "A" in inOctave: octave 0 starts there and octave 8 ends there.
    constexpr int FirstA = 13;
    const auto add = [this](int entry, int octave) {
        mNoteNames << QStringLiteral("%1 %2").arg(QLatin1String(inOctave[entry].name)).arg(octave);
        // The argument is semitones from A 4. For C 4 it is -9 + 12 * 0 = -9, and for A 0 it is 0
        // + 12 * -4 = -48.
        mNoteFrequencies << OptionsRules::equalTempered(inOctave[entry].fromA + 12 * (octave - 4));
    };
    // Octave 0 gets the 4 entries A to B, octaves 1 to 7 get all 17 each, and octave 8 gets the 14
    // entries C to A, for 137 in all.
    for (int i = FirstA; i < int(std::size(inOctave)); ++i)
        add(i, 0);
    for (int octave = 1; octave <= 7; ++octave) {
        for (int i = 0; i < int(std::size(inOctave)); ++i)
            add(i, octave);
    }
    for (int i = 0; i <= FirstA; ++i)
        add(i, 8);
    // Four entries keep the values that the note names have always carried,
    // one off in the last digit.
    const struct { const char* name; float hz; } kept[] = {
        { "D# 3", 155.564f }, { "Eb 3", 155.564f }, { "F 5", 698.457f }, { "F# 6", 1479.978f },
    };
    // These are looked up by name before the reversal. The reversal then moves names and
    // frequencies together, so each override stays with its name.
    for (const auto& k : kept)
        mNoteFrequencies[mNoteNames.indexOf(QLatin1String(k.name))] = k.hz;
    std::reverse(mNoteNames.begin(), mNoteNames.end());
    std::reverse(mNoteFrequencies.begin(), mNoteFrequencies.end());
}

QWidget* OptionsDialog::buildMainPage()
{
    // Copies the stored calibration, 1/1 frequency and 1/1 note into members, which the slots then
    // keep in step with the options.
    TuningWendleApplication* app = TuningWendleApplication::instance();
    const Settings& options = app->options();
    mCalibrationFrequency = options.calibrationFrequency;
    mBaseFrequency = options.baseFrequency;
    mBaseNote = options.baseNote;
    // The note menus work by index into the table, so the stored name is turned into an index
    // here.
    mNoteIndex = qint32(mNoteNames.indexOf(mBaseNote));
    if (mNoteIndex < 0) {
        // A hand-edited name: the three menus must name one note that exists.
        mNoteIndex = FallbackNoteIndex;
        qWarning().noquote() << QStringLiteral("Options: the 1/1 note \"%1\" is no note name; the note menus show \"%2\" "
                                               "and the option keeps its text until a note is chosen")
                                    .arg(mBaseNote, mNoteNames[mNoteIndex]);
        // Only the member changes here; options.baseNote is written later, by onOneOneNoteChanged.
        mBaseNote = mNoteNames[mNoteIndex];
    }

    auto page = new QWidget;
    auto grid = new QGridLayout(page);
    grid->setContentsMargins(12, 12, 12, 12);
    // Places a line across both grid columns of the given row.
    const auto spanning = [grid](int row, QLayout* line, Qt::Alignment align = Qt::AlignLeft) {
        grid->addLayout(line, row, 0, 1, 2, align);
    };
    // Lays the widgets side by side, after a leading label when one is given.
    const auto labelled = [](std::initializer_list<QWidget*> widgets, const QString& label = QString()) {
        auto line = new QHBoxLayout;
        if (!label.isEmpty())
            line->addWidget(new QLabel(label));
        for (QWidget* w : widgets)
            line->addWidget(w);
        return line;
    };

    mNumberOfVoicesMenu = menu("numberOfVoicesMenu");
    for (qint32 count : options.voiceCounts)
        mNumberOfVoicesMenu->addItem(QString::number(count));
    // A stored count that is not among voiceCounts matches no item, so the menu keeps its first
    // entry.
    mNumberOfVoicesMenu->setCurrentText(QString::number(options.mainPatchNumberOfVoices));
    spanning(0, labelled({ mNumberOfVoicesMenu }, QStringLiteral("Maximum number of voices (restart required)")), {});

    grid->addWidget(new QLabel(QStringLiteral("Audio Device")), 1, 0);
    mAudioDeviceMenu = menu("audioDeviceMenu");
    PaAudioOutput& audio = app->audioOutput();
    // Menu positions are the device indices that onAudioDeviceMenuActivated passes to
    // selectDevice. With no selected device (-1), the first entry stays shown.
    mAudioDeviceMenu->addItems(audio.deviceNames());
    if (audio.selectedIndex() != -1)
        mAudioDeviceMenu->setCurrentIndex(audio.selectedIndex());
    grid->addWidget(mAudioDeviceMenu, 1, 1);

    const MidiOutput* midi = app->midiInterface().midiOutput();
    grid->addWidget(new QLabel(QStringLiteral("MIDI Output")), 2, 0);
    mMidiOutputDeviceMenu = menu("midiOutputDeviceMenu");
    // Entry 0 stands for no port, so port names start at index 1, and the slot treats index 0 as
    // closing the port.
    mMidiOutputDeviceMenu->addItem(QLatin1String(MidiOutput::NoPortName));
    mMidiOutputDeviceMenu->addItems(midi->portNames());
    mMidiOutputDeviceMenu->setCurrentText(midi->portName());
    mMidiOutputChannelMenu = menu("midiOutputChannelMenu");
    // Entry 0 is MPE and entries 1 to 16 are MTS channels, so the menu index is the output's
    // channel plus one. Channel -1 shows MPE and channel 0 shows "MTS Ch 1".
    mMidiOutputChannelMenu->addItem(QStringLiteral("MPE"));
    for (int channel = 1; channel <= 16; ++channel)
        mMidiOutputChannelMenu->addItem(QStringLiteral("MTS Ch %1").arg(channel));
    mMidiOutputChannelMenu->setCurrentIndex(midi->midiChannel() + 1);
    auto midiLine = new QHBoxLayout;
    midiLine->addWidget(mMidiOutputDeviceMenu);
    midiLine->addSpacing(8);
    midiLine->addWidget(mMidiOutputChannelMenu);
    grid->addLayout(midiLine, 2, 1);

    auto calibrationLabel = new QHBoxLayout;
    calibrationLabel->addWidget(new QLabel(QStringLiteral("Calibration")));
    calibrationLabel->addSpacing(12);
    calibrationLabel->addWidget(new QLabel(QStringLiteral("A4 =")));
    grid->addLayout(calibrationLabel, 3, 0);
    mCalibrationFreqEdit = new QDoubleSpinBox;
    mCalibrationFreqEdit->setObjectName(QStringLiteral("calibrationFreqEdit"));
    mCalibrationFreqEdit->setMaximumWidth(80);
    mCalibrationFreqEdit->setDecimals(3);
    // The calibration of A4 is kept between 349 and 499 Hz with three decimals. Keyboard tracking
    // is off, so the views and the cents label update once per finished entry rather than per
    // keystroke.
    mCalibrationFreqEdit->setRange(349.0, 499.0);
    mCalibrationFreqEdit->setValue(mCalibrationFrequency);
    mCalibrationFreqEdit->setAlignment(Qt::AlignRight);
    mCalibrationFreqEdit->setAccelerated(true);
    mCalibrationFreqEdit->setKeyboardTracking(false);
    mCalibrationFreqEdit->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    grid->addLayout(labelled({ mCalibrationFreqEdit, new QLabel(QStringLiteral("Hz")) }), 3, 1);

    // Chooses between one menu of all note names and the pair of note and octave menus.
    auto split = checkBox(QStringLiteral("Split octaves and notes"), "splitOctavesNotes", options.oneOneMenuSplitOctaves);
    spanning(4, labelled({ split }));

    mOneOneNoteLabel = new QLabel(QStringLiteral("1/1 Note"));
    grid->addWidget(mOneOneNoteLabel, 5, 0);
    mOneOneNoteEdit = menu("oneOneNoteEdit");
    // The full menu lists the table in its own order, so its index is mNoteIndex.
    mOneOneNoteEdit->addItems(mNoteNames);
    mOneOneNoteEdit->setCurrentIndex(mNoteIndex);
    mOneOneNoteInOctaveEdit = menu("oneOneNoteInOctaveEdit");
    mOneOneOctaveEdit = menu("oneOneOctaveEdit");
    // Fills the note and octave menus from mBaseNote, which by now holds a name from the table.
    syncSplitNoteEditors();
    mCentsLabel = new QLabel(QStringLiteral("-"));
    mCentsLabel->setObjectName(QStringLiteral("centsLabel"));
    auto noteLine = new QHBoxLayout;
    noteLine->setSpacing(6);
    noteLine->addWidget(mOneOneNoteEdit);
    noteLine->addWidget(mOneOneNoteInOctaveEdit);
    noteLine->addWidget(mOneOneOctaveEdit);
    noteLine->addStretch();
    noteLine->addWidget(mCentsLabel, 1, Qt::AlignRight);
    noteLine->addWidget(new QLabel(QStringLiteral("cents")), 1, Qt::AlignLeft);
    noteLine->addSpacing(20);
    noteLine->addStretch();
    grid->addLayout(noteLine, 5, 1);
    // Shows only the menus the split option selects; both sets stay filled and in step.
    showSplitMenus(options.oneOneMenuSplitOctaves);

    grid->addWidget(new QLabel(QStringLiteral("1/1 Frequency")), 6, 0);
    mOneOneFreqEdit = new QDoubleSpinBox;
    mOneOneFreqEdit->setObjectName(QStringLiteral("oneOneFreqEdit"));
    // The number of decimals follows the stored frequency, as given by OptionsRules::longDecimals.
    mOneOneFreqEdit->setDecimals(OptionsRules::longDecimals(mBaseFrequency));
    mOneOneFreqEdit->setMaximumWidth(80);
    mOneOneFreqEdit->setRange(0.0, 999999.0);
    mOneOneFreqEdit->setValue(mBaseFrequency);
    mOneOneFreqEdit->setAlignment(Qt::AlignRight);
    mOneOneFreqEdit->setAccelerated(true);
    // Keyboard tracking stays on here, so valueChanged fires on every keystroke. The commit waits
    // for editingFinished or a one-unit step.
    mOneOneFreqEdit->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    // These are seeded from the box after setValue, so they hold the value as the box has rounded
    // it. The slots compare against them to tell steps from edits.
    mOneOneFreqDecimals = mOneOneFreqEdit->decimals();
    mOneOneFreqLast = float(mOneOneFreqEdit->value());
    mOneOneFreqShown = mOneOneFreqEdit->value();
    grid->addLayout(labelled({ mOneOneFreqEdit, new QLabel(QStringLiteral("Hz")) }), 6, 1);
    // Runs last, once the three menus and the 1/1 label exist, because it restyles them.
    markEqualTempered(float(mCalibrationFrequency), float(mBaseFrequency), mNoteIndex);

    auto decimals = menu("centsDisplayDecimals");
    decimals->addItems({ "0", "1", "2" });
    // Only stored values 0 to 2 are selected, and any other value leaves "0" shown. The menu index
    // equals the number of decimals.
    if (options.centsShowDecimals >= 0 && options.centsShowDecimals <= 2)
        decimals->setCurrentIndex(options.centsShowDecimals);
    spanning(7, labelled({ decimals }, QStringLiteral("Cards: Round cents display to decimals: ")));

    spanning(8, labelled({}, QStringLiteral("Glissando range (one way)")));
    mGlissOneRangeEdit = centsEdit("glissOneRangeEdit", 9600.0, double(options.glissOneRangeCents));
    mGlissTwoRangeEdit = centsEdit("glissTwoRangeEdit", 9600.0, double(options.glissTwoRangeCents));
    mGlissRangeMPEEdit = centsEdit("glissRangeMPEEdit", 9550.0, double(options.glissRangeMPECents));
    const struct { const char* label; QDoubleSpinBox* edit; } ranges[] = {
        { "G-slider ", mGlissOneRangeEdit }, { "g-slider ", mGlissTwoRangeEdit }, { "MIDI MPE limit ", mGlissRangeMPEEdit },
    };
    // Rows 9 to 11 take the three ranges, and the check boxes continue from row 12.
    int row = 9;
    for (const auto& r : ranges) {
        grid->addWidget(new QLabel(QLatin1String(r.label)), row, 0, Qt::AlignRight);
        grid->addLayout(labelled({ r.edit, new QLabel(QStringLiteral("cents")) }), row++, 1);
    }

    // These use string-based connections because each slot is held as SLOT() text in the table.
    const struct { const char* text; const char* name; bool checked; const char* slot; } checks[] = {
        { "Central node turns pale when shifting in relative mode", "centralNodePIRM", options.centralNodeColourRelativeMode,
          SLOT(onFurtherOptionsChanged2(bool)) },
        { "Maintain macro parameters when switching patches", "maintainMacros", options.maintainMacroParameters,
          SLOT(onMaintainMacrosChanged(bool)) },
        { "Wendle: Allow zoom", "allowZoom", options.wendleZoomMode >= 1, SLOT(onAllowZoomChanged(bool)) },
        { "Nodes: Soft reset", "softNodeReset", options.softNodeReset, SLOT(onSoftNodeResetChanged(bool)) },
    };
    for (const auto& c : checks) {
        auto box = checkBox(QLatin1String(c.text), c.name, c.checked);
        spanning(row++, labelled({ box }));
        connect(box, SIGNAL(clicked(bool)), this, c.slot);
    }
    connect(split, SIGNAL(clicked(bool)), this, SLOT(onFurtherOptionsChanged5(bool)));

    // activated fires only on the player's choices, not on setCurrentIndex or setCurrentText, so
    // the slots can set these menus without calling themselves again.
    connect(mNumberOfVoicesMenu, &QComboBox::activated, this, &OptionsDialog::onMainPatchNumberOfVoicesMenuActivated);
    connect(mAudioDeviceMenu, &QComboBox::activated, this, &OptionsDialog::onAudioDeviceMenuActivated);
    connect(mMidiOutputDeviceMenu, &QComboBox::activated, this, &OptionsDialog::onMidiOutputDeviceMenuActivated);
    connect(mMidiOutputChannelMenu, &QComboBox::activated, this, &OptionsDialog::onMidiOutputChannelMenuActivated);
    connect(mCalibrationFreqEdit, &QDoubleSpinBox::valueChanged, this, &OptionsDialog::onCalibrationFreqEditValueChanged);
    for (QComboBox* note : { mOneOneNoteEdit, mOneOneNoteInOctaveEdit, mOneOneOctaveEdit })
        connect(note, &QComboBox::activated, this, &OptionsDialog::onOneOneNoteChanged);
    // valueChanged only adjusts the decimals and catches one-unit steps; editingFinished is where
    // a typed value gets committed.
    connect(mOneOneFreqEdit, &QDoubleSpinBox::valueChanged, this, &OptionsDialog::onOneOneFreqEditValueChanged);
    connect(mOneOneFreqEdit, &QDoubleSpinBox::editingFinished, this, &OptionsDialog::onOneOneFreqEditEditingFinished);
    // Only the player's keys edit the box's text.
    connect(mOneOneFreqEdit->findChild<QLineEdit*>(), &QLineEdit::textEdited, this, [this] { mOneOneFreqTyped = true; });
    // Queued, so the handler runs later from this window's event loop. It ignores a frequency
    // equal to mBaseFrequency, which covers this window's own commit coming back.
    connect(&app->engine(), &PdPlayer::baseFrequencyChanged, this, &OptionsDialog::onBaseFrequencyChanged, Qt::QueuedConnection);
    connect(decimals, &QComboBox::activated, this, &OptionsDialog::onCentsShowDecimalsChanged);
    connect(mGlissOneRangeEdit, &QDoubleSpinBox::valueChanged, this, &OptionsDialog::onGlissOneRangeChanged);
    connect(mGlissTwoRangeEdit, &QDoubleSpinBox::valueChanged, this, &OptionsDialog::onGlissTwoRangeChanged);
    connect(mGlissRangeMPEEdit, &QDoubleSpinBox::valueChanged, this, &OptionsDialog::onGlissRangeMPEChanged);
    return page;
}

QWidget* OptionsDialog::buildUpdatePage()
{
    const Settings& options = TuningWendleApplication::instance()->options();
    auto page = new QWidget;
    auto column = new QVBoxLayout(page);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    // The version shown comes from the class constant Version.
    column->addWidget(new QLabel(QStringLiteral("The current version is: ") + QLatin1String(Version)));

    auto intervalLine = new QHBoxLayout;
    intervalLine->setSpacing(0);
    auto intervalLabel = new QLabel(QStringLiteral("Check for updates automatically at startup:"));
    intervalLabel->setWordWrap(true);
    intervalLabel->setMinimumWidth(300);
    intervalLine->addWidget(intervalLabel);
    mUpdateIntervalBox = menu("updateIntervalBox");
    mUpdateIntervalBox->addItems(mUpdateIntervals);
    // A stored interval outside the menu leaves it without a current entry.
    mUpdateIntervalBox->setCurrentIndex(options.updateCheckInterval);
    intervalLine->addWidget(mUpdateIntervalBox);
    intervalLine->addStretch();
    column->addLayout(intervalLine);
    column->addStretch();

    auto buttonLine = new QHBoxLayout;
    buttonLine->setSpacing(0);
    mUpdateCheckButton = new QPushButton(QStringLiteral("Search for updates now ..."));
    mUpdateCheckButton->setObjectName(QStringLiteral("updateCheckButton"));
    mUpdateCheckButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    keepCaptionCase(mUpdateCheckButton);
    buttonLine->addWidget(mUpdateCheckButton, 0, Qt::AlignHCenter);
    column->addLayout(buttonLine);

    connect(mUpdateIntervalBox, &QComboBox::activated, this, &OptionsDialog::onUpdateCheckFrequencyActivated);
    connect(mUpdateCheckButton, &QPushButton::clicked, this, &OptionsDialog::onUpdateButtonClicked, Qt::DirectConnection);
    return page;
}

QWidget* OptionsDialog::buildAboutPage()
{
    auto page = new QWidget;
    auto column = new QVBoxLayout(page);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    // Read from the Qt resource, with every "<version>" in it replaced by Version. If the file
    // cannot be opened, a warning is logged and the page shows an empty label.
    QFile file(QStringLiteral(":/about.html"));
    QString text;
    if (file.open(QIODevice::ReadOnly))
        text = QString::fromUtf8(file.readAll()).replace(QStringLiteral("<version>"), QLatin1String(Version));
    else
        qWarning() << "Options: the about text" << file.fileName() << "could not be read";
    auto about = new QLabel(text);
    about->setTextFormat(Qt::RichText);
    // Links in the text are opened by the desktop's default handler.
    about->setOpenExternalLinks(true);
    about->setWordWrap(true);
    column->addWidget(about);
    column->addStretch();
    return page;
}

void OptionsDialog::showSplitMenus(bool split)
{
    // Exactly one of the two note editors is visible at a time.
    mOneOneNoteEdit->setVisible(!split);
    mOneOneNoteInOctaveEdit->setVisible(split);
    mOneOneOctaveEdit->setVisible(split);
}

void OptionsDialog::syncSplitNoteEditors()
{
    // Both menus are rebuilt on every call because the note list depends on the octave. A name
    // without a space gives an empty octave, which matches no entry and leaves the first entries
    // selected.
    mOneOneOctaveEdit->clear();
    mOneOneNoteInOctaveEdit->clear();
    const QStringList parts = mBaseNote.split(QLatin1Char(' '));
    const QString note = parts.value(0);
    const QString octave = parts.value(1);
    mOneOneOctaveEdit->addItems(mOctaves);
    mOneOneOctaveEdit->setCurrentText(octave);
    // The table starts at A0 and ends at A8.
    QStringList notes = mNotesInOctave;
    // For "A# 0", the list B, Bb, A#, A, Ab ... is cut after its last A, leaving B, Bb, A#, A. For
    // octave 8 it starts at A, leaving A down to C.
    if (octave == QLatin1String("0"))
        notes = notes.mid(0, notes.lastIndexOf(QStringLiteral("A")) + 1);
    else if (octave == QLatin1String("8"))
        notes = notes.mid(notes.indexOf(QStringLiteral("A")));
    mOneOneNoteInOctaveEdit->addItems(notes);
    mOneOneNoteInOctaveEdit->setCurrentText(note);
}
