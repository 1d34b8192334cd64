#include "app/history_window.h"

#include "app/save_dialog.h"
#include "platform/whole_file.h"
#include "journal/period_export.h"
#include "journal/workbook_export.h"

#include <QDir>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

const QString time_format = QStringLiteral("yyyy-MM-dd HH:mm:ss");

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

QTableWidget* make_table(const QString& name, const QStringList& headers, QWidget* parent)
{
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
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

// Failures stand out in red.
QTableWidgetItem* marked_failure(QTableWidgetItem* item, bool failed)
{
    if (failed)
        item->setForeground(QColor(0xd0, 0x30, 0x30));
    return item;
}

QTableWidgetItem* failure_count_cell(qint64 failed)
{
    return marked_failure(number_cell(failed), failed > 0);
}

// Neither chosen nor selected, and greyed by the style.
QTableWidgetItem* unreadable(QTableWidgetItem* item)
{
    item->setFlags(Qt::NoItemFlags);
    return item;
}

// The height at which `rows` rows of the table show whole, with its header.
int height_for_rows(const QTableWidget* table, int rows)
{
    return table->horizontalHeader()->sizeHint().height() +
           rows * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth();
}

} // namespace

rg_history_window::rg_history_window(QWidget* parent) : QWidget(parent, Qt::Window)
{
    build();
}

void rg_history_window::build()
{
    setObjectName(QStringLiteral("history_window"));
    setWindowTitle(QStringLiteral("检索记录"));
    setWindowModality(Qt::NonModal);

    runs_table =
        make_table(QStringLiteral("runs_table"),
                   {QStringLiteral("编号"), QStringLiteral("开始时间"), QStringLiteral("范围"),
                    QStringLiteral("周期长度"), QStringLiteral("周期数"), QStringLiteral("成功"),
                    QStringLiteral("失败"), QStringLiteral("工单数"), QStringLiteral("状态")},
                   this);
    runs_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    periods_table =
        make_table(QStringLiteral("periods_table"),
                   {QStringLiteral("序号"), QStringLiteral("周期"), QStringLiteral("工单数"),
                    QStringLiteral("状态"), QStringLiteral("结果"), QStringLiteral("应答时间")},
                   this);
    months_table = make_table(QStringLiteral("months_table"),
                              {QStringLiteral("月份"), QStringLiteral("工单数"),
                               QStringLiteral("周期数"), QStringLiteral("失败")},
                              this);
    month_chart = new rg_month_chart(this);

    reload_button = new QPushButton(QStringLiteral("刷新"), this);
    reload_button->setObjectName(QStringLiteral("reload_button"));
    save_chart_button = new QPushButton(QStringLiteral("保存图表…"), this);
    save_chart_button->setObjectName(QStringLiteral("save_chart_button"));
    export_csv_button = new QPushButton(QStringLiteral("导出 CSV…"), this);
    export_csv_button->setObjectName(QStringLiteral("export_csv_button"));
    export_excel_button = new QPushButton(QStringLiteral("导出 Excel…"), this);
    export_excel_button->setObjectName(QStringLiteral("export_excel_button"));
    status_label = new QLabel(this);
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(reload_button);
    buttons->addWidget(status_label, 1);
    buttons->addWidget(save_chart_button);
    buttons->addWidget(export_csv_button);
    buttons->addWidget(export_excel_button);

    // Side by side below the runs: the periods, the twelve months of a year
    // whole, and the chart, which takes what the window gains.
    auto* lower = new QSplitter(Qt::Horizontal, this);
    lower->addWidget(periods_table);
    lower->addWidget(months_table);
    lower->addWidget(month_chart);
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

    periods_table->horizontalHeader()->setStretchLastSection(true);
    runs_table->horizontalHeader()->setStretchLastSection(true);
    months_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Six runs and a year of months whole, a period row whole ("2024年12月22日 -
    // 2024年12月31日", its count, status, result and time) and the chart beside them.
    const int scroll_bar = periods_table->verticalScrollBar()->sizeHint().width();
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
    opening_ = QSize(period_width + months_width + month_chart->sizeHint().width() +
                         2 * lower->handleWidth() + margins.left() + margins.right(),
                     runs_height + months_height + whole->handleWidth() + spacing +
                         reload_button->sizeHint().height() + margins.top() + margins.bottom());
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Room for the manager's frame around it.
    resize(screen ? opening_.boundedTo(screen->availableSize() - QSize(16, 48)) : opening_);

    auto* close_key = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close_key, &QShortcut::activated, this, &QWidget::close);

    connect(runs_table, &QTableWidget::currentCellChanged, this,
            [this] { on_current_run_changed(); });
    connect(runs_table, &QTableWidget::itemSelectionChanged, this, [this] { update_buttons(); });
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

void rg_history_window::show_runs(const QList<rg_journal_run>& runs, bool more)
{
    runs_ = runs;
    std::sort(runs_.begin(), runs_.end(),
              [](const rg_journal_run& a, const rg_journal_run& b) { return a.id > b.id; });
    more_runs_ = more;
    // An answer for the list replaced is not added to this one.
    reading_older_ = false;

    const std::optional<qint64> was = displayed_;
    filling_ = true;
    runs_table->clearContents();
    fill_run_rows(0);
    int chosen_row = -1;
    for (int row = 0; row < runs_.size(); ++row) {
        if (!runs_[row].readable)
            continue;
        if (chosen_row < 0 || (was && runs_[row].id == *was))
            chosen_row = row;
    }
    if (chosen_row >= 0) {
        runs_table->setCurrentCell(chosen_row, 0);
        runs_table->selectRow(chosen_row);
    } else {
        runs_table->setCurrentCell(-1, -1);
    }
    filling_ = false;
    // Once, whether or not the current row moved: the chosen run is read again.
    on_current_run_changed();
    update_buttons();
    read_older_when_near_the_end();
}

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
    if (!reading_older_ || runs_.isEmpty() || runs_.back().id != older_than)
        return;
    reading_older_ = false;
    more_runs_ = more;
    const int first = int(runs_.size());
    for (const rg_journal_run& run : runs)
        if (run.id < older_than)
            runs_.append(run);
    std::sort(runs_.begin() + first, runs_.end(),
              [](const rg_journal_run& a, const rg_journal_run& b) { return a.id > b.id; });
    filling_ = true;
    fill_run_rows(first);
    filling_ = false;
    update_buttons();
    // A list still short of the table's height asks on.
    read_older_when_near_the_end();
}

void rg_history_window::read_older_when_near_the_end()
{
    if (!more_runs_ || reading_older_ || !read_older_runs || runs_.isEmpty())
        return;
    const QScrollBar* bar = runs_table->verticalScrollBar();
    // Within a page of rows of the end.
    if (bar->maximum() - bar->value() > bar->pageStep())
        return;
    reading_older_ = true;
    read_older_runs(runs_.back().id);
}

void rg_history_window::fill_run_row(int row, const rg_journal_run& run)
{
    runs_table->setItem(row, 0, number_cell(run.id));
    runs_table->setItem(row, 1, cell(run.started_at.toString(time_format)));
    if (!run.readable) {
        runs_table->setItem(row, 2, cell(QStringLiteral("无法读取")));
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
    if (!run.readable) {
        clear_display();
        return;
    }
    if (row >= 0 && runs_table->currentRow() != row) {
        filling_ = true;
        runs_table->setCurrentCell(row, 0);
        runs_table->selectRow(row);
        filling_ = false;
    }
    display(run, periods);
}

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
        displayed_ = id;
        return;
    }
    if (!shown_ || shown_->run.id != id)
        clear_display();
    displayed_ = id;
    read_chosen_run(id);
}

void rg_history_window::read_chosen_run(qint64 id)
{
    QPointer<rg_history_window> self(this);
    read_run(id, [self, id](const rg_journal_run& run, const QList<rg_journal_period>& periods) {
        // Only the run still chosen is shown.
        if (self && self->displayed_ == id)
            self->show_run(run, periods);
    });
}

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
    shown_ = run_periods{run, periods};
    periods_table->setUpdatesEnabled(false);
    periods_table->setRowCount(int(periods.size()));
    for (int row = 0; row < periods.size(); ++row) {
        const rg_journal_period& period = periods[row];
        periods_table->setItem(row, 0, number_cell(period.index + 1));
        periods_table->setItem(row, 1, cell(period.period_text));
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
    std::sort(numbers.begin(), numbers.end());
    for (int row : numbers)
        if (row < runs_.size() && runs_[row].readable)
            chosen.append(runs_[row]);
    return chosen;
}

void rg_history_window::update_buttons()
{
    const bool any = !selected_runs().isEmpty();
    save_chart_button->setEnabled(!month_chart->totals().isEmpty());
    export_csv_button->setEnabled(any && bool(make_csv));
    export_excel_button->setEnabled(any);
    reload_button->setEnabled(bool(read_runs));
}

void rg_history_window::save_chart()
{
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
    if (make_csv)
        start_export(export_kind::csv);
}

void rg_history_window::export_excel()
{
    start_export(export_kind::excel);
}

void rg_history_window::start_export(export_kind kind)
{
    const QList<rg_journal_run> runs = selected_runs();
    if (runs.isEmpty() || !choose_file)
        return;
    const bool csv = kind == export_kind::csv;
    // "检索记录3", or the runs one after another: "检索记录5、3".
    QStringList ids;
    for (const rg_journal_run& run : runs)
        ids << QString::number(run.id);
    const QString name = ids.size() <= 4 ? QStringLiteral("检索记录") + ids.join(u'、')
                                         : QStringLiteral("检索记录（%1 次）").arg(ids.size());
    QPointer<rg_history_window> self(this);
    choose_file(csv ? QStringLiteral("导出 CSV") : QStringLiteral("导出 Excel"),
                name + (csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx")),
                csv ? QStringLiteral("CSV (*.csv)") : QStringLiteral("Excel (*.xlsx)"),
                [self, kind, runs](const QString& path) {
                    if (!self || path.isEmpty())
                        return;
                    self->read_for_export(runs, [self, kind, path](const QList<run_periods>& read) {
                        if (self)
                            self->write_export(kind, read, path);
                    });
                });
}

void rg_history_window::read_for_export(const QList<rg_journal_run>& runs,
                                        std::function<void(const QList<run_periods>&)> then)
{
    if (!read_run) {
        QList<run_periods> shown;
        for (const rg_journal_run& run : runs)
            shown << (shown_ && shown_->run.id == run.id ? *shown_ : run_periods{run, {}});
        then(shown);
        return;
    }
    // Every run as the journal holds it now, in the order chosen.
    auto read = std::make_shared<QList<std::optional<run_periods>>>(runs.size());
    auto left = std::make_shared<qsizetype>(runs.size());
    for (qsizetype i = 0; i < runs.size(); ++i) {
        read_run(runs[i].id, [read, left, i, then](const rg_journal_run& run,
                                                   const QList<rg_journal_period>& periods) {
            (*read)[i] = run_periods{run, periods};
            if (--*left > 0)
                return;
            QList<run_periods> all;
            for (const std::optional<run_periods>& one : *read)
                all << *one;
            then(all);
        });
    }
}

void rg_history_window::write_export(export_kind kind, const QList<run_periods>& runs,
                                     const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    QList<rg_journal_run> listed;
    QList<rg_journal_period> periods;
    QHash<qint64, QList<rg_journal_period>> periods_by_run;
    for (const run_periods& one : runs) {
        listed << one.run;
        periods += one.periods;
        periods_by_run.insert(one.run.id, one.periods);
    }
    if (kind == export_kind::excel) {
        QString error;
        report(write_workbook(path, listed, periods_by_run, &error)
                   ? QStringLiteral("已导出：") + shown
                   : QStringLiteral("导出失败：%1（%2）").arg(shown, error));
        return;
    }
    const bool written = rg_whole_file::replace(path, make_csv(listed, periods),
                                                rg_whole_file::new_file_mode::by_umask);
    report(written ? QStringLiteral("已导出：") + shown : QStringLiteral("导出失败：") + shown);
}

void rg_history_window::report(const QString& text)
{
    status_label->setText(text);
}

QString rg_history_window::status_text() const
{
    return status_label->text();
}
