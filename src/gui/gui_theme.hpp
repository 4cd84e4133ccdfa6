#pragma once
// The look of the program: the Fusion style with palettes of our own for the dark and the light
// appearance, a blue accent, and the program's icon.
//
// Two palettes per appearance: the application palette, which dialogs and message boxes use, and
// the main window's palette, which adds the blue buttons and option menus and the background of the
// path fields. Qt does not hand a parent's palette on to a separate window, so the dialogs keep
// neutral buttons while the main window's controls are blue.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QRectF>

class QPainter;
class QWidget;

namespace gui_theme {

enum class Appearance { light, dark };

// The accent of buttons, option menus, the switch and the progress bar, in both appearances.
inline const QColor ACCENT{0x1f, 0x6a, 0xa5};
// Colour of the footer link, in both appearances.
inline const QColor LINK{0x40, 0x77, 0xd1};
// Backgrounds of the fields that show the chosen file and directory: X11's "gray75" and "gray25".
inline const QColor FIELD_LIGHT{0xbf, 0xbf, 0xbf};
inline const QColor FIELD_DARK{0x40, 0x40, 0x40};
// The palette role that carries the field background in the window palette; nothing else in the
// main window uses it.
inline constexpr QPalette::ColorRole FIELD_ROLE = QPalette::AlternateBase;

// Selects the Fusion style, which draws every control from the palette, with a keyboard focus
// indicator that shows on the blue controls as well as on the window (see draw_focus_ring).
void use_fusion_style();
QPalette application_palette(Appearance appearance);
QPalette window_palette(Appearance appearance);
// Sets the application palette; the caller sets window_palette() on its main window.
void apply(Appearance appearance);

// Whether `widget` should show that it has the keyboard focus: it has it, and its window was last
// navigated with the keyboard (as Qt's styles decide for their own focus frames).
bool shows_keyboard_focus(const QWidget* widget);
// Draws the keyboard focus indicator just inside `rect`: a 2 px ring in the palette's text colour
// with a 1 px line of the window colour inside it. One of the two always stands out, on the blue
// accent of buttons and menus as on the window's own background, in both appearances.
void draw_focus_ring(QPainter* painter, const QRectF& rect, const QPalette& palette,
                     qreal radius);

// The program's icon, rendered from its SVG.
QIcon app_icon();

}  // namespace gui_theme
