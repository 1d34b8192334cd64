/*
 * Lists journal runs in a window, shows the chosen run's periods, month totals and chart, and
 * exports the selected runs. Data comes in through callbacks: reload() asks for the list,
 * show_runs() fills it and picks a run, on_current_run_changed() asks for that run's periods, and
 * show_run() hands the answer to display(). Answers may arrive late, so they are checked against
 * displayed_ or the last listed id before they are used. The flags filling_ and selecting_ mark
 * changes the window makes itself, so that its own signal handlers don't take them for the
 * operator's. Exports run start_export(), begin_export(), on_export_finished(), one at a time,
 * with exporting_ as the marker.
 */
#include "app/history_window.h"

#include "app/save_dialog.h"
#include "journal/period_export.h"
#include "journal/workbook_export.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/controls.h"
#include "platform/ui/form_base.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

const QString time_format = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// There is no default label, so a compiler can warn when an enumerator is added. Unfinished, and
// any value outside the enum, falls through to the last return.
QString end_text(rg_run_end end)
{
    switch (end) {
    case rg_run_end::finished:
        return QStringLiteral("完成");
    case rg_run_end::stopped:
        return QStringLiteral("已停止");
    case rg_run_end::unfinished:
        break;
    }
    return QStringLiteral("未完成");
}

// Tab and Ctrl+Tab leave a table for the next control; the arrows move
// within it.
class tab_leaves_table : public QObject {
  public:
    // The table becomes the filter's parent and deletes it, so the caller can create one and drop
    // the pointer. With tab navigation off, the table no longer uses plain Tab to step through
    // cells, and only the Ctrl combinations are left for eventFilter.
    tab_leaves_table(QTableWidget* table, std::function<void(bool next)> move_focus)
        : QObject(table), move_focus_(std::move(move_focus))
    {
        table->setTabKeyNavigation(false);
        table->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (!(key->modifiers() & Qt::ControlModifier) ||
            (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab))
            return false;
        // Backward is either Key_Backtab or Key_Tab with Shift held, since Shift+Tab may be
        // delivered in either form. Ctrl+Tab gives true, Ctrl+Shift+Tab gives false.
        move_focus_(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
        return true;
    }

  private:
    std::function<void(bool)> move_focus_;
};

QTableWidget* make_table(const QString& name, const QString& spoken, const QStringList& headers,
                         QWidget* parent)
{
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setObjectName(name);
    table->setAccessibleName(spoken);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
    // height_for_rows() multiplies this same section size, so the opening height follows the font.
    // A font 16 pixels high gives rows of 24.
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
    table->horizontalHeader()->setHighlightSections(false);
    table->setWordWrap(false);
    return table;
}

// Each column as wide as its texts, the last one also taking the room left.
// A section sized by hand stays at that size, stretched last section or not,
// until the table itself is resized: the stretch is set again, from the last
// column's texts as its least width.
void fit_columns(QTableWidget* table)
{
    table->resizeColumnsToContents();
    QHeaderView* header = table->horizontalHeader();
    const int last = header->count() - 1;
    // A table without columns gives -1 here, which is no section to measure or resize.
    if (last < 0)
        return;
    const int texts_width = header->sectionSize(last);
    header->setStretchLastSection(false);
    header->resizeSection(last, texts_width);
    header->setStretchLastSection(true);
}

QTableWidgetItem* cell(const QString& text, bool number = false)
{
    auto* item = new QTableWidgetItem(text);
    if (number)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

QTableWidgetItem* number_cell(qint64 value)
{
    return cell(QString::number(value), true);
}

// Failures stand out in red, one that reads on the table's ground (4.5:1 or
// more on a light one and on a dark one).
QTableWidgetItem* marked_failure(QTableWidgetItem* item, bool failed)
{
    // The colour is picked from the palette as the cell is made and stored in the item. Cells
    // already filled keep their red if the palette changes later, until their row is filled again.
    if (failed)
        item->setForeground(QApplication::palette().color(QPalette::Base).lightness() < 128
                                ? QColor(0xff, 0x80, 0x80)
                                : QColor(0xc0, 0x20, 0x20));
    return item;
}

QTableWidgetItem* failure_count_cell(qint64 failed)
{
    return marked_failure(number_cell(failed), failed > 0);
}

// Neither chosen nor selected, and greyed by the style.
QTableWidgetItem* unreadable(QTableWidgetItem* item)
{
    // Without the selectable flag, selectRow() and selectAll() pass the row by. selected_runs()
    // still checks the run itself, because a row can be greyed after it was selected.
    item->setFlags(Qt::NoItemFlags);
    return item;
}

// The height at which `rows` rows of the table show whole, with its header.
int height_for_rows(const QTableWidget* table, int rows)
{
    // The frame counts twice, for the top and bottom edges. With rows of 24 pixels, six rows ask
    // for 144 plus the header and both edges.
    return table->horizontalHeader()->sizeHint().height() +
           rows * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth();
}

} // namespace

// Qt::Window makes it a top-level window even when it has a parent, which still owns it and
// deletes it.
rg_history_window::rg_history_window(QWidget* parent) : QWidget(parent, Qt::Window)
{
    build();
}

rg_history_window::~rg_history_window()
{
    // Nobody would hear how it ended.
    if (exporting_)
        exporting_->cancel();
}

// Runs once, from the constructor. The order inside matters: the widgets must exist before they
// are laid out, measured for the opening size and connected, and choose_file must be set before
// the buttons are first updated.
void rg_history_window::build()
{
    setObjectName(QStringLiteral("history_window"));
    setWindowTitle(QStringLiteral("检索记录"));
    setWindowModality(Qt::NonModal);

    // fill_run_row() writes these columns by number, 0 to 8, so a header added or moved here needs
    // the same change there. The other two tables are tied to display() in the same way.
    runs_table =
        make_table(QStringLiteral("runs_table"), QStringLiteral("检索列表"),
                   {QStringLiteral("编号"), QStringLiteral("开始时间"), QStringLiteral("范围"),
                    QStringLiteral("周期长度"), QStringLiteral("周期数"), QStringLiteral("成功"),
                    QStringLiteral("失败"), QStringLiteral("工单数"), QStringLiteral("状态")},
                   this);
    // Replaces the single selection make_table() sets, so that several runs can be exported
    // together. The current row, and not the selection, decides which run is shown below.
    runs_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    periods_table =
        make_table(QStringLiteral("periods_table"), QStringLiteral("周期列表"),
                   {QStringLiteral("序号"), QStringLiteral("周期"), QStringLiteral("工单数"),
                    QStringLiteral("状态"), QStringLiteral("结果"), QStringLiteral("应答时间")},
                   this);
    months_table = make_table(QStringLiteral("months_table"), QStringLiteral("月合计列表"),
                              {QStringLiteral("月份"), QStringLiteral("工单数"),
                               QStringLiteral("周期数"), QStringLiteral("失败")},
                              this);
    month_chart = new rg_month_chart(this);

    reload_button = new QPushButton(with_mnemonic(QStringLiteral("刷新"), u'R'), this);
    reload_button->setObjectName(QStringLiteral("reload_button"));
    save_chart_button = new QPushButton(with_mnemonic(QStringLiteral("保存图表…"), u'S'), this);
    save_chart_button->setObjectName(QStringLiteral("save_chart_button"));
    export_csv_button = new QPushButton(with_mnemonic(QStringLiteral("导出 CSV…"), u'C'), this);
    export_csv_button->setObjectName(QStringLiteral("export_csv_button"));
    export_excel_button = new QPushButton(with_mnemonic(QStringLiteral("导出 Excel…"), u'E'), this);
    export_excel_button->setObjectName(QStringLiteral("export_excel_button"));
    status_label = new QLabel(this);
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    export_progress = new QProgressBar(this);
    export_progress->setObjectName(QStringLiteral("export_progress"));
    export_progress->setAccessibleName(QStringLiteral("导出进度"));
    // The bar and the cancel button stay hidden until begin_export() shows them;
    // on_export_finished() hides them again.
    export_progress->hide();
    cancel_export_button = new QPushButton(with_mnemonic(QStringLiteral("取消导出"), u'X'), this);
    cancel_export_button->setObjectName(QStringLiteral("cancel_export_button"));
    cancel_export_button->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(reload_button);
    buttons->addWidget(status_label, 1);
    buttons->addWidget(export_progress);
    buttons->addWidget(cancel_export_button);
    buttons->addWidget(save_chart_button);
    buttons->addWidget(export_csv_button);
    buttons->addWidget(export_excel_button);

    // Side by side below the runs: the periods, the twelve months of a year
    // whole, and the chart, which takes what the window gains.
    auto* lower = new QSplitter(Qt::Horizontal, this);
    lower->addWidget(periods_table);
    lower->addWidget(months_table);
    lower->addWidget(month_chart);
    // With stretch 0 the two tables keep their width as the window grows and the chart takes the
    // rest. The vertical splitter does likewise: the runs keep their height and the lower part
    // grows.
    lower->setStretchFactor(0, 0);
    lower->setStretchFactor(1, 0);
    lower->setStretchFactor(2, 1);
    lower->setChildrenCollapsible(false);
    auto* whole = new QSplitter(Qt::Vertical, this);
    whole->addWidget(runs_table);
    whole->addWidget(lower);
    whole->setStretchFactor(0, 0);
    whole->setStretchFactor(1, 1);
    whole->setChildrenCollapsible(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(whole, 1);
    layout->addLayout(buttons);

    // Set here so that the last column fills the table before the first fit_columns(), which
    // switches it off and on again. The months table has no stretched column.
    periods_table->horizontalHeader()->setStretchLastSection(true);
    runs_table->horizontalHeader()->setStretchLastSection(true);

    set_accessible_role(this, QAccessible::Window);
    // Each filter belongs to its table, so nothing has to be deleted here. The move starts from
    // whichever control has the focus, which is the table that received the key.
    for (QTableWidget* table : {runs_table.data(), periods_table.data(), months_table.data()})
        new tab_leaves_table(table, [this](bool next) { focusNextPrevChild(next); });
    for (QPushButton* button :
         {reload_button.data(), save_chart_button.data(), export_csv_button.data(),
          export_excel_button.data(), cancel_export_button.data()})
        press_on_return(button);
    // The buttons in the order they stand in.
    setTabOrder(reload_button, cancel_export_button);
    // The cancel button was created last, and without these two calls it would come last in the
    // tab order. The remaining buttons were created in the order they stand in.
    setTabOrder(cancel_export_button, save_chart_button);

    // Six runs and a year of months whole, a period row whole ("2024年12月22日 -
    // 2024年12月31日", its count, status, result and time) and the chart beside them.
    const int scroll_bar = periods_table->verticalScrollBar()->sizeHint().width();
    // The width is measured on a sample line rather than on rows, since the table is still empty.
    // The 60 pixels are added on top of the text, and the scroll bar's width is counted so that it
    // covers no column.
    const int period_width =
        fontMetrics().horizontalAdvance(QStringLiteral(
            "000 2024年12月22日 - 2024年12月31日 工单数 状态 结果 2024-12-31 23:59:59")) +
        60 + scroll_bar;
    const int months_width =
        fontMetrics().horizontalAdvance(QStringLiteral("2024年12月 工单数 周期数 失败")) + 40 +
        scroll_bar;
    const int runs_height = height_for_rows(runs_table, 6);
    const int months_height = height_for_rows(months_table, 12);
    whole->setSizes({runs_height, months_height});
    lower->setSizes({period_width, months_width, month_chart->sizeHint().width()});
    const int spacing = layout->spacing();
    const QMargins margins = layout->contentsMargins();
    // Three panes side by side have two handles between them, the two stacked parts have one.
    // sizeHint() returns this size even when the screen forces a smaller window.
    opening_ = QSize(period_width + months_width + month_chart->sizeHint().width() +
                         2 * lower->handleWidth() + margins.left() + margins.right(),
                     runs_height + months_height + whole->handleWidth() + spacing +
                         reload_button->sizeHint().height() + margins.top() + margins.bottom());
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Room for the manager's frame around it.
    resize(screen ? opening_.boundedTo(screen->availableSize() - QSize(16, 48)) : opening_);
    // The same 16 by 48 allowance is used for the size and the position, so the window and its
    // frame stay inside together. An available area of 1920 by 1040 limits the window to 1904 by
    // 992. Without a screen the window opens at its full size and is not moved.
    if (screen)
        move(placed_inside(screen->availableGeometry(), size() + QSize(16, 48)));
    // The focused control shows its focus from the start.
    setAttribute(Qt::WA_KeyboardFocusChange);

    auto* close_key = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close_key, &QShortcut::activated, this, &QWidget::close);

    // Moving the current row, by mouse or by arrow key, is what starts a read. The handler returns
    // at once while filling_ is set.
    connect(runs_table, &QTableWidget::currentCellChanged, this,
            [this] { on_current_run_changed(); });
    // selecting_ is set around the window's own selectAll() calls. Without it, selecting the rows
    // for Ctrl+A would end the very mode it stands for. The buttons are updated in either case.
    connect(runs_table, &QTableWidget::itemSelectionChanged, this, [this] {
        // The operator chose otherwise.
        if (!selecting_ && every_run_selected_) {
            every_run_selected_ = false;
            report(QString());
        }
        update_buttons();
    });
    // Older runs are read as the list nears its end; the scroll bar's range
    // grows with the rows, its value with the operator.
    connect(runs_table->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { read_older_when_near_the_end(); });
    connect(runs_table->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { read_older_when_near_the_end(); });
    connect(reload_button, &QPushButton::clicked, this, [this] { reload(); });
    connect(save_chart_button, &QPushButton::clicked, this, [this] { save_chart(); });
    connect(export_csv_button, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(export_excel_button, &QPushButton::clicked, this, [this] { export_excel(); });
    connect(cancel_export_button, &QPushButton::clicked, this, [this] { cancel_export(); });
    // Ctrl+A reaches the table before any shortcut: it is taken there.
    runs_table->installEventFilter(this);

    // A default that may be replaced before use. The capture of this is sound because the function
    // is a member and goes away with the window.
    choose_file = [this](const QString& caption, const QString& suggested, const QString& filter,
                         std::function<void(const QString&)> chosen) {
        open_save_dialog(this, caption, suggested, filter, std::move(chosen));
    };
    update_buttons();
}

void rg_history_window::reload()
{
    if (read_runs)
        read_runs();
}

// Replaces the list, keeps the choice where it can and then asks for the chosen run once. filling_
// is set before the table is touched, so the signals from clearing, filling and selecting start no
// reads on a half-built list.
void rg_history_window::show_runs(const QList<rg_journal_run>& runs, bool more)
{
    runs_ = runs;
    std::sort(runs_.begin(), runs_.end(),
              [](const rg_journal_run& a, const rg_journal_run& b) { return a.id > b.id; });
    more_runs_ = more;
    // An answer for the list replaced is not added to this one.
    reading_older_ = false;

    // Copied before the table changes, as the choice to return to once the new rows are in.
    const std::optional<qint64> was = displayed_;
    filling_ = true;
    // Needed because fill_run_row() only adds missing cells for an unreadable run. Without
    // clearing, such a run would show the figures of whatever run stood in that row before.
    runs_table->clearContents();
    fill_run_rows(0);
    int chosen_row = -1;
    for (int row = 0; row < runs_.size(); ++row) {
        if (!runs_[row].readable)
            continue;
        // The first readable row is taken, then given up if the run shown before turns up further
        // down. With runs 9 (unreadable), 8 and 7 and run 7 shown before, row 1 is taken first and
        // row 2 replaces it. If run 7 is gone, row 1 stays.
        if (chosen_row < 0 || (was && runs_[row].id == *was))
            chosen_row = row;
    }
    // A list read afresh keeps every run selected.
    selecting_ = every_run_selected_;
    if (chosen_row >= 0) {
        runs_table->setCurrentCell(chosen_row, 0);
        runs_table->selectRow(chosen_row);
    } else {
        // No readable run is left, so no row is current. on_current_run_changed() below then sees
        // row -1 and empties the lower half.
        runs_table->setCurrentCell(-1, -1);
    }
    // Comes after selectRow(), which would otherwise cut the selection back to one row.
    if (every_run_selected_)
        runs_table->selectAll();
    selecting_ = false;
    filling_ = false;
    // Once, whether or not the current row moved: the chosen run is read again.
    on_current_run_changed();
    update_buttons();
    read_older_when_near_the_end();
}

// Rows before `first` keep their items, so adding older runs doesn't build the whole table again.
// Updates are held back meanwhile, so it is painted once when done.
void rg_history_window::fill_run_rows(int first)
{
    runs_table->setUpdatesEnabled(false);
    runs_table->setRowCount(int(runs_.size()));
    for (int row = first; row < runs_.size(); ++row)
        fill_run_row(row, runs_[row]);
    // Once after filling: a header that fits itself to every cell set would
    // measure the whole column again for each one.
    fit_columns(runs_table);
    runs_table->setUpdatesEnabled(true);
}

void rg_history_window::add_older_runs(qint64 older_than, const QList<rg_journal_run>& runs,
                                       bool more)
{
    // Drops an answer nobody waits for or one meant for an earlier list. If the list ended at run
    // 40 when asked and now ends at run 60, the answer for 40 would leave a gap between them.
    if (!reading_older_ || runs_.isEmpty() || runs_.back().id != older_than)
        return;
    reading_older_ = false;
    more_runs_ = more;
    const int first = int(runs_.size());
    // Runs not older than the last one listed are skipped, so no run appears twice. All that is
    // added has a lower id than the rows above, and sorting the new tail alone keeps the whole
    // list in order.
    for (const rg_journal_run& run : runs)
        if (run.id < older_than)
            runs_.append(run);
    std::sort(runs_.begin() + first, runs_.end(),
              [](const rg_journal_run& a, const rg_journal_run& b) { return a.id > b.id; });
    filling_ = true;
    fill_run_rows(first);
    filling_ = false;
    // The new rows arrive unselected, though the mode covers every run. They are selected here
    // with selecting_ set, so that the mode survives.
    if (every_run_selected_) {
        selecting_ = true;
        runs_table->selectAll();
        selecting_ = false;
    }
    update_buttons();
    // A list still short of the table's height asks on.
    read_older_when_near_the_end();
}

// Called whenever the scroll bar moves or its range changes, and after each fill, so it must be
// cheap and repeatable. reading_older_ lets one request out at a time until an answer is accepted
// or the list is replaced.
void rg_history_window::read_older_when_near_the_end()
{
    if (!more_runs_ || reading_older_ || !read_older_runs || runs_.isEmpty())
        return;
    const QScrollBar* bar = runs_table->verticalScrollBar();
    // Within a page of rows of the end.
    if (bar->maximum() - bar->value() > bar->pageStep())
        return;
    // Set before the call, because add_older_runs() refuses an answer while it is false, and a
    // source may answer from within the call.
    reading_older_ = true;
    read_older_runs(runs_.back().id);
}

// setItem() deletes the item it replaces, so a row can be filled again at any time without being
// cleared first.
void rg_history_window::fill_run_row(int row, const rg_journal_run& run)
{
    runs_table->setItem(row, 0, number_cell(run.id));
    runs_table->setItem(row, 1, cell(run.started_at.toString(time_format)));
    if (!run.readable) {
        runs_table->setItem(row, 2, cell(QStringLiteral("无法读取")));
        // Cells that already hold something keep their text and are only greyed. A run that
        // becomes unreadable while listed therefore keeps its old figures, and a new one gets
        // empty cells.
        for (int col = 0; col < runs_table->columnCount(); ++col) {
            if (!runs_table->item(row, col))
                runs_table->setItem(row, col, cell(QString()));
            unreadable(runs_table->item(row, col));
        }
        return;
    }
    runs_table->setItem(row, 2, cell(run_range_text(run)));
    runs_table->setItem(row, 3, cell(QStringLiteral("%1 天").arg(run.period_days), true));
    runs_table->setItem(row, 4, number_cell(run.period_count));
    runs_table->setItem(row, 5, number_cell(run.succeeded));
    runs_table->setItem(row, 6, failure_count_cell(run.failed));
    runs_table->setItem(row, 7, number_cell(run.order_sum));
    runs_table->setItem(row, 8, cell(end_text(run.end)));
}

// Updates the listed copy of the run as well as the display, since the figures may have changed
// since the list was read. A run that is not listed is still displayed, only without a row.
void rg_history_window::show_run(const rg_journal_run& run, const QList<rg_journal_period>& periods)
{
    const auto found = std::find_if(runs_.begin(), runs_.end(),
                                    [&](const rg_journal_run& r) { return r.id == run.id; });
    int row = -1;
    if (found != runs_.end()) {
        *found = run;
        row = int(found - runs_.begin());
        fill_run_row(row, run);
        fit_columns(runs_table);
    }
    // Comes after the row was filled again, so the run is greyed in the list while the lower half
    // is emptied.
    if (!run.readable) {
        clear_display();
        return;
    }
    // filling_ keeps the move of the current row from asking for the run whose periods are already
    // at hand.
    if (row >= 0 && runs_table->currentRow() != row) {
        filling_ = true;
        runs_table->setCurrentCell(row, 0);
        runs_table->selectRow(row);
        filling_ = false;
    }
    display(run, periods);
}

// Turns the current row into a displayed run: no usable row empties the lower half, otherwise the
// run is asked for through read_run.
void rg_history_window::on_current_run_changed()
{
    if (filling_)
        return;
    const int row = runs_table->currentRow();
    if (row < 0 || row >= runs_.size() || !runs_[row].readable) {
        clear_display();
        return;
    }
    const qint64 id = runs_[row].id;
    if (!read_run) {
        // Nothing to read it from: what is shown of it stays.
        if (shown_ && shown_->run.id == id)
            display(runs_[row], shown_->periods);
        else
            clear_display();
        // Set after clear_display(), which resets it. The run thus counts as chosen even when
        // there are no periods to show.
        displayed_ = id;
        return;
    }
    // When the same run is read again, its old periods stay visible until the answer comes, so a
    // refresh doesn't blank the tables. Another run's periods are removed at once.
    if (!shown_ || shown_->run.id != id)
        clear_display();
    // Must be set before the read: the answer is compared with it and may come from within the
    // call.
    displayed_ = id;
    read_chosen_run(id);
}

void rg_history_window::read_chosen_run(qint64 id)
{
    // The answer may come after the window was deleted; the QPointer is null by then and the
    // answer is dropped.
    QPointer<rg_history_window> self(this);
    read_run(id, [self, id](const rg_journal_run& run, const QList<rg_journal_period>& periods) {
        // Only the run still chosen is shown.
        if (self && self->displayed_ == id)
            self->show_run(run, periods);
    });
}

// Forgets the chosen run too, so a late answer for it no longer matches displayed_. Emptying the
// chart's totals is what disables its save button in update_buttons().
void rg_history_window::clear_display()
{
    displayed_.reset();
    shown_.reset();
    periods_table->setRowCount(0);
    months_table->setRowCount(0);
    month_chart->set_totals({});
    month_chart->set_title(QString());
    update_buttons();
}

void rg_history_window::display(const rg_journal_run& run, const QList<rg_journal_period>& periods)
{
    displayed_ = run.id;
    // `periods` may be the list inside shown_ itself, as on_current_run_changed() passes it. The
    // new value is built in full before it is assigned into the same object, so the reference
    // still names the same periods below.
    shown_ = run_periods{run, periods};
    periods_table->setUpdatesEnabled(false);
    periods_table->setRowCount(int(periods.size()));
    for (int row = 0; row < periods.size(); ++row) {
        const rg_journal_period& period = periods[row];
        // The index counts from 0 and is shown from 1.
        periods_table->setItem(row, 0, number_cell(period.index + 1));
        periods_table->setItem(row, 1, cell(period.period_text));
        // A period without a count is a failed one: its count cell stays blank and its result is
        // red. A count of 0 is a success and shows as 0.
        periods_table->setItem(row, 2,
                               period.count ? number_cell(*period.count) : cell(QString(), true));
        periods_table->setItem(row, 3, number_cell(period.status_code));
        periods_table->setItem(
            row, 4,
            marked_failure(cell(period.count ? QStringLiteral("成功") : QStringLiteral("失败")),
                           !period.count));
        periods_table->setItem(row, 5, cell(period.answered_at.toString(time_format)));
    }
    fit_columns(periods_table);
    periods_table->setUpdatesEnabled(true);

    const QList<rg_month_total> totals = month_totals(periods);
    months_table->setRowCount(int(totals.size()));
    for (int row = 0; row < totals.size(); ++row) {
        const rg_month_total& total = totals[row];
        months_table->setItem(row, 0,
                              cell(QStringLiteral("%1年%2月").arg(total.year).arg(total.month)));
        months_table->setItem(row, 1, number_cell(total.count));
        months_table->setItem(row, 2, number_cell(total.periods));
        months_table->setItem(row, 3, failure_count_cell(total.failed));
    }
    // No column is stretched in this table, so the plain fit is enough and fit_columns() is not
    // needed.
    months_table->resizeColumnsToContents();
    month_chart->set_totals(totals);
    month_chart->set_title(run_title_text(run));
    update_buttons();
}

QList<rg_journal_run> rg_history_window::selected_runs() const
{
    QList<rg_journal_run> chosen;
    const QModelIndexList rows = runs_table->selectionModel()->selectedRows();
    QList<int> numbers;
    for (const QModelIndex& index : rows)
        numbers.append(index.row());
    // The selection model promises no row order; sorting gives the exports and the suggested file
    // name the order of the table, highest id first.
    std::sort(numbers.begin(), numbers.end());
    for (int row : numbers)
        if (row < runs_.size() && runs_[row].readable)
            chosen.append(runs_[row]);
    return chosen;
}

// To be called after any change to the selection, the chart's totals or exporting_, as nothing
// else enables or disables these buttons. With every run selected, export is possible even if no
// listed run is readable.
void rg_history_window::update_buttons()
{
    const bool any = every_run_selected_ || !selected_runs().isEmpty();
    const bool can_export = any && bool(export_runs) && !exporting_;
    save_chart_button->setEnabled(!month_chart->totals().isEmpty());
    export_csv_button->setEnabled(can_export);
    export_excel_button->setEnabled(can_export);
    reload_button->setEnabled(bool(read_runs));
}

void rg_history_window::save_chart()
{
    // shown_ is needed for the run's id in the suggested name: run 3 gives "检索记录3_月合计.png".
    if (month_chart->totals().isEmpty() || !choose_file || !shown_)
        return;
    const QString name = QStringLiteral("检索记录%1_月合计.png").arg(shown_->run.id);
    QPointer<rg_history_window> self(this);
    choose_file(QStringLiteral("保存图表"), name, QStringLiteral("PNG (*.png)"),
                [self](const QString& path) {
                    if (!self || path.isEmpty())
                        return;
                    self->report(self->month_chart->save_png(path)
                                     ? QStringLiteral("已保存：") + QDir::toNativeSeparators(path)
                                     : QStringLiteral("保存失败：") +
                                           QDir::toNativeSeparators(path));
                });
}

void rg_history_window::export_csv()
{
    start_export(rg_export_kind::csv);
}

void rg_history_window::export_excel()
{
    start_export(rg_export_kind::workbook);
}

void rg_history_window::set_journal_totals(qsizetype runs, qint64 periods)
{
    journal_runs_ = runs;
    journal_periods_ = periods;
}

void rg_history_window::select_every_run()
{
    // Set before selectAll(), which can only reach listed and readable rows; the flag stands for
    // the rest. The total is reported only once it is known, as it starts at -1.
    every_run_selected_ = true;
    selecting_ = true;
    runs_table->selectAll();
    selecting_ = false;
    if (journal_runs_ >= 0)
        report(QStringLiteral("已选择全部 %1 次检索").arg(journal_runs_));
    update_buttons();
}

bool rg_history_window::eventFilter(QObject* watched, QEvent* event)
{
    // Returning true keeps the key from the table, whose own select-all would mark the listed rows
    // without setting every_run_selected_.
    if (watched == runs_table && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::SelectAll)) {
        select_every_run();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Gathers everything the export needs before the file is chosen, because the selection may change
// while the dialog is open.
void rg_history_window::start_export(rg_export_kind kind)
{
    const QList<rg_journal_run> runs = selected_runs();
    const bool every = every_run_selected_;
    if ((runs.isEmpty() && !every) || !choose_file || !export_runs || exporting_)
        return;
    const bool csv = kind == rg_export_kind::csv;
    // What the window knows of the runs' periods, before a file is chosen;
    // the export looks again before it writes.
    qint64 periods = 0;
    for (const rg_journal_run& run : runs)
        periods += run.succeeded + run.failed;
    // The listed runs may be only part of the journal, so its total is used when larger. Listed
    // runs with 42 periods and a total of 500 give 500; with the total unknown at -1, the 42
    // stays.
    if (every)
        periods = std::max(periods, journal_periods_);
    // The limit applies to workbooks alone, and is checked here so that the operator isn't asked
    // for a file in vain.
    if (!csv && periods > workbook_period_limit) {
        report(workbook_too_large_text(periods));
        return;
    }
    // "检索记录3", or the runs one after another: "检索记录5、3".
    QStringList ids;
    for (const rg_journal_run& run : runs)
        ids << QString::number(run.id);
    const qsizetype count = every && journal_runs_ >= 0 ? journal_runs_ : ids.size();
    // Up to four ids are spelled out; five runs become "检索记录（5 次）". With every run selected the
    // number is used however few there are, taken from the journal's total when known.
    const QString name = !every && ids.size() <= 4 ? QStringLiteral("检索记录") + ids.join(u'、')
                                                   : QStringLiteral("检索记录（%1 次）").arg(count);
    QList<qint64> run_ids;
    for (const rg_journal_run& run : runs)
        run_ids << run.id;
    QPointer<rg_history_window> self(this);
    choose_file(csv ? QStringLiteral("导出 CSV") : QStringLiteral("导出 Excel"),
                name + (csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx")),
                csv ? QStringLiteral("CSV (*.csv)") : QStringLiteral("Excel (*.xlsx)"),
                [self, kind, every, run_ids](const QString& path) {
                    if (!self || path.isEmpty())
                        return;
                    // With every run selected, the ids are asked for only now, so runs not yet
                    // listed are included. Without read_run_ids the export falls back to the
                    // readable runs that were selected in the list.
                    if (!every || !self->read_run_ids) {
                        self->begin_export(kind, run_ids, path);
                        return;
                    }
                    self->read_run_ids([self, kind, path](const QList<qint64>& all) {
                        if (self)
                            self->begin_export(kind, all, path);
                    });
                });
}

void rg_history_window::begin_export(rg_export_kind kind, const QList<qint64>& run_ids,
                                     const QString& path)
{
    // start_export() checked this too, but the file and the ids come later, and another export may
    // have begun in between.
    if (exporting_)
        return;
    exporting_ = export_runs(kind, run_ids, path);
    const QString shown = QDir::toNativeSeparators(path);
    if (!exporting_) {
        report(QStringLiteral("导出失败：") + shown);
        return;
    }
    report(QStringLiteral("正在导出：") + shown);
    // A range of 0 to 0 shows a busy bar until the first progress signal brings a total.
    export_progress->setRange(0, 0);
    export_progress->show();
    cancel_export_button->show();
    update_buttons();
    // Connected only after export_runs() has returned, so a signal sent from within that call
    // would not be heard.
    connect(exporting_, &rg_journal_export::progress, this, [this](qint64 done, qint64 total) {
        // In thousandths: a bar's range is an int.
        export_progress->setRange(0, 1000);
        // 250 done of 2000 gives 125. A total of 0 shows a full bar and avoids dividing by zero.
        export_progress->setValue(total > 0 ? int(done * 1000 / total) : 1000);
    });
    connect(exporting_, &rg_journal_export::finished, this,
            [this, path](const rg_export_outcome& outcome) { on_export_finished(outcome, path); });
}

void rg_history_window::cancel_export()
{
    // Only asks for the end. exporting_, the bar and the disabled buttons stay as they are until
    // finished arrives and on_export_finished() tidies up.
    if (exporting_)
        exporting_->cancel();
}

void rg_history_window::on_export_finished(const rg_export_outcome& outcome, const QString& path)
{
    // Cleared first, because update_buttons(), also reached through clear_display() below, keeps
    // the exports disabled while it is set.
    exporting_ = nullptr;
    export_progress->hide();
    cancel_export_button->hide();
    // What the export found unreadable is listed so from now on.
    for (int row = 0; row < runs_.size(); ++row) {
        if (!runs_[row].readable || !outcome.unreadable.contains(runs_[row].id))
            continue;
        // Marked in runs_ as well as in the table, so selected_runs() leaves the run out even
        // though its row may still be selected.
        runs_[row].readable = false;
        fill_run_row(row, runs_[row]);
        if (displayed_ == runs_[row].id)
            clear_display();
    }
    const QString shown = QDir::toNativeSeparators(path);
    const QString left_out =
        outcome.unreadable.isEmpty()
            ? QString()
            : QStringLiteral("（%1）").arg(export_left_out_text(outcome.unreadable));
    // Only a written file mentions the runs left out. For too many rows the text uses the count
    // the export itself found, not the estimate from start_export().
    switch (outcome.how) {
    case rg_export_outcome::end::written:
        report(QStringLiteral("已导出：") + shown + left_out);
        break;
    case rg_export_outcome::end::cancelled:
        report(QStringLiteral("已取消导出，未写入：") + shown);
        break;
    case rg_export_outcome::end::too_many_rows:
        report(workbook_too_large_text(outcome.rows));
        break;
    case rg_export_outcome::end::failed:
        // Both texts go into one arg() call, which replaces the markers in a single pass. Chained
        // calls could mistake a "%2" within the path for the place of the reason.
        report(outcome.reason.isEmpty()
                   ? QStringLiteral("导出失败：") + shown
                   : QStringLiteral("导出失败：%1（%2）").arg(shown, outcome.reason));
        break;
    }
    update_buttons();
}

void rg_history_window::report(const QString& text)
{
    // The label is the only place the message is kept: each report replaces the last, an empty
    // text clears it, and status_text() reads it back from there.
    status_label->setText(text);
}

QString rg_history_window::status_text() const
{
    return status_label->text();
}
