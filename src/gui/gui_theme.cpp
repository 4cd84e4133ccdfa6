#include "gui_theme.hpp"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QSvgRenderer>
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace gui_theme {

namespace {

struct Colours {
    QColor window, text, base, alternate_base, button, button_text, placeholder, disabled_text;
    QColor light, midlight, mid, dark, shadow, tool_tip_base;
};

// Dark: near-black surfaces with light blue-grey text. Light: pale grey surfaces with near-black
// text. "mid" is also the track of the switch when it is off.
const Colours DARK{
    .window = QColor(0x24, 0x24, 0x24),
    .text = QColor(0xdc, 0xe4, 0xee),
    .base = QColor(0x34, 0x36, 0x38),
    .alternate_base = QColor(0x2b, 0x2b, 0x2b),
    .button = QColor(0x3a, 0x3d, 0x40),
    .button_text = QColor(0xdc, 0xe4, 0xee),
    .placeholder = QColor(0x8b, 0x90, 0x96),
    .disabled_text = QColor(0x7b, 0x80, 0x87),
    .light = QColor(0x56, 0x5a, 0x5e),
    .midlight = QColor(0x45, 0x48, 0x4b),
    .mid = QColor(0x4a, 0x4d, 0x50),
    .dark = QColor(0x1a, 0x1a, 0x1a),
    .shadow = QColor(0x10, 0x10, 0x10),
    .tool_tip_base = QColor(0x30, 0x32, 0x34),
};

const Colours LIGHT{
    .window = QColor(0xeb, 0xeb, 0xeb),
    .text = QColor(0x1a, 0x1a, 0x1a),
    .base = QColor(0xf9, 0xf9, 0xfa),
    .alternate_base = QColor(0xe3, 0xe3, 0xe3),
    .button = QColor(0xdc, 0xdc, 0xdc),
    .button_text = QColor(0x1a, 0x1a, 0x1a),
    .placeholder = QColor(0x6e, 0x73, 0x78),
    .disabled_text = QColor(0x8e, 0x92, 0x97),
    .light = QColor(0xff, 0xff, 0xff),
    .midlight = QColor(0xf0, 0xf0, 0xf0),
    .mid = QColor(0x93, 0x9b, 0xa2),
    .dark = QColor(0xa0, 0xa0, 0xa0),
    .shadow = QColor(0x70, 0x70, 0x70),
    .tool_tip_base = QColor(0xff, 0xff, 0xff),
};

// The blue buttons of the main window when they are disabled: the accent faded towards the
// window colour, with text that stays legible on it.
struct DisabledAccent {
    QColor button, text;
};
const DisabledAccent DARK_DISABLED_ACCENT{QColor(0x2a, 0x44, 0x5a), QColor(0x8f, 0x9f, 0xae)};
const DisabledAccent LIGHT_DISABLED_ACCENT{QColor(0xaa, 0xc5, 0xdd), QColor(0x46, 0x62, 0x7d)};

const Colours& colours_for(Appearance appearance) {
    return appearance == Appearance::dark ? DARK : LIGHT;
}

}  // namespace

namespace {

// Fusion marks the focused button, menu or field with a thin outline in the highlight colour,
// which all but vanishes on the blue buttons and menus. This style adds the ring of
// draw_focus_ring on top of Fusion's drawing of those three, wherever keyboard focus is shown.
class FocusRingStyle : public QProxyStyle {
  public:
    FocusRingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element == PE_PanelLineEdit && shows_focus(option))
            draw_focus_ring(painter, option->rect, option->palette, RADIUS);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element == CE_PushButton && shows_focus(option))
            draw_focus_ring(painter, option->rect, option->palette, RADIUS);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if (control == CC_ComboBox && shows_focus(option))
            draw_focus_ring(painter, option->rect, option->palette, RADIUS);
    }

  private:
    static constexpr qreal RADIUS = 3;
    static bool shows_focus(const QStyleOption* option) {
        return (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
    }
};

}  // namespace

void use_fusion_style() {
    QApplication::setStyle(new FocusRingStyle);
}

bool shows_keyboard_focus(const QWidget* widget) {
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void draw_focus_ring(QPainter* painter, const QRectF& rect, const QPalette& palette,
                     qreal radius) {
    constexpr qreal RING_WIDTH = 2;
    constexpr qreal INNER_WIDTH = 1;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    const QRectF ring = rect.adjusted(RING_WIDTH / 2, RING_WIDTH / 2, -RING_WIDTH / 2,
                                      -RING_WIDTH / 2);
    painter->setPen(QPen(palette.color(QPalette::Active, QPalette::WindowText), RING_WIDTH));
    painter->drawRoundedRect(ring, radius, radius);
    const qreal inset = RING_WIDTH / 2 + INNER_WIDTH / 2;
    painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Window), INNER_WIDTH));
    painter->drawRoundedRect(ring.adjusted(inset, inset, -inset, -inset),
                             std::max<qreal>(0, radius - inset), std::max<qreal>(0, radius - inset));
    painter->restore();
}

QPalette application_palette(Appearance appearance) {
    const Colours& c = colours_for(appearance);
    QPalette palette;
    const auto set_all = [&palette](QPalette::ColorRole role, const QColor& colour) {
        palette.setColor(QPalette::All, role, colour);
    };
    set_all(QPalette::Window, c.window);
    set_all(QPalette::WindowText, c.text);
    set_all(QPalette::Base, c.base);
    set_all(QPalette::AlternateBase, c.alternate_base);
    set_all(QPalette::Text, c.text);
    set_all(QPalette::Button, c.button);
    set_all(QPalette::ButtonText, c.button_text);
    set_all(QPalette::BrightText, Qt::white);
    set_all(QPalette::PlaceholderText, c.placeholder);
    set_all(QPalette::Light, c.light);
    set_all(QPalette::Midlight, c.midlight);
    set_all(QPalette::Mid, c.mid);
    set_all(QPalette::Dark, c.dark);
    set_all(QPalette::Shadow, c.shadow);
    set_all(QPalette::Highlight, ACCENT);
    set_all(QPalette::HighlightedText, Qt::white);
    set_all(QPalette::Link, LINK);
    set_all(QPalette::LinkVisited, LINK.darker(130));
    set_all(QPalette::ToolTipBase, c.tool_tip_base);
    set_all(QPalette::ToolTipText, c.text);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, c.disabled_text);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, c.mid);
    return palette;
}

QPalette window_palette(Appearance appearance) {
    QPalette palette = application_palette(appearance);
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, ACCENT);
        palette.setColor(group, QPalette::ButtonText, Qt::white);
    }
    const DisabledAccent& disabled =
        appearance == Appearance::dark ? DARK_DISABLED_ACCENT : LIGHT_DISABLED_ACCENT;
    palette.setColor(QPalette::Disabled, QPalette::Button, disabled.button);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled.text);
    palette.setColor(QPalette::All, FIELD_ROLE,
                     appearance == Appearance::dark ? FIELD_DARK : FIELD_LIGHT);
    return palette;
}

void apply(Appearance appearance) {
    QApplication::setPalette(application_palette(appearance));
}

namespace {

// Draws the icon from its SVG at whatever size is asked, when it is asked: the window system takes
// a few small sizes when the window appears, and nothing is drawn that nobody shows.
class SvgIconEngine : public QIconEngine {
  public:
    explicit SvgIconEngine(std::shared_ptr<QSvgRenderer> renderer)
        : renderer_(std::move(renderer)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        renderer_->render(painter, rect);
    }
    // Each size is drawn once: the window system asks for the same ones more than once.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        const auto key = std::make_pair(size.width(), size.height());
        if (auto found = drawn_.find(key); found != drawn_.end())
            return found->second;
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        painter.end();
        drawn_.emplace(key, pixmap);
        return pixmap;
    }
    // The sizes offered to the window system for the window's own icon; desktops take larger
    // ones from the installed SVG through the desktop entry.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    }
    QIconEngine* clone() const override { return new SvgIconEngine(renderer_); }

  private:
    std::shared_ptr<QSvgRenderer> renderer_;
    std::map<std::pair<int, int>, QPixmap> drawn_;
};

}  // namespace

QIcon app_icon() {
    auto renderer = std::make_shared<QSvgRenderer>(QStringLiteral(":/icons/video-converter.svg"));
    if (!renderer->isValid())
        return {};
    return QIcon(new SvgIconEngine(std::move(renderer)));
}

}  // namespace gui_theme
