#include "app/history_window.h"

#include "platform/whole_file.h"
#include "search/workbook_export.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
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

} // namespace

QString run_range_text(const rg_journal_run& run)
{
    return QStringLiteral("%1年%2月 - %3年%4月")
        .arg(run.start_year)
        .arg(run.start_month)
        .arg(run.end_year)
        .arg(run.end_month);
}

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

    auto* right = new QSplitter(Qt::Vertical, this);
    right->addWidget(months_table);
    right->addWidget(month_chart);
    right->setStretchFactor(0, 1);
    right->setStretchFactor(1, 3);
    auto* lower = new QSplitter(Qt::Horizontal, this);
    lower->addWidget(periods_table);
    lower->addWidget(right);
    lower->setStretchFactor(0, 2);
    lower->setStretchFactor(1, 3);
    auto* whole = new QSplitter(Qt::Vertical, this);
    whole->addWidget(runs_table);
    whole->addWidget(lower);
    whole->setStretchFactor(0, 2);
    whole->setStretchFactor(1, 5);
    whole->setChildrenCollapsible(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(whole, 1);
    layout->addLayout(buttons);

    periods_table->horizontalHeader()->setStretchLastSection(true);
    runs_table->horizontalHeader()->setStretchLastSection(true);
    resize(1100, 720);
    // Room for a period row whole ("2024年12月22日 - 2024年12月31日", its count,
    // status, result and time) beside the chart; a few runs above.
    const int row = periods_table->verticalHeader()->defaultSectionSize();
    const int period_width = fontMetrics().horizontalAdvance(QStringLiteral(
                                 "000 2024年12月22日 - 2024年12月31日 工单数 状态 结果 "
                                 "2024-12-31 23:59:59")) +
                             120;
    lower->setSizes({period_width, std::max(360, 1100 - period_width)});
    whole->setSizes({row * 6, 720 - row * 6});
    right->setSizes({row * 5, 720 - row * 11});

    connect(runs_table, &QTableWidget::currentCellChanged, this,
            [this] { on_current_run_changed(); });
    connect(runs_table, &QTableWidget::itemSelectionChanged, this, [this] { update_buttons(); });
    connect(reload_button, &QPushButton::clicked, this, [this] { reload(); });
    connect(save_chart_button, &QPushButton::clicked, this, [this] { save_chart(); });
    connect(export_csv_button, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(export_excel_button, &QPushButton::clicked, this, [this] { export_excel(); });

    choose_file = [this](const QString& caption, const QString& suggested, const QString& filter,
                         std::function<void(const QString&)> chosen) {
        // Window-modal and without a loop of its own: the run goes on behind it.
        auto* dialog = new QFileDialog(this, caption, QDir::home().filePath(suggested), filter);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setDefaultSuffix(QFileInfo(suggested).suffix());
        connect(dialog, &QFileDialog::fileSelected, this, std::move(chosen));
        dialog->open();
    };
    update_buttons();
}

void rg_history_window::reload()
{
    if (read_runs)
        read_runs();
}

void rg_history_window::show_runs(const QList<rg_journal_run>& runs)
{
    runs_ = runs;
    std::sort(runs_.begin(), runs_.end(),
              [](const rg_journal_run& a, const rg_journal_run& b) { return a.id > b.id; });
    // Periods of runs gone from the journal are dropped; the rest stay at hand.
    QHash<qint64, QList<rg_journal_period>> kept;
    for (const rg_journal_run& run : runs_)
        if (periods_by_run_.contains(run.id))
            kept.insert(run.id, periods_by_run_.value(run.id));
    periods_by_run_ = std::move(kept);

    const std::optional<qint64> was = displayed_;
    filling_ = true;
    runs_table->setUpdatesEnabled(false);
    runs_table->clearContents();
    runs_table->setRowCount(int(runs_.size()));
    int chosen_row = runs_.isEmpty() ? -1 : 0;
    for (int row = 0; row < runs_.size(); ++row) {
        fill_run_row(row, runs_[row]);
        if (was && runs_[row].id == *was)
            chosen_row = row;
    }
    // Once after filling: a header that fits itself to every cell set would
    // measure the whole column again for each one.
    fit_columns(runs_table);
    runs_table->setUpdatesEnabled(true);
    if (chosen_row >= 0) {
        runs_table->setCurrentCell(chosen_row, 0);
        runs_table->selectRow(chosen_row);
    }
    filling_ = false;
    // Once, whether or not the current row moved.
    on_current_run_changed();
    update_buttons();
}

void rg_history_window::fill_run_row(int row, const rg_journal_run& run)
{
    runs_table->setItem(row, 0, number_cell(run.id));
    runs_table->setItem(row, 1, cell(run.started_at.toString(time_format)));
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
    periods_by_run_.insert(run.id, periods);
    const auto found = std::find_if(runs_.begin(), runs_.end(),
                                    [&](const rg_journal_run& r) { return r.id == run.id; });
    int row = -1;
    if (found != runs_.end()) {
        *found = run;
        row = int(found - runs_.begin());
        fill_run_row(row, run);
        fit_columns(runs_table);
    }
    if (row >= 0 && runs_table->currentRow() != row) {
        filling_ = true;
        runs_table->setCurrentCell(row, 0);
        runs_table->selectRow(row);
        filling_ = false;
    }
    display(run.id);
    update_buttons();
}

void rg_history_window::on_current_run_changed()
{
    if (filling_)
        return;
    const int row = runs_table->currentRow();
    if (row < 0 || row >= runs_.size()) {
        clear_display();
        return;
    }
    const qint64 id = runs_[row].id;
    if (periods_by_run_.contains(id)) {
        display(id);
        return;
    }
    clear_display();
    displayed_ = id;
    if (read_run) {
        QPointer<rg_history_window> self(this);
        read_run(id,
                 [self, id](const rg_journal_run& run, const QList<rg_journal_period>& periods) {
                     // Only the run still chosen is shown; others are merely kept.
                     if (!self)
                         return;
                     self->periods_by_run_.insert(id, periods);
                     if (self->displayed_ == id)
                         self->show_run(run, periods);
                 });
    }
}

void rg_history_window::clear_display()
{
    displayed_.reset();
    periods_table->setRowCount(0);
    months_table->setRowCount(0);
    month_chart->set_totals({});
    update_buttons();
}

void rg_history_window::display(qint64 run_id)
{
    displayed_ = run_id;
    const QList<rg_journal_period> periods = periods_by_run_.value(run_id);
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
        if (row < runs_.size())
            chosen.append(runs_[row]);
    return chosen;
}

void rg_history_window::update_buttons()
{
    const bool any = runs_table->selectionModel()->hasSelection();
    save_chart_button->setEnabled(!month_chart->totals().isEmpty());
    export_csv_button->setEnabled(any && bool(make_csv));
    export_excel_button->setEnabled(any);
    reload_button->setEnabled(bool(read_runs));
}

void rg_history_window::save_chart()
{
    if (month_chart->totals().isEmpty() || !choose_file || !displayed_)
        return;
    const QString name = QStringLiteral("检索%1月合计.png").arg(*displayed_);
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
    if (runs.isEmpty())
        return;
    const int generation = ++export_generation_;
    auto missing = std::make_shared<QList<qint64>>();
    for (const rg_journal_run& run : runs)
        if (!periods_by_run_.contains(run.id))
            missing->append(run.id);
    if (missing->isEmpty() || !read_run) {
        finish_export(kind, runs);
        return;
    }
    QPointer<rg_history_window> self(this);
    for (qint64 id : *missing) {
        read_run(id, [self, id, missing, generation, kind,
                      runs](const rg_journal_run&, const QList<rg_journal_period>& periods) {
            if (!self)
                return;
            self->periods_by_run_.insert(id, periods);
            missing->removeAll(id);
            if (missing->isEmpty() && generation == self->export_generation_)
                self->finish_export(kind, runs);
        });
    }
}

void rg_history_window::finish_export(export_kind kind, const QList<rg_journal_run>& runs)
{
    if (!choose_file)
        return;
    const bool csv = kind == export_kind::csv;
    const QString name = runs.size() == 1 ? QStringLiteral("检索%1").arg(runs.front().id)
                                          : QStringLiteral("检索记录");
    QPointer<rg_history_window> self(this);
    choose_file(csv ? QStringLiteral("导出 CSV") : QStringLiteral("导出 Excel"),
                name + (csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx")),
                csv ? QStringLiteral("CSV (*.csv)") : QStringLiteral("Excel (*.xlsx)"),
                [self, kind, runs](const QString& path) {
                    if (self && !path.isEmpty())
                        self->write_export(kind, runs, path);
                });
}

void rg_history_window::write_export(export_kind kind, const QList<rg_journal_run>& runs,
                                     const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    if (kind == export_kind::excel) {
        QString error;
        report(write_workbook(path, runs, periods_by_run_, &error)
                   ? QStringLiteral("已导出：") + shown
                   : QStringLiteral("导出失败：%1（%2）").arg(shown, error));
        return;
    }
    QList<rg_journal_period> periods;
    for (const rg_journal_run& run : runs)
        periods += periods_by_run_.value(run.id);
    const bool written = rg_whole_file::replace(path, make_csv(runs, periods),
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
