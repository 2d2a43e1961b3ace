// Shotcut's description of the MLT filter drelmo: its place in the filter list and
// the parameters its keyframes panel animates, in the effect's own units.
import QtQuick 2.0
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    name: "Drelmo"
    keywords: 'contrast pivot gamma gain offset lightness hue color colour drelmo'
    objectName: "drelmo"
    mlt_service: "drelmo"
    qml: "ui.qml"

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['offset', 'gamma', 'gain', 'contrast', 'contrast_width', 'shadows_rolloff', 'highlights_rolloff', 'blend_with_original']
        parameters: [
            Parameter { name: 'Offset'; property: 'offset'; isCurve: true; minimum: -5; maximum: 5 },
            Parameter { name: 'Gamma'; property: 'gamma'; isCurve: true; minimum: 0; maximum: 10 },
            Parameter { name: 'Gain'; property: 'gain'; isCurve: true; minimum: 0; maximum: 10 },
            Parameter { name: 'Contrast'; property: 'contrast'; isCurve: true; minimum: -100; maximum: 100 },
            Parameter { name: 'Contrast width'; property: 'contrast_width'; isCurve: true; minimum: 0.001; maximum: 1 },
            Parameter { name: 'Shadows Rolloff'; property: 'shadows_rolloff'; isCurve: true; minimum: 0; maximum: 1 },
            Parameter { name: 'Highlights Rolloff'; property: 'highlights_rolloff'; isCurve: true; minimum: 0; maximum: 1 },
            Parameter { name: 'Blend with original'; property: 'blend_with_original'; isCurve: true; minimum: 0; maximum: 100 }
        ]
    }
}
