#include "platform/ui/controls.h"

#include "platform/leading_integer.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QTextCursor>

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

rg_label::rg_label(QWidget* parent) : QLabel(parent)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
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
    painter.fillRect(rect(), palette().color(backgroundRole()));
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

rg_drop_down_list::rg_drop_down_list(QWidget* parent) : QComboBox(parent)
{
    setEditable(false);
    view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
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
    QMenu* menu = create_menu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
