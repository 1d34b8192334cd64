#include "platform/ui/controls.h"

#include "platform/leading_integer.h"
#include "platform/ui/accessibility.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QContextMenuEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QRegion>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <qdrawutil.h>

#include <utility>

namespace {

// A group box's caption starts this far in from its left edge; the frame
// line leaves this much room on either side of the caption's text.
constexpr int caption_inset = 8;
constexpr int caption_gap = 2;

} // namespace

std::vector<rg_list_item> parse_item_list(const QString& item_list_text)
{
    std::vector<rg_list_item> items;
    if (item_list_text.isEmpty())
        return items;
    const QStringList pieces = item_list_text.split(u'\n', Qt::KeepEmptyParts);
    for (qsizetype i = 0; i + 1 < pieces.size(); i += 2) {
        QString text = pieces[i];
        qsizetype end = text.size();
        while (end > 0 && (text[end - 1].unicode() <= 32 || text[end - 1] == QChar(0x3000)))
            --end;
        text.truncate(end);
        items.push_back({text, leading_integer(pieces[i + 1])});
    }
    return items;
}

QString with_mnemonic(const QString& text, QChar letter)
{
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&&"));
    const qsizetype at = escaped.indexOf(letter, 0, Qt::CaseInsensitive);
    if (at >= 0)
        return escaped.insert(at, u'&');
    const QString suffix = QStringLiteral("(&") + letter.toUpper() + u')';
    if (escaped.endsWith(QChar(0x2026)))
        return escaped.insert(escaped.size() - 1, suffix);
    return escaped + suffix;
}

rg_label::rg_label(QWidget* parent) : QLabel(parent)
{
    // No face of its own: a label on a group box shows the box's face.
    setAutoFillBackground(false);
    setForegroundRole(QPalette::WindowText);
    setTextFormat(Qt::PlainText);
    update_alignment();
}

void rg_label::set_multi_line(bool on)
{
    multi_line_ = on;
    setWordWrap(on);
    update_alignment();
}

void rg_label::set_right_aligned(bool on)
{
    right_aligned_ = on;
    update_alignment();
}

void rg_label::set_label_text(const QString& text)
{
    text_ = text;
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setText(shown);
    setAccessibleName(shown);
}

void rg_label::paintEvent(QPaintEvent* event)
{
    if (!multi_line_) {
        QLabel::paintEvent(event);
        return;
    }
    // A font taller than the label's rows would cut the last line off; close
    // the rows up instead, so that every line stays readable.
    const QStringList lines = text().split(u'\n');
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QFontMetrics metrics(font());
    const int step = qMin(metrics.lineSpacing(), height() / int(lines.size()));
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(QRect(0, i * step, width(), metrics.height()),
                         int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop, lines[i]);
}

void rg_label::update_alignment()
{
    const Qt::Alignment h = right_aligned_ ? Qt::AlignRight : Qt::AlignLeft;
    setAlignment(h | (multi_line_ ? Qt::AlignTop : Qt::AlignVCenter));
}

rg_group_box::rg_group_box(QWidget* parent) : QGroupBox(parent) {}

void rg_group_box::set_caption(const QString& caption)
{
    caption_ = caption;
    show_caption();
}

int rg_group_box::caption_room() const
{
    return qMax(0, width() - 2 * caption_inset);
}

void rg_group_box::show_caption()
{
    // One line: a line break in the caption shows as a space.
    QString line = caption_;
    for (QChar& c : line) {
        if (c == u'\n' || c == u'\r' || c == u'\t')
            c = u' ';
    }
    const QString shown = fontMetrics().elidedText(line, Qt::ElideRight, caption_room());
    setTitle(shown);
    setAccessibleName(shown);
    setAccessibleDescription(caption_);
    setToolTip(shown == line ? QString() : caption_);
    update();
}

bool rg_group_box::event(QEvent* event)
{
    // The caption is a name, not a mnemonic: an '&' in it focuses nothing.
    if (event->type() == QEvent::Shortcut)
        return true;
    return QGroupBox::event(event);
}

void rg_group_box::changeEvent(QEvent* event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        show_caption();
}

void rg_group_box::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    show_caption();
}

void rg_group_box::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const QString shown = title();
    QRect text;
    if (!shown.isEmpty())
        text = QRect(caption_inset, 0, qMin(metrics.horizontalAdvance(shown), caption_room()),
                     metrics.height());
    // The frame's top line runs through the middle of the caption's line.
    const QRect frame = rect().adjusted(0, metrics.height() / 2, 0, 0);
    painter.save();
    if (!text.isEmpty())
        painter.setClipRegion(
            QRegion(rect()).subtracted(text.adjusted(-caption_gap, 0, caption_gap, 0)));
    qDrawShadeRect(&painter, frame, palette(), true, 1, 0);
    painter.restore();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
}

rg_drop_down_list::rg_drop_down_list(QWidget* parent) : QComboBox(parent)
{
    setEditable(false);
    install_accessible_interfaces();
    // The chosen item is the list's description. A screen reader hears a new
    // item the arrows chose on the closed list (Qt tells it nothing it speaks).
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (QAccessible::isActive()) {
            QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&changed);
        }
        if (hasFocus() && !(popup_made_ && view()->isVisible()))
            rg_announcer::of(window())->announce(currentText());
    });
}

void rg_drop_down_list::showPopup()
{
    // The opened list is made when first opened, not with the window: the
    // five lists' took about 2.5 ms of the main window's making.
    if (!std::exchange(popup_made_, true)) {
        // A plain list item needs its text and a small margin; the menu-like
        // items of some styles would make the opened list twice as wide.
        setItemDelegate(new QStyledItemDelegate(this));
        view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }
    // Qt sizes the opened list to the control and cuts wider items in the
    // middle ("2…0"); the scroll bar that is always there takes its share too.
    QAbstractItemView* list = view();
    const int scroll_bar = list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    list->setMinimumWidth(list->sizeHintForColumn(0) + scroll_bar + 2 * list->frameWidth());
    QComboBox::showPopup();
}

void rg_drop_down_list::load_item_list(const QString& item_list_text)
{
    clear();
    for (const rg_list_item& item : parse_item_list(item_list_text))
        addItem(item.text, item.value);
}

rg_log_box::rg_log_box(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    // Read-only, the box takes no tab character: Tab goes on to the next control.
    setTabChangesFocus(true);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Text, Qt::black);
    setPalette(p);
}

void rg_log_box::append_line(const QString& line)
{
    // An empty selection at the end, whatever the operator selected; setting
    // the caret once, after the insert, keeps each line cheap.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    // The box's own line end; the widget keeps it as one line break.
    end.insertText(line + QStringLiteral("\r\n"));
    setTextCursor(end);
    ensureCursorVisible();
}

void rg_log_box::add_menu_action(QAction* action)
{
    menu_actions_.append(action);
}

QMenu* rg_log_box::create_menu()
{
    QMenu* menu = createStandardContextMenu();
    bool separated = false;
    for (const QPointer<QAction>& action : menu_actions_) {
        if (!action)
            continue;
        if (!separated)
            menu->addSeparator();
        separated = true;
        menu->addAction(action);
    }
    return menu;
}

void rg_log_box::contextMenuEvent(QContextMenuEvent* event)
{
    const bool by_keyboard = event->reason() == QContextMenuEvent::Keyboard;
    open_menu(by_keyboard ? QPoint() : event->globalPos(), by_keyboard);
}

void rg_log_box::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        open_menu(QPoint(), true);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void rg_log_box::open_menu(QPoint global, bool by_keyboard)
{
    QMenu* menu = create_menu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (by_keyboard) {
        // Opened from the keyboard, the menu stands at the caret (inside the
        // box even when the caret is scrolled away) and has its first entry
        // chosen, so that the keys and a screen reader start there.
        const QRect caret = cursorRect();
        const QRect inside = viewport()->rect();
        QPoint at(qBound(inside.left(), caret.left(), inside.right()),
                  qBound(inside.top(), caret.bottom(), inside.bottom()));
        global = viewport()->mapToGlobal(at);
    }
    menu->popup(global);
    if (by_keyboard) {
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator() && action->isEnabled() && action->isVisible()) {
                menu->setActiveAction(action);
                break;
            }
        }
    }
}
