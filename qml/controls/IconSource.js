.pragma library

// An icon of the images folder drawn in one colour by the "icon" image provider, on the CPU and once: the images
// are drawn in black for this. Any other image is shown as it is.
function tinted(icon, color) {
    var text = String(icon)
    var folder = "qrc:/qml/images/"
    if (text.indexOf(folder) !== 0)
        return icon
    // A colour reads "#rrggbb", or "#aarrggbb" when it is not opaque.
    return "image://icon/" + text.substring(folder.length) + "?color=" + String(color).substring(1)
}
