#pragma once

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QList>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

struct rg_list_item {
    QString text;
    std::int32_t value = 0;
};

// The one-text form of a drop-down list's items: pieces split at LF (empty
// pieces kept) taken in pairs of text and value; an unpaired last piece is
// dropped.
std::vector<rg_list_item> parse_item_list(const QString& item_list_text);

// A menu entry's or button's text with `letter` as its mnemonic: the first
// such letter of the text is marked, or, where the text has none, "(&X)"
// follows it (before a closing "…"). An '&' of the text stays a character.
QString with_mnemonic(const QString& text, QChar letter);

// Static text on the face of whatever it stands on (a group box's face shows
// through). A multi-line label breaks at CR LF and word ends and starts at the
// top; a single-line one is centred vertically.
class rg_label : public QLabel {
    Q_OBJECT
  public:
    explicit rg_label(QWidget* parent = nullptr);
    void set_multi_line(bool on);
    void set_right_aligned(bool on);
    void set_label_text(const QString& text);
    QString label_text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void update_alignment();
    QString text_;
    bool multi_line_ = false;
    bool right_aligned_ = false;
};

// A framed box with its caption in the frame's top edge. The caption is drawn
// as written ('&' marks no shortcut) and, where the box is too narrow, cut
// with "…"; the whole caption then stays readable as the accessible
// description and the tool tip.
class rg_group_box : public QGroupBox {
    Q_OBJECT
  public:
    explicit rg_group_box(QWidget* parent = nullptr);
    void set_caption(const QString& caption);
    QString caption() const { return caption_; }
    // The caption as shown.
    QString shown_caption() const { return title(); }
    // Width the caption's text may take.
    int caption_room() const;

  protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void show_caption();
    QString caption_;
};

// A drop-down list whose text cannot be edited. Its opened list is as wide as
// its widest item plus the scroll bar.
class rg_drop_down_list : public QComboBox {
    Q_OBJECT
  public:
    explicit rg_drop_down_list(QWidget* parent = nullptr);
    void load_item_list(const QString& item_list_text);
    QString selected_text() const { return currentText(); }
    void showPopup() override;

  private:
    bool popup_made_ = false;
};

// The log: multi-line, wrapping, read-only, black on white. A plain-text
// widget keeps appending cheap however long the log grows.
class rg_log_box : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit rg_log_box(QWidget* parent = nullptr);
    // Appends at the end whatever the operator selected, scrolls it into
    // view, and keeps no undo record.
    void append_line(const QString& line);

    // The right-click menu: the box's own entries, then the added ones.
    void add_menu_action(QAction* action);
    QMenu* create_menu();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Shift+F10 opens the menu, as the Menu key does.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void open_menu(QPoint global, bool by_keyboard);
    QList<QPointer<QAction>> menu_actions_;
};
