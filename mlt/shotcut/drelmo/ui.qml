// Shotcut's controls for the MLT filter drelmo, every value in the effect's own
// units as the filter takes it: the sliders (keyframable), the Quality menu, the
// Pivot colour and the two checkboxes, each with its default.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    id: root

    // The sliders: property, label, range, default and decimals, as the effect declares them.
    readonly property var sliders: [
        { property: 'offset', label: 'Offset', minimum: -5, maximum: 5, value: 0, decimals: 4, suffix: '' },
        { property: 'gamma', label: 'Gamma', minimum: 0, maximum: 10, value: 1, decimals: 2, suffix: '' },
        { property: 'gain', label: 'Gain', minimum: 0, maximum: 10, value: 1, decimals: 2, suffix: '' },
        { property: 'contrast', label: 'Contrast', minimum: -100, maximum: 100, value: 0, decimals: 2, suffix: '' },
        { property: 'contrast_width', label: 'Contrast width', minimum: 0.001, maximum: 1, value: 1, decimals: 3, suffix: '' },
        { property: 'shadows_rolloff', label: 'Shadows Rolloff', minimum: 0, maximum: 1, value: 0, decimals: 2, suffix: '' },
        { property: 'highlights_rolloff', label: 'Highlights Rolloff', minimum: 0, maximum: 1, value: 0, decimals: 2, suffix: '' },
        { property: 'blend_with_original', label: 'Blend with original', minimum: 0, maximum: 100, value: 0, decimals: 1, suffix: ' %' }
    ]
    readonly property var qualities: ['Fast (32 points)', 'Fair (64 points)', 'Good (128 points)', '8-bit exact (256 points)', '10-bit exact (1024 points)']
    readonly property int qualityDefault: 3
    readonly property string pivotDefault: '#808080'
    readonly property var switches: [
        { property: 'clamp_white_on_output', label: 'Clamp white on output' },
        { property: 'clamp_black_on_output', label: 'Clamp black on output' }
    ]
    property var allParameters: {
        var names = sliders.map(function (s) { return s.property; });
        return names.concat(['quality', 'pivot'], switches.map(function (s) { return s.property; }));
    }

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        for (var i = 0; i < sliders.length; ++i) {
            var row = sliderRows.itemAt(i);
            row.slider.value = filter.getDouble(sliders[i].property, position);
            row.button.checked = filter.keyframeCount(sliders[i].property) > 0 && filter.animateIn <= 0 && filter.animateOut <= 0;
            row.slider.enabled = isSimpleKeyframesActive();
        }
        qualityCombo.currentIndex = Math.max(0, Math.min(qualities.length - 1, Math.round(filter.getDouble('quality')) - 1));
        pivotPicker.value = filter.get('pivot');
        for (var j = 0; j < switches.length; ++j)
            switchRows.itemAt(j).checked = filter.getDouble(switches[j].property) !== 0;
        blockUpdate = false;
    }

    keyframableParameters: sliders.map(function (s) { return s.property; })
    startValues: sliders.map(function (s) { return s.value; })
    middleValues: sliders.map(function (s) { return s.value; })
    endValues: sliders.map(function (s) { return s.value; })
    width: 400
    height: 420
    Component.onCompleted: {
        if (filter.isNew) {
            for (var i = 0; i < sliders.length; ++i)
                filter.set(sliders[i].property, sliders[i].value);
            filter.set('quality', qualityDefault);
            filter.set('pivot', pivotDefault);
            for (var j = 0; j < switches.length; ++j)
                filter.set(switches[j].property, 0);
            filter.savePreset(allParameters);
        }
        setControls();
    }

    GridLayout {
        columns: 4
        anchors.fill: parent
        anchors.margins: 8

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.Preset {
            id: preset

            Layout.columnSpan: parent.columns - 1
            parameters: root.allParameters
            onBeforePresetLoaded: resetSimpleKeyframes()
            onPresetSelected: {
                initializeSimpleKeyframes();
                setControls();
            }
        }

        Label {
            text: 'Quality'
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: qualityCombo

            Layout.columnSpan: 2
            implicitWidth: 220
            model: root.qualities
            onActivated: filter.set('quality', currentIndex + 1)
        }

        Shotcut.UndoButton {
            onClicked: {
                qualityCombo.currentIndex = root.qualityDefault - 1;
                filter.set('quality', root.qualityDefault);
            }
        }

        Repeater {
            id: sliderRows

            model: root.sliders.length

            delegate: Item {
                property alias slider: spinner
                property alias button: keyframes

                Layout.columnSpan: 4
                Layout.fillWidth: true
                implicitHeight: rowLayout.implicitHeight

                RowLayout {
                    id: rowLayout

                    anchors.fill: parent

                    Label {
                        text: root.sliders[index].label
                        Layout.minimumWidth: 130
                        horizontalAlignment: Text.AlignRight
                    }

                    Shotcut.SliderSpinner {
                        id: spinner

                        Layout.fillWidth: true
                        minimumValue: root.sliders[index].minimum
                        maximumValue: root.sliders[index].maximum
                        decimals: root.sliders[index].decimals
                        suffix: root.sliders[index].suffix
                        onValueChanged: root.updateFilter(root.sliders[index].property, value, keyframes, root.getPosition())
                    }

                    Shotcut.UndoButton {
                        onClicked: spinner.value = root.sliders[index].value
                    }

                    Shotcut.KeyframesButton {
                        id: keyframes

                        onToggled: {
                            root.toggleKeyframes(checked, root.sliders[index].property, spinner.value);
                            root.setControls();
                        }
                    }
                }
            }
        }

        Label {
            text: 'Pivot'
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ColorPicker {
            id: pivotPicker

            Layout.columnSpan: 2
            onValueChanged: {
                if (!root.blockUpdate)
                    filter.set('pivot', value);
            }
        }

        Shotcut.UndoButton {
            onClicked: pivotPicker.value = root.pivotDefault
        }

        Repeater {
            id: switchRows

            model: root.switches.length

            delegate: CheckBox {
                Layout.columnSpan: 4
                text: root.switches[index].label
                onCheckedChanged: {
                    if (!root.blockUpdate)
                        filter.set(root.switches[index].property, checked ? 1 : 0);
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Connections {
        function onChanged() { setControls(); }
        function onInChanged() { updateFilter(null); }
        function onOutChanged() { updateFilter(null); }
        function onAnimateInChanged() { updateFilter(null); }
        function onAnimateOutChanged() { updateFilter(null); }
        function onPropertyChanged(name) { setControls(); }

        target: filter
    }

    Connections {
        function onPositionChanged() { setControls(); }

        target: producer
    }
}
